/*
 * Implements the Windows helpers the tests share: a private folder for each process, published as
 * LOCALAPPDATA; Wine detection through ntdll; the folder of the running program; loading the
 * provider library and fetching its function table; and starting and reaping child processes.
 * MakePrivateEnvironment must run before anything uses PrivateFolder, which is an empty path until
 * then, and RemovePrivateEnvironment deletes that folder at the end. ChildProcess builds its
 * command line with Quoted, so the child's C runtime splits it back into the same arguments.
 * Failing Windows calls throw std::runtime_error, with the GetLastError code appended by Fail.
 */
#include "tests/windows/WindowsTestSupport.h"

#include <windows.h>

#include <cstdlib>
#include <stdexcept>

namespace zentrika::test::windows {
namespace {

// The folder is empty until MakePrivateEnvironment sets it, and RemovePrivateEnvironment does
// nothing while it is empty.
std::filesystem::path g_privateFolder;

// GetKeyStorageInterface as platform/cng/NCrypt.h declares it (not included here: windows.h is).
using GetKeyStorageInterfaceEntry = std::int32_t(WINAPI*)(const char16_t*,
                                                          _NCRYPT_KEY_STORAGE_FUNCTION_TABLE**,
                                                          std::uint32_t);

// Fail reads GetLastError, so it must be called right after the Windows call that failed, before
// any other call can overwrite the error code.
[[noreturn]] void Fail(const std::string& what) {
    throw std::runtime_error(what + " (error " + std::to_string(::GetLastError()) + ")");
}

// One command-line argument quoted the way the C runtime splits them again.
std::wstring Quoted(const std::wstring& argument) {
    // Backslashes are only counted until the next character is known. Before a quote they are
    // doubled plus one, so the quote stays literal; before any other character they are written as
    // they are. Example: say "hi" becomes "say \"hi\"".
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(backslashes * 2, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

}  // namespace

const std::filesystem::path& PrivateFolder() { return g_privateFolder; }

void MakePrivateEnvironment() {
    wchar_t temp[MAX_PATH + 1] = {};
    if (::GetTempPathW(MAX_PATH + 1, temp) == 0) Fail("GetTempPathW");
    // Combining the process id with the tick count makes it unlikely that two test programs
    // running at once pick the same folder.
    const std::wstring name = L"zentrika-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                              std::to_wstring(::GetTickCount64());
    g_privateFolder = std::filesystem::path(temp) / name;
    std::filesystem::create_directories(g_privateFolder / "local");
    // Both copies of the variable are set. SetEnvironmentVariableW changes the process environment
    // that child processes inherit, and _wputenv_s changes the C runtime's copy that getenv reads.
    if (::SetEnvironmentVariableW(L"LOCALAPPDATA", (g_privateFolder / "local").c_str()) == 0 ||
        _wputenv_s(L"LOCALAPPDATA", (g_privateFolder / "local").c_str()) != 0) {
        Fail("Cannot set LOCALAPPDATA");
    }
}

// Errors from remove_all go into `ignored`, which keeps the function noexcept.
void RemovePrivateEnvironment() noexcept {
    if (g_privateFolder.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(g_privateFolder, ignored);
}

// Only Wine's ntdll exports wine_get_version, so on Windows GetProcAddress returns null and the
// result is none.
std::optional<std::string> WineVersion() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (ntdll == nullptr) return std::nullopt;
    using VersionFn = const char*(__cdecl*)();
    const auto version =
        reinterpret_cast<VersionFn>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version")));
    if (version == nullptr) return std::nullopt;
    return std::string(version());
}

std::filesystem::path ProgramFolder() {
    std::wstring path(32768, L'\0');
    // The buffer holds 32768 characters, enough for the longest extended path. A result that fills
    // the whole buffer means the path was truncated, and is treated as a failure.
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) Fail("GetModuleFileNameW");
    path.resize(length);
    return std::filesystem::path(path).parent_path();
}

// A constructor that throws never reaches the destructor, so on a failed lookup the library is
// freed here before throwing. The entry point must return 0 and must also set a non-null table.
ProviderLibrary::ProviderLibrary(const std::filesystem::path& path) {
    const HMODULE module = ::LoadLibraryW(path.c_str());
    if (module == nullptr) Fail("Cannot load " + path.string());
    module_ = module;
    const auto entry = reinterpret_cast<GetKeyStorageInterfaceEntry>(
        reinterpret_cast<void*>(::GetProcAddress(module, "GetKeyStorageInterface")));
    if (entry == nullptr || entry(u"Zentrika Key Storage Provider", &table_, 0) != 0 ||
        table_ == nullptr) {
        ::FreeLibrary(module);
        throw std::runtime_error("GetKeyStorageInterface failed");
    }
}

ProviderLibrary::~ProviderLibrary() { ::FreeLibrary(static_cast<HMODULE>(module_)); }

ChildProcess::ChildProcess(const std::filesystem::path& program,
                           const std::vector<std::wstring>& arguments) {
    std::wstring commandLine = Quoted(program.wstring());
    for (const std::wstring& argument : arguments) commandLine += L" " + Quoted(argument);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The child is created without inherited handles and with a null environment block, so it gets
    // a copy of this process's environment, including the private LOCALAPPDATA.
    if (::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                         nullptr, &startup, &info) == 0) {
        Fail("Cannot start " + program.string());
    }
    ::CloseHandle(info.hThread);
    process_ = info.hProcess;
}

ChildProcess::~ChildProcess() {
    // A process still running is ended with exit code 1. The wait that follows makes sure it is
    // gone before its handle is closed.
    if (Running()) ::TerminateProcess(process_, 1);
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(process_);
}

bool ChildProcess::Running() const { return ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

// The wait is unbounded, so a child that never exits also stops the test.
unsigned ChildProcess::Wait() {
    ::WaitForSingleObject(process_, INFINITE);
    DWORD code = 0;
    if (::GetExitCodeProcess(process_, &code) == 0) Fail("GetExitCodeProcess");
    return code;
}

bool PipeListening(const std::string& name, unsigned milliseconds) {
    // The name is widened byte by byte, so only ASCII names map to the right pipe path.
    // WaitNamedPipeW returns nonzero once an instance is free within the timeout.
    const std::wstring path = L"\\\\.\\pipe\\" + std::wstring(name.begin(), name.end());
    return ::WaitNamedPipeW(path.c_str(), milliseconds) != 0;
}

}  // namespace zentrika::test::windows
