/*
 * Starts xdg-open with posix_spawnp, passing the address as its single argv entry so no shell
 * parses it, and returns once the process exists. The child reads /dev/null as input, inherits no
 * descriptor above standard error, and starts with default signal dispositions and an empty mask.
 * A detached thread then waits for the child and turns a non-zero exit status or a terminating
 * signal into a platform error handed to the callback.
 */
#include "agent/api/BrowserLauncher.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/Error.h"

// Passed unchanged to the child, which is how $BROWSER and the desktop settings reach xdg-open.
extern char** environ;

namespace zentrika::agent {

namespace {

constexpr const char* kLauncher = "xdg-open";
constexpr const char* kOpenFailed = "No se pudo abrir el navegador: ";

// posix_spawn's attribute and file-action objects, released on every path.
struct SpawnSettings {
    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
    SpawnSettings() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;
};

}  // namespace

void BrowserLauncher::Open(const std::string& address,
                           std::function<void(std::exception_ptr)> onLaunchFailed) {
    SpawnSettings settings;
    // The browser gets no input of ours and none of our descriptors (sockets, files).
    posix_spawn_file_actions_addopen(&settings.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Closes every descriptor numbered 3 or higher in the child; closefrom_np is a non-portable
    // extension.
    posix_spawn_file_actions_addclosefrom_np(&settings.actions, STDERR_FILENO + 1);
    // Default signal handling and mask in the child, whatever this process changed.
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&settings.attributes, &all);
    posix_spawnattr_setsigmask(&settings.attributes, &none);
    posix_spawnattr_setflags(&settings.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::string program = kLauncher;
    std::string argument = address;
    // posix_spawnp takes non-const char*, so the strings are copied into locals whose buffers stay
    // alive for the call.
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int rc =
        posix_spawnp(&pid, kLauncher, &settings.actions, &settings.attributes, argv, environ);
    // posix_spawnp returns the error number instead of setting errno, so rc goes straight to
    // strerror and into the error.
    if (rc != 0) {
        throw Error::Platform(std::string(kOpenFailed) + kLauncher + ": " + std::strerror(rc), rc);
    }

    // Reaps the launcher whenever it ends (it may run as long as the browser does) and reports
    // an unsuccessful end.
    std::thread([pid, onLaunchFailed = std::move(onLaunchFailed)] {
        int status = 0;
        pid_t waited = -1;
        // Retried when a signal interrupts the wait; any other failure leaves waited different
        // from pid.
        do {
            waited = ::waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);
        // The child is reaped even without a callback, so no zombie is left behind.
        if (waited != pid || !onLaunchFailed) return;
        // Exit status 0 reports nothing. Example: xdg-open exiting with 3 gives a platform error
        // with code 3 and the code in its message.
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            onLaunchFailed(std::make_exception_ptr(
                Error::Platform(std::string(kOpenFailed) + kLauncher + " terminó con el código " +
                                    std::to_string(WEXITSTATUS(status)) + ".",
                                WEXITSTATUS(status))));
        } else if (WIFSIGNALED(status)) {
            onLaunchFailed(std::make_exception_ptr(
                Error::Platform(std::string(kOpenFailed) + kLauncher + " terminó por la señal " +
                                    std::to_string(WTERMSIG(status)) + ".",
                                WTERMSIG(status))));
        }
    }).detach();
}

}  // namespace zentrika::agent
