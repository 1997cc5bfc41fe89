#pragma once

// The module's opt-in trace: with ZENTRIKA_PKCS11_TRACE=1 in the environment, every C entry
// writes one line to standard error when it returns: its name, the label of the object or key
// it acted on (when it had one) and its result, for example
//     zentrika-pkcs11: C_SignInit "Prueba Uno" -> CKR_KEY_HANDLE_INVALID
// Nothing else is written: no data, hash, signature, plaintext, PIN or key name. The variable
// is read when the module is first used and again by every C_Initialize.

#include <string_view>

#include "pkcs11/Cryptoki.h"

namespace zentrika::pkcs11::trace {

inline constexpr char kTraceVariable[] = "ZENTRIKA_PKCS11_TRACE";

// Reads kTraceVariable again.
void ReadSetting() noexcept;
bool Enabled() noexcept;

// The trace of one C entry on this thread, from its start to its result. Allocates nothing.
class Entry {
public:
    explicit Entry(const char* name) noexcept;
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // Writes the line when the trace is on.
    void Finish(CK_RV rv) noexcept;

private:
    friend void NoteLabel(std::string_view label) noexcept;

    const char* name_;
    Entry* outer_;
    char label_[96] = {};
    bool labelled_ = false;
};

// Names the object or key the entry that runs on this thread acts on. Control characters and
// quotes become '?'; a long label is cut.
void NoteLabel(std::string_view label) noexcept;

// "CKR_OK", "CKR_DEVICE_ERROR"..., or the number in hexadecimal for a code without a name here.
std::string_view ResultName(CK_RV rv, char (&buffer)[24]) noexcept;

}  // namespace zentrika::pkcs11::trace
