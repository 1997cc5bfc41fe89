/*
 * Finds the user's folders on POSIX systems from environment variables first, falling back to the
 * account's entry in the password database. Env turns an unset variable into an empty string, so
 * an unset and an empty variable take the same fallback. UserDataFolder and ConfigFolder rest on
 * HomeFolder, which throws when neither source gives a folder. RuntimeFolder creates and checks
 * its own fallback folder.
 */
#include "platform/Paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/Error.h"

namespace zentrika::platform {
namespace {

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

}  // namespace

std::filesystem::path HomeFolder() {
    std::string home = Env("HOME");
    if (!home.empty()) return home;
    struct passwd* pw = getpwuid(getuid());
    if (pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    throw Error::InvalidState("No home folder for the current user");
}

std::filesystem::path UserDataFolder() {
    std::string local = Env("LOCALAPPDATA");
    if (!local.empty()) return local;
    // A relative XDG_DATA_HOME, such as "data", is ignored in favour of $HOME/.local/share.
    std::filesystem::path xdg = Env("XDG_DATA_HOME");
    if (!xdg.empty() && xdg.is_absolute()) return xdg;
    return HomeFolder() / ".local" / "share";
}

std::filesystem::path ProgramFolder() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw Error::Platform("Cannot resolve the program path", ec.value());
    return exe.parent_path();
}

std::filesystem::path ConfigFolder() {
    std::filesystem::path xdg = Env("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.is_absolute()) return xdg;
    return HomeFolder() / ".config";
}

std::filesystem::path RuntimeFolder() {
    std::string runtime = Env("XDG_RUNTIME_DIR");
    if (!runtime.empty()) return runtime;
    const uid_t uid = getuid();
    std::filesystem::path folder = "/tmp/zentrika-" + std::to_string(uid);
    // EEXIST is tolerated so that a folder left by an earlier run is reused; the checks below
    // decide whether it may be.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw Error::FromErrno("Cannot create the runtime folder");
    }
    struct stat st {};
    // lstat, not stat, so a symbolic link planted at the path is reported as not a folder and
    // refused.
    if (lstat(folder.c_str(), &st) != 0) throw Error::FromErrno("Cannot inspect the runtime folder");
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 0077) != 0) {
        throw Error::Platform("The runtime folder " + folder.string() +
                                  " is not a private folder of the current user",
                              EACCES);
    }
    return folder;
}

}  // namespace zentrika::platform
