#pragma once

// A library loaded into the process at run time, unloaded when the object goes:
// SharedLibraryPosix.cpp (dlopen, RTLD_NOW | RTLD_LOCAL) and SharedLibraryWindows.cpp
// (LoadLibraryExW, the library's own folder searched for what it needs).

#include <filesystem>
#include <memory>

namespace zentrika::platform {

class SharedLibrary {
public:
    // Throws a platform error whose message ends with the loader's reason.
    static std::unique_ptr<SharedLibrary> Load(const std::filesystem::path& path);
    ~SharedLibrary();
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // The address of an exported symbol; nullptr when the library has none of that name.
    void* Symbol(const char* name) const;

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

}  // namespace zentrika::platform
