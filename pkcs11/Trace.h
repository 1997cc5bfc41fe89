#pragma once

// The module's opt-in trace: with ZENTRIKA_PKCS11_TRACE=1 in the environment, every C entry
// writes one line to standard error when it returns: its name, the label of the object or key
// it acted on (when it had one), its result, and the reason of a failure when one is known, for
// example
//     zentrika-pkcs11: C_SignInit "Prueba Uno" -> CKR_KEY_HANDLE_INVALID [agent: not loaded]
// Nothing else is written: no data, hash, signature, plaintext, PIN or key name. The variable
// is read when the module is first used and again by every C_Initialize.

#include <string_view>

#include "pkcs11/Cryptoki.h"
#include "platform/EntryTrace.h"

namespace zentrika::pkcs11 {

inline constexpr char kTraceVariable[] = "ZENTRIKA_PKCS11_TRACE";

// Reads kTraceVariable again.
void ReadTraceSetting() noexcept;
bool TraceEnabled() noexcept;

// The trace of one call of a C entry, handed to whatever part of the entry has something to
// tell. Allocates nothing.
class EntryTrace : public platform::EntryTrace {
public:
    explicit EntryTrace(const char* entry) noexcept
        : platform::EntryTrace("zentrika-pkcs11", entry) {}

    // Names the object or key the entry acts on by its label.
    void Object(std::string_view label) noexcept { Subject("", label); }
    // Writes the line with the result's name when the trace is on (read as the entry returns:
    // C_Initialize may have read the variable again).
    void Finish(CK_RV rv) noexcept;
};

// "CKR_OK", "CKR_DEVICE_ERROR"..., or the number in hexadecimal for a code without a name here.
std::string_view ResultName(CK_RV rv, char (&buffer)[24]) noexcept;

}  // namespace zentrika::pkcs11
