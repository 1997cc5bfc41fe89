// Data protection on Windows is DPAPI in the user's scope: Windows keeps the keys, so there is no
// key file of the project's own to renew.

#include "platform/DataProtection.h"

#include <windows.h>
#include <dpapi.h>

#include <string>

#include "platform/Error.h"

namespace zentrika::platform {
namespace {

// Wraps the caller's bytes without copying, so the view must stay alive for the whole DPAPI call;
// the const_cast is needed only because DATA_BLOB holds a non-const pointer.
DATA_BLOB Blob(ByteView data) {
    return DATA_BLOB{static_cast<DWORD>(data.size()), const_cast<BYTE*>(data.data())};
}

// Converts in two passes: the first call only measures, the second fills a string of that size.
// With MB_ERR_INVALID_CHARS, bad UTF-8 makes the measure 0, which becomes a format error; empty
// text returns empty so that ProtectData passes no description.
std::wstring Wide(std::string_view text) {
    if (text.empty()) return {};
    const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                             static_cast<int>(text.size()), nullptr, 0);
    if (length <= 0) throw Error::Format("The description is not UTF-8");
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          wide.data(), length);
    return wide;
}

// With a length of -1 the count includes the terminator, so a result of 1 or less means no text.
// For L"ab" the count is 3, and the resize trims it to 2.
std::string Narrow(const wchar_t* text) {
    if (text == nullptr || *text == L'\0') return {};
    const int length = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return {};
    std::string narrow(static_cast<std::size_t>(length), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, -1, narrow.data(), length, nullptr, nullptr);
    narrow.resize(static_cast<std::size_t>(length - 1));
    return narrow;
}

}  // namespace

Bytes ProtectData(ByteView data, ByteView entropy, std::string_view description) {
    DATA_BLOB in = Blob(data);
    DATA_BLOB extra = Blob(entropy);
    DATA_BLOB out{};
    const std::wstring text = Wide(description);
    // Empty description and empty entropy are passed as null. CRYPTPROTECT_UI_FORBIDDEN makes
    // DPAPI fail rather than show a prompt.
    if (::CryptProtectData(&in, text.empty() ? nullptr : text.c_str(),
                           entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                           CRYPTPROTECT_UI_FORBIDDEN, &out) == 0) {
        throw Error::Platform("Cannot protect the data", ::GetLastError());
    }
    // The output buffer is allocated by DPAPI, so it is copied out before LocalFree releases it.
    Bytes blob(out.pbData, out.pbData + out.cbData);
    ::LocalFree(out.pbData);
    return blob;
}

SecureBytes UnprotectData(ByteView blob, ByteView entropy, std::string* description) {
    DATA_BLOB in = Blob(blob);
    DATA_BLOB extra = Blob(entropy);
    DATA_BLOB out{};
    LPWSTR text = nullptr;
    // The description is only asked for when the caller wants it; otherwise text stays null and
    // LocalFree(nullptr) does nothing.
    if (::CryptUnprotectData(&in, description != nullptr ? &text : nullptr,
                             entropy.empty() ? nullptr : &extra, nullptr, nullptr,
                             CRYPTPROTECT_UI_FORBIDDEN, &out) == 0) {
        // Every DPAPI failure, damaged or foreign blobs alike, is reported as cryptographic. There
        // is no separate format error here.
        throw Error::Cryptographic("The protected data cannot be opened by this user");
    }
    SecureBytes plain;
    // If the copy or the conversion throws, the catch still wipes and frees DPAPI's plaintext
    // buffer and the description before rethrowing.
    try {
        plain.assign(out.pbData, out.pbData + out.cbData);
        if (description != nullptr) *description = Narrow(text);
    } catch (...) {
        ::SecureZeroMemory(out.pbData, out.cbData);
        ::LocalFree(out.pbData);
        ::LocalFree(text);
        throw;
    }
    ::SecureZeroMemory(out.pbData, out.cbData);
    ::LocalFree(out.pbData);
    ::LocalFree(text);
    return plain;
}

// DPAPI keeps the keys, so there is never a key file to renew or a renewal to report.
bool RenewDamagedProtectionKey() { return false; }

bool TakeProtectionKeyRenewal() { return false; }

}  // namespace zentrika::platform
