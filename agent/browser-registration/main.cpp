// zentrika-register-browsers: lists the PKCS#11 module in the NSS databases of the user's
// browsers (~/.pki/nssdb, each Firefox profile of ~/.mozilla/firefox/profiles.ini). The agent
// starts it when it starts and never runs this work itself: opening an NSS database loads and
// initialises every module the database lists, whose code may crash, hang or do anything in
// the process that opens it. Each database is therefore opened in a child process of its own
// with a time limit: a module that crashes or hangs costs that database, nothing else.
//
//   zentrika-register-browsers --module <absolute path> [--program <name>]
//                              [--database-time-limit-ms <ms>]
//
// For each database it writes "<outcome> <folder>" on standard output (outcome as
// OutcomeName: added, listed, replaced, other-library, absent, in-use, failed) and, for one
// that needs telling, one line on standard error that starts with the program name. Exit
// status 0 once every database was tried; 2 for a bad command line.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "platform/nssdb/BrowserModule.h"
#include "platform/nssdb/NssModuleRegistration.h"
#include "platform/nssdb/NssPathFiles.h"

namespace {

namespace fs = std::filesystem;
using zentrika::platform::NssDatabase;
using zentrika::platform::NssModuleRegistration;
using zentrika::platform::NssRegistrationResult;
using Outcome = NssRegistrationResult::Outcome;

struct Options {
    fs::path module;
    std::string program = "zentrika-register-browsers";
    std::chrono::milliseconds databaseTimeLimit{20'000};
};

bool WriteAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The child's side: registers in one database and writes "<outcome>\n<detail>" to `fd`.
[[noreturn]] void RegisterInChild(const NssModuleRegistration& registration,
                                  const NssDatabase& database, int fd) {
    // Whatever a module prints goes where the helper's messages go, never into its results.
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    NssRegistrationResult result{database.folder, Outcome::Failed, {}};
    try {
        result = registration.RegisterIn(database);
    } catch (const std::exception& e) {
        result.detail = e.what();
    }
    const bool written =
        WriteAll(fd, std::string(zentrika::platform::OutcomeName(result.outcome)) + "\n" + result.detail);
    ::_exit(written ? 0 : 1);
}

// Registers in one database inside a child process, ended when it passes the time limit.
NssRegistrationResult RegisterInOwnProcess(const NssModuleRegistration& registration,
                                           const NssDatabase& database,
                                           std::chrono::milliseconds limit) {
    NssRegistrationResult result{database.folder, Outcome::Failed, {}};
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        result.detail = std::string("cannot make a pipe: ") + std::strerror(errno);
        return result;
    }
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = ::fork();
    if (child < 0) {
        result.detail = std::string("cannot start a process: ") + std::strerror(errno);
        ::close(channel[0]);
        ::close(channel[1]);
        return result;
    }
    if (child == 0) {
        ::close(channel[0]);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        RegisterInChild(registration, database, channel[1]);
    }
    ::close(channel[1]);
    std::string answer;
    bool timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd fd{channel[0], POLLIN, 0};
        const int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;
        char chunk[4096];
        const ssize_t n = ::read(channel[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child ended (or closed its end)
        if (answer.size() < 64 * 1024) answer.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    if (timedOut) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) {
        result.detail = "the database did not open within " + std::to_string(limit.count() / 1000) +
                        " s (a module it lists does not answer) and was left as it was";
        return result;
    }
    if (WIFSIGNALED(status)) {
        result.detail = "opening the database ended with signal " + std::to_string(WTERMSIG(status)) +
                        " (" + ::strsignal(WTERMSIG(status)) + "; a module it lists crashed?)";
        return result;
    }
    const auto end = answer.find('\n');
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || end == std::string::npos) {
        result.detail = "opening the database ended with status " +
                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) +
                        " (a module it lists failed?)";
        return result;
    }
    result.outcome = zentrika::platform::OutcomeNamed(answer.substr(0, end));
    result.detail = answer.substr(end + 1);
    return result;
}

int Usage(const std::string& why) {
    std::cerr << "zentrika-register-browsers: " << why
              << "\nuso: zentrika-register-browsers --module <ruta absoluta> [--program <nombre>] "
                 "[--database-time-limit-ms <ms>]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    // Ends with the agent that started it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (i + 1 >= argc) return Usage("falta el valor de " + argument);
        const std::string value = argv[++i];
        if (argument == "--module") {
            options.module = value;
        } else if (argument == "--program") {
            options.program = value;
        } else if (argument == "--database-time-limit-ms") {
            char* end = nullptr;
            const long ms = std::strtol(value.c_str(), &end, 10);
            if (end == value.c_str() || *end != '\0' || ms <= 0) return Usage("valor no válido: " + value);
            options.databaseTimeLimit = std::chrono::milliseconds(ms);
        } else {
            return Usage("argumento desconocido: " + argument);
        }
    }
    struct stat st {};
    if (!options.module.is_absolute() || ::stat(options.module.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return Usage("el módulo debe ser un archivo con ruta absoluta: " + options.module.string());

    const fs::path home = zentrika::platform::HomeFolder();
    std::vector<NssDatabase> databases = {{home / ".pki" / "nssdb", NssDatabase::Kind::Shared}};
    const fs::path ini = home / ".mozilla" / "firefox" / "profiles.ini";
    const auto profiles = zentrika::platform::ReadNssPathFile(ini);
    if (profiles.state == zentrika::platform::NssPathFile::State::Refused) {
        std::cerr << options.program + ": no se leyeron los perfiles de Firefox: " + profiles.why + "\n"
                  << std::flush;
    }
    for (const auto& folder : zentrika::platform::ParseFirefoxProfiles(profiles.text, ini.parent_path()))
        databases.push_back({folder, NssDatabase::Kind::FirefoxProfile});

    const NssModuleRegistration registration(zentrika::platform::kBrowserModuleName, options.module);
    for (const auto& database : databases) {
        const NssRegistrationResult result =
            RegisterInOwnProcess(registration, database, options.databaseTimeLimit);
        const std::string message = zentrika::platform::RegistrationMessage(options.program, result);
        if (!message.empty()) std::cerr << message + "\n" << std::flush;
        std::cout << std::string(zentrika::platform::OutcomeName(result.outcome)) + " " +
                         result.folder.string() + "\n"
                  << std::flush;
    }
    return 0;
}
