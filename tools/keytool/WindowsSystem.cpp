/*
 * Turns the key tool's three requests into CNG calls. Registration builds the nested registration
 * records on the stack, registers the image, then adds the provider to the local Default context.
 * Unregistering removes the context entry before the registration. Signing opens the provider and
 * then the key through the router, holding each handle in a KeyStorageHandle, and calls
 * NCryptSignHash twice: once for the size, once to sign. Any status other than success goes
 * through Fail as a std::runtime_error naming the call.
 */
#include "tools/keytool/WindowsSystem.h"

#include <windows.h>
#include <bcrypt.h>
#include <ncrypt.h>

#include <cstdio>
#include <stdexcept>

// Exported by bcrypt.dll (and in mingw-w64's import library) but not declared by its bcrypt.h:
// the published signatures.
extern "C" {
NTSTATUS WINAPI BCryptRegisterProvider(LPCWSTR pszProvider, ULONG dwFlags, PCRYPT_PROVIDER_REG pReg);
NTSTATUS WINAPI BCryptUnregisterProvider(LPCWSTR pszProvider);
NTSTATUS WINAPI BCryptAddContextFunctionProvider(ULONG dwTable, LPCWSTR pszContext,
                                                 ULONG dwInterface, LPCWSTR pszFunction,
                                                 LPCWSTR pszProvider, ULONG dwPosition);
NTSTATUS WINAPI BCryptRemoveContextFunctionProvider(ULONG dwTable, LPCWSTR pszContext,
                                                    ULONG dwInterface, LPCWSTR pszFunction,
                                                    LPCWSTR pszProvider);
}

namespace zentrika::keytool::windows {
namespace {

constexpr NTSTATUS kSuccess = 0;
constexpr NTSTATUS kNotFound = static_cast<NTSTATUS>(0xC0000225);  // STATUS_NOT_FOUND

// UTF-16 as Windows takes it (wchar_t is 16 bits there).
std::wstring Wide(const std::u16string& text) { return std::wstring(text.begin(), text.end()); }

// The status is printed as eight hex digits through an unsigned cast, so a negative NTSTATUS shows
// its bit pattern: status 5 from NCryptOpenKey reads "NCryptOpenKey failed: 0x00000005". The
// 16-byte buffer holds those ten characters and the terminator.
[[noreturn]] void Fail(const char* call, long status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    throw std::runtime_error(std::string(call) + " failed: " + code);
}

// Owns one NCrypt handle and frees it on destruction when set; operator& hands out the handle's
// address so it can be passed straight as the output of NCryptOpenStorageProvider or
// NCryptOpenKey.
class KeyStorageHandle {
public:
    ~KeyStorageHandle() {
        if (handle_ != 0) ::NCryptFreeObject(handle_);
    }
    NCRYPT_HANDLE* operator&() { return &handle_; }
    NCRYPT_HANDLE get() const { return handle_; }

private:
    NCRYPT_HANDLE handle_ = 0;
};

}  // namespace

void RegisterKeyStorageProvider(const std::u16string& providerName, const std::u16string& image) {
    const std::wstring name = Wide(providerName);
    std::wstring imageName = Wide(image);
    // The records point into each other and into imageName, which is a non-const local because the
    // image record takes a PWSTR; all of them must live until BCryptRegisterProvider returns. One
    // key storage interface with one function, in one user-mode image, and no kernel-mode image.
    PWSTR functions[] = {const_cast<PWSTR>(NCRYPT_KEY_STORAGE_ALGORITHM)};
    CRYPT_INTERFACE_REG keyStorage{NCRYPT_KEY_STORAGE_INTERFACE, CRYPT_LOCAL, 1, functions};
    PCRYPT_INTERFACE_REG interfaces[] = {&keyStorage};
    CRYPT_IMAGE_REG userMode{imageName.data(), 1, interfaces};
    CRYPT_PROVIDER_REG registration{0, nullptr, &userMode, nullptr};
    NTSTATUS status = BCryptRegisterProvider(name.c_str(), CRYPT_OVERWRITE, &registration);
    if (status != kSuccess) Fail("BCryptRegisterProvider", status);
    status = BCryptAddContextFunctionProvider(CRYPT_LOCAL, L"Default",
                                              NCRYPT_KEY_STORAGE_INTERFACE,
                                              NCRYPT_KEY_STORAGE_ALGORITHM, name.c_str(),
                                              CRYPT_PRIORITY_BOTTOM);
    if (status != kSuccess) Fail("BCryptAddContextFunctionProvider", status);
}

void UnregisterKeyStorageProvider(const std::u16string& providerName) {
    const std::wstring name = Wide(providerName);
    // Either may already be gone: unregistering twice is not a failure.
    NTSTATUS status = BCryptRemoveContextFunctionProvider(
        CRYPT_LOCAL, L"Default", NCRYPT_KEY_STORAGE_INTERFACE, NCRYPT_KEY_STORAGE_ALGORITHM,
        name.c_str());
    if (status != kSuccess && status != kNotFound) {
        Fail("BCryptRemoveContextFunctionProvider", status);
    }
    status = BCryptUnregisterProvider(name.c_str());
    if (status != kSuccess && status != kNotFound) Fail("BCryptUnregisterProvider", status);
}

Bytes SignThroughRouter(const std::u16string& providerName, const std::u16string& keyName,
                        ByteView hash, const std::u16string& hashAlgorithm) {
    KeyStorageHandle provider;
    SECURITY_STATUS status = ::NCryptOpenStorageProvider(&provider, Wide(providerName).c_str(), 0);
    if (status != ERROR_SUCCESS) Fail("NCryptOpenStorageProvider", status);
    // key is declared after provider, so it is destroyed, and its handle freed, first.
    KeyStorageHandle key;
    status = ::NCryptOpenKey(provider.get(), &key, Wide(keyName).c_str(), 0, 0);
    if (status != ERROR_SUCCESS) Fail("NCryptOpenKey", status);
    const std::wstring algorithm = Wide(hashAlgorithm);
    // padding points into algorithm, which stays alive across both NCryptSignHash calls.
    BCRYPT_PKCS1_PADDING_INFO padding{algorithm.c_str()};
    DWORD size = 0;
    // The first call passes no buffer and only receives the needed size; the second signs into a
    // buffer of that size, and the resize keeps the size it reports back.
    status = ::NCryptSignHash(key.get(), &padding, const_cast<PBYTE>(hash.data()),
                              static_cast<DWORD>(hash.size()), nullptr, 0, &size,
                              BCRYPT_PAD_PKCS1);
    if (status != ERROR_SUCCESS) Fail("NCryptSignHash", status);
    Bytes signature(size);
    status = ::NCryptSignHash(key.get(), &padding, const_cast<PBYTE>(hash.data()),
                              static_cast<DWORD>(hash.size()), signature.data(), size, &size,
                              BCRYPT_PAD_PKCS1);
    if (status != ERROR_SUCCESS) Fail("NCryptSignHash", status);
    signature.resize(size);
    return signature;
}

}  // namespace zentrika::keytool::windows
