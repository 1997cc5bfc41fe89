#pragma once

// What the provider's tests need of Windows, behind a header that includes neither windows.h nor
// platform/cng/NCrypt.h (they declare the same names; the tests include the latter): the private
// environment of a test process, Wine detection, loading the provider library, a child process.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

struct _NCRYPT_KEY_STORAGE_FUNCTION_TABLE;  // platform/cng/NCrypt.h

namespace zentrika::test::windows {

// The folder every test program runs in: a fresh folder under the system's temporary folder,
// set as LOCALAPPDATA (where both ends keep the pipe secret) for the whole process, removed at
// exit. Made by the test programs' main.
const std::filesystem::path& PrivateFolder();
void MakePrivateEnvironment();
void RemovePrivateEnvironment() noexcept;

// The Wine version when running under Wine (ntdll exports wine_get_version), else none.
std::optional<std::string> WineVersion();

// The folder of the running test program: the provider library and the test agent are beside it.
std::filesystem::path ProgramFolder();

// zentrika-ksp.dll loaded with LoadLibrary, its table from GetKeyStorageInterface; unloaded with
// FreeLibrary when it goes away.
class ProviderLibrary {
public:
    explicit ProviderLibrary(const std::filesystem::path& path = ProgramFolder() / "zentrika-ksp.dll");
    ~ProviderLibrary();
    ProviderLibrary(const ProviderLibrary&) = delete;
    ProviderLibrary& operator=(const ProviderLibrary&) = delete;

    const _NCRYPT_KEY_STORAGE_FUNCTION_TABLE& Table() const { return *table_; }

private:
    void* module_ = nullptr;
    _NCRYPT_KEY_STORAGE_FUNCTION_TABLE* table_ = nullptr;
};

// A child process started with the environment of this one; terminated and waited for when it
// goes away unless it ended before.
class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::wstring>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // True while the process runs.
    bool Running() const;
    // Waits for the process to end; its exit code.
    unsigned Wait();

private:
    void* process_ = nullptr;
};

// True once a server listens on \\.\pipe\<name> (waits up to `milliseconds` for a free instance).
bool PipeListening(const std::string& name, unsigned milliseconds);

}  // namespace zentrika::test::windows
