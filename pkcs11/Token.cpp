/*
 * Answers the library, slot and token description queries with fixed texts, and keeps the one
 * login state and the object catalogue under the token's lock. Login, Logout, LoggedIn, EndLogin,
 * Refresh, Search and Object each take that lock for the whole of their work. Search reads the
 * store again before it matches a template, and Object hands out a shared pointer that outlives
 * the lock. PrivateKeyOf turns an object into the key that a signature or decryption runs with.
 */
#include "pkcs11/Token.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

namespace zentrika::pkcs11 {
namespace {

constexpr std::string_view kManufacturer = "Zentrika";
constexpr std::string_view kLibraryDescription = "Zentrika PKCS#11 module";
constexpr std::string_view kSlotDescription = "Zentrika agent";
constexpr std::string_view kTokenLabel = "Zentrika";
constexpr std::string_view kTokenModel = "Key agent";
constexpr std::string_view kTokenSerial = "1";

// Fixed-width text fields are padded with blanks and not terminated.
void Blank(CK_UTF8CHAR* field, std::size_t size, std::string_view text) {
    // Example: "Zentrika" in the 32-byte manufacturerID fills 8 bytes and leaves 24 blanks; longer
    // text is cut at the field's size.
    std::memset(field, ' ', size);
    std::memcpy(field, text.data(), std::min(size, text.size()));
}

}  // namespace

Token::Token(std::unique_ptr<Lock> lock, protocol::AgentClient agent)
    : lock_(std::move(lock)), agent_(std::move(agent)) {}

void Token::DescribeLibrary(CK_INFO& info) {
    // Zeroing first leaves every field not set below, such as reserved bytes, at zero.
    std::memset(&info, 0, sizeof info);
    info.cryptokiVersion = {CRYPTOKI_VERSION_MAJOR, CRYPTOKI_VERSION_MINOR};
    Blank(info.manufacturerID, sizeof info.manufacturerID, kManufacturer);
    info.flags = 0;
    Blank(info.libraryDescription, sizeof info.libraryDescription, kLibraryDescription);
    info.libraryVersion = {0, 1};
}

void Token::DescribeSlot(CK_SLOT_INFO& info) {
    std::memset(&info, 0, sizeof info);
    Blank(info.slotDescription, sizeof info.slotDescription, kSlotDescription);
    Blank(info.manufacturerID, sizeof info.manufacturerID, kManufacturer);
    // The one token is always present: it is the agent's keys as the store shows them.
    info.flags = CKF_TOKEN_PRESENT;
    info.hardwareVersion = {0, 1};
    info.firmwareVersion = {0, 1};
}

void Token::Describe(CK_TOKEN_INFO& info, CK_ULONG sessionCount) {
    std::memset(&info, 0, sizeof info);
    Blank(info.label, sizeof info.label, kTokenLabel);
    Blank(info.manufacturerID, sizeof info.manufacturerID, kManufacturer);
    Blank(info.model, sizeof info.model, kTokenModel);
    Blank(info.serialNumber, sizeof info.serialNumber, kTokenSerial);
    // No login: the agent holds the master password. Nothing can be written.
    info.flags = CKF_TOKEN_INITIALIZED | CKF_WRITE_PROTECTED;
    info.ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
    info.ulSessionCount = sessionCount;
    info.ulMaxRwSessionCount = 0;
    info.ulRwSessionCount = 0;
    info.ulMaxPinLen = 0;
    info.ulMinPinLen = 0;
    info.ulTotalPublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePublicMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulTotalPrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.ulFreePrivateMemory = CK_UNAVAILABLE_INFORMATION;
    info.hardwareVersion = {0, 1};
    info.firmwareVersion = {0, 1};
    // CKF_CLOCK_ON_TOKEN is not among the flags, so the time field is left as blanks only.
    Blank(info.utcTime, sizeof info.utcTime, "");
}

CK_RV Token::Login(CK_USER_TYPE userType) {
    std::lock_guard guard(*lock_);
    switch (userType) {
        case CKU_USER:
            // Accepted without a PIN check: the agent holds the master password. Applications
            // that always log in go on as if the token had asked for nothing.
            if (loggedIn_) return CKR_USER_ALREADY_LOGGED_IN;
            // The first CKU_USER login sets one shared state for every session; a second one gets
            // CKR_USER_ALREADY_LOGGED_IN.
            loggedIn_ = true;
            return CKR_OK;
        case CKU_SO:
            return CKR_SESSION_READ_ONLY_EXISTS;  // the officer needs a read-write session
        case CKU_CONTEXT_SPECIFIC:
            return CKR_OPERATION_NOT_INITIALIZED;  // no key asks for it
        default:
            return CKR_USER_TYPE_INVALID;
    }
}

CK_RV Token::Logout() {
    std::lock_guard guard(*lock_);
    // Unlike EndLogin, an explicit logout while nobody is logged in is an error.
    if (!loggedIn_) return CKR_USER_NOT_LOGGED_IN;
    loggedIn_ = false;
    return CKR_OK;
}

bool Token::LoggedIn() const {
    std::lock_guard guard(*lock_);
    return loggedIn_;
}

void Token::EndLogin() {
    std::lock_guard guard(*lock_);
    loggedIn_ = false;
}

void Token::Refresh() {
    std::lock_guard guard(*lock_);
    catalog_.Refresh();
}

std::vector<CK_OBJECT_HANDLE> Token::Search(const CK_ATTRIBUTE* pTemplate, CK_ULONG ulCount) {
    std::lock_guard guard(*lock_);
    // Refreshing first lets a search see certificates that were added or removed since the last
    // read.
    catalog_.Refresh();
    return catalog_.Matching(pTemplate, ulCount);
}

std::shared_ptr<const TokenObject> Token::Object(CK_OBJECT_HANDLE handle) const {
    std::shared_ptr<const TokenObject> object;
    {
        std::lock_guard guard(*lock_);
        object = catalog_.Find(handle);
    }
    return object;
}

CK_RV PrivateKeyOf(const TokenObject* object, std::shared_ptr<const TokenKey>& key) {
    // A null object, an unknown handle, gets the same code as a certificate; a public key gets
    // CKR_KEY_FUNCTION_NOT_PERMITTED.
    if (object == nullptr || object->objectClass == CKO_CERTIFICATE) return CKR_KEY_HANDLE_INVALID;
    if (object->objectClass != CKO_PRIVATE_KEY) return CKR_KEY_FUNCTION_NOT_PERMITTED;
    // The operation shares the TokenKey, so it keeps working with that key even if the catalogue
    // drops the object.
    key = object->key;
    return CKR_OK;
}

}  // namespace zentrika::pkcs11
