/*
 * Finds the user's folders on Windows from environment variables first, else from the shell's
 * known-folder API. Env returns an empty string for an unset variable, so unset and empty
 * variables both fall through to KnownFolder, which throws a platform error carrying the HRESULT.
 * ProgramFolder reads the module path of the running program.
 */
#include "platform/Paths.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cwchar>
#include <string>

#include "platform/Error.h"

namespace zentrika::platform {
namespace {

// The variable's value; empty when it is not set.
std::wstring Env(const wchar_t* name) {
    const wchar_t* value = _wgetenv(name);
    return value == nullptr ? std::wstring() : std::wstring(value);
}

std::filesystem::path KnownFolder(REFKNOWNFOLDERID id, const char* what) {
    PWSTR path = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    // The path buffer is released on failure too; CoTaskMemFree accepts null.
    if (FAILED(hr)) {
        ::CoTaskMemFree(path);
        // The HRESULT is widened through an unsigned value, so a failure code keeps its bit
        // pattern as a positive number.
        throw Error::Platform(std::string("No ") + what + " folder for the current user",
                              static_cast<std::int64_t>(static_cast<std::uint32_t>(hr)));
    }
    std::filesystem::path folder(path);
    ::CoTaskMemFree(path);
    return folder;
}

}  // namespace

std::filesystem::path HomeFolder() {
    const std::wstring profile = Env(L"USERPROFILE");
    if (!profile.empty()) return profile;
    return KnownFolder(FOLDERID_Profile, "profile");
}

std::filesystem::path UserDataFolder() {
    const std::wstring local = Env(L"LOCALAPPDATA");
    if (!local.empty()) return local;
    return KnownFolder(FOLDERID_LocalAppData, "local application data");
}

std::filesystem::path ProgramFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) throw Error::Platform("Cannot resolve the program path", ::GetLastError());
        // A length equal to the buffer size means the path was cut off, so the buffer doubles (260
        // to 520) and the call is repeated.
        if (length < path.size()) {
            path.resize(length);
            return std::filesystem::path(path).parent_path();
        }
        path.resize(path.size() * 2);
    }
}

std::filesystem::path ConfigFolder() {
    return KnownFolder(FOLDERID_RoamingAppData, "roaming application data");
}

}  // namespace zentrika::platform
