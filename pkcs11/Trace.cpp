/*
 * Decides from the environment whether the entry trace is on, and turns a result code into the
 * text written on the trace line. The on/off setting lives in one atomic flag that both reading
 * paths share. The first TraceEnabled call reads the variable once through a once_flag.
 * ReadTraceSetting marks that once_flag as spent before reading, so the value it sets is not read
 * over later. EntryTrace::Finish checks the flag only when the entry returns, then writes the
 * result's name through ResultName.
 */
#include "pkcs11/Trace.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace zentrika::pkcs11 {
namespace {

// Loaded and stored with relaxed ordering because it carries only the on/off choice and no other
// data is published through it.
std::atomic<bool> g_enabled{false};
std::once_flag g_firstRead;

// Only the exact text "1" turns the trace on; an unset variable, an empty value, "true" or "01"
// all leave it off.
void Read() noexcept {
    const char* value = std::getenv(kTraceVariable);
    g_enabled.store(value != nullptr && std::strcmp(value, "1") == 0, std::memory_order_relaxed);
}

// One row of the result table: the code and the text written for it.
struct Named {
    CK_RV rv;
    const char* name;
};

// Every code the module answers.
constexpr Named kResults[] = {
    {CKR_OK, "CKR_OK"},
    {CKR_HOST_MEMORY, "CKR_HOST_MEMORY"},
    {CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID"},
    {CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR"},
    {CKR_ARGUMENTS_BAD, "CKR_ARGUMENTS_BAD"},
    {CKR_ATTRIBUTE_SENSITIVE, "CKR_ATTRIBUTE_SENSITIVE"},
    {CKR_ATTRIBUTE_TYPE_INVALID, "CKR_ATTRIBUTE_TYPE_INVALID"},
    {CKR_DATA_INVALID, "CKR_DATA_INVALID"},
    {CKR_DATA_LEN_RANGE, "CKR_DATA_LEN_RANGE"},
    {CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR"},
    {CKR_ENCRYPTED_DATA_LEN_RANGE, "CKR_ENCRYPTED_DATA_LEN_RANGE"},
    {CKR_FUNCTION_NOT_PARALLEL, "CKR_FUNCTION_NOT_PARALLEL"},
    {CKR_FUNCTION_NOT_SUPPORTED, "CKR_FUNCTION_NOT_SUPPORTED"},
    {CKR_KEY_HANDLE_INVALID, "CKR_KEY_HANDLE_INVALID"},
    {CKR_KEY_FUNCTION_NOT_PERMITTED, "CKR_KEY_FUNCTION_NOT_PERMITTED"},
    {CKR_MECHANISM_INVALID, "CKR_MECHANISM_INVALID"},
    {CKR_MECHANISM_PARAM_INVALID, "CKR_MECHANISM_PARAM_INVALID"},
    {CKR_OBJECT_HANDLE_INVALID, "CKR_OBJECT_HANDLE_INVALID"},
    {CKR_OPERATION_ACTIVE, "CKR_OPERATION_ACTIVE"},
    {CKR_OPERATION_NOT_INITIALIZED, "CKR_OPERATION_NOT_INITIALIZED"},
    {CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID"},
    {CKR_SESSION_PARALLEL_NOT_SUPPORTED, "CKR_SESSION_PARALLEL_NOT_SUPPORTED"},
    {CKR_SESSION_READ_ONLY_EXISTS, "CKR_SESSION_READ_ONLY_EXISTS"},
    {CKR_USER_ALREADY_LOGGED_IN, "CKR_USER_ALREADY_LOGGED_IN"},
    {CKR_USER_NOT_LOGGED_IN, "CKR_USER_NOT_LOGGED_IN"},
    {CKR_USER_TYPE_INVALID, "CKR_USER_TYPE_INVALID"},
    {CKR_RANDOM_NO_RNG, "CKR_RANDOM_NO_RNG"},
    {CKR_BUFFER_TOO_SMALL, "CKR_BUFFER_TOO_SMALL"},
    {CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED"},
    {CKR_CRYPTOKI_ALREADY_INITIALIZED, "CKR_CRYPTOKI_ALREADY_INITIALIZED"},
};

}  // namespace

void ReadTraceSetting() noexcept {
    std::call_once(g_firstRead, [] {});  // a first use after this must not read it again
    Read();
}

bool TraceEnabled() noexcept {
    std::call_once(g_firstRead, Read);
    return g_enabled.load(std::memory_order_relaxed);
}

// The buffer lives in this frame and the view ResultName returns may point into it, so Write must
// use the text before Finish returns.
void EntryTrace::Finish(CK_RV rv) noexcept {
    if (!TraceEnabled()) return;
    char code[24];
    Write(ResultName(rv, code));
}

// A linear search over the table first; a code not in it is printed into the caller's buffer, so
// 0x191 gives "0x191". Twenty-four bytes hold "0x", the sixteen digits of a 64-bit value and the
// terminator. A failed snprintf gives an empty view.
std::string_view ResultName(CK_RV rv, char (&buffer)[24]) noexcept {
    for (const Named& named : kResults)
        if (named.rv == rv) return named.name;
    const int length =
        std::snprintf(buffer, sizeof buffer, "0x%lx", static_cast<unsigned long>(rv));
    return {buffer, length > 0 ? static_cast<std::size_t>(length) : 0};
}

}  // namespace zentrika::pkcs11
