/*
 * Opens a library with dlopen, binding every symbol at load time and keeping its symbols out of
 * the global namespace, and closes it with dlclose when the object is destroyed.
 */
#include "platform/SharedLibrary.h"

#include <dlfcn.h>

#include "platform/Error.h"

namespace zentrika::platform {

std::unique_ptr<SharedLibrary> SharedLibrary::Load(const std::filesystem::path& path) {
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        // dlerror can return null, so a fixed text stands in for the loader's reason.
        throw Error::Platform(why != nullptr ? why : "unknown error", 0);
    }
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
}

SharedLibrary::~SharedLibrary() { ::dlclose(handle_); }

void* SharedLibrary::Symbol(const char* name) const { return ::dlsym(handle_, name); }

}  // namespace zentrika::platform
