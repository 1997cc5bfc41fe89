// zentrika-demo-agent: the agent without its window, for the end-to-end demo and tests. A
// thin command-line front end over the application layer (AgentSession): it signs in, sets
// the master password, loads the certificates of the chosen companies, serves key operations
// on the pipe, and on exit shuts the session down as the window does when it closes.

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/app/AgentSession.h"
#include "agent/certificates/CertificateImporter.h"
#include "platform/Error.h"
#include "platform/ProcessHardening.h"
#include "platform/SecureBuffer.h"
#include "platform/nssdb/BrowserRegistrationProcess.h"
#include "tools/demo-agent/SecretInput.h"

namespace {

using namespace zentrika;

// Printed to standard output with exit code 0 for --help, and to standard error after a
// command-line error, with exit code 2.
constexpr char kUsage[] = R"USAGE(Usage: zentrika-demo-agent --api <address> [options]

Runs the agent's key services without a window: signs in to the certificate service at
<address>, sets the master password, loads certificates into your certificate store bound to
"Zentrika Key Storage Provider" and serves key operations on the local pipe. Prints one
"LOADED <kind> <id> <thumbprint>" line per certificate, then "READY". Stops on SIGTERM, SIGINT
or end of standard input, also while it is still signing in or loading (what is in flight is
cancelled); then removes the bound certificates and clears the session. The line
"signout" on standard input does the same as signing out in the window (the bound certificates
leave the store, the session is cleared) and prints "SIGNED-OUT"; the agent then
keeps running, holding nothing, until it is stopped. Further lines, for test drivers (<tag>
is any word, repeated in the answer so that answers can be told apart):
  stats <tag>         prints "STATS <tag> rss_kb=<n> heap=<bytes> fds=<n>": resident memory,
                      heap in use and open descriptors of this process
  remove <id>         removes the loaded certificate <id> from the store, as the window's
                      removal does; prints "REMOVED <id> <certificates still loaded>"
  reload <tag>        loads every certificate of the chosen companies again, as a new
                      selection in the window does; prints "RELOADED <tag> <loaded>"

Options:
  --api <address>     the certificate service's base address (required)
  --user <name>       user name or e-mail (default: $ZENTRIKA_DEMO_USER)
  --company <id>      load this company's certificates (repeatable; default: all of the
                      user's companies); both company and the user's own certificates
  --ignore-stdin      keep serving at end of standard input (stop by signal only)
  --no-renew          sign in without a renewable session: serving stops working when the
                      first access token expires (default: the session renews itself through
                      a refresh token kept, for this run only, in a private temporary file)
  --remember          keep the session, the master password and the loaded set in your data
                      folder (Zentrika/credentials.bin, Zentrika/loaded.json) as the window
                      does with both "remember" boxes ticked, so that zentrika-client started
                      later takes up the same certificates by itself (implies renewal)
  --http-timeout <ms> time-out of each request to the service (default 100000)
  --register-in-browsers
                      list the installed PKCS#11 module in your browsers' NSS databases
                      (~/.pki/nssdb, each Firefox profile) as the desktop agent does, beside
                      signing in; prints "NSS <outcome> <folder>" per database, then "NSS-DONE"
  --help              this text

Passwords are never taken from the command line: $ZENTRIKA_DEMO_PASSWORD and
$ZENTRIKA_DEMO_MASTER_PASSWORD, or else one line each on standard input (password first).

Exit codes: 0 stopped normally, 1 sign-in, master password, loading or serving failed,
2 bad command line.
)USAGE";

// Defaults: standard input watched, renewal on, remember and browser registration off, a 100000 ms
// time-out.
struct Options {
    std::string api;
    std::optional<std::string> user;
    std::vector<std::string> companies;
    bool watchStdin = true;
    bool renew = true;
    bool remember = false;
    bool registerInBrowsers = false;
    long httpTimeoutMs = 100000;
    bool help = false;
};

// Reads the arguments left to right. A value-taking option consumes the next argument, and a
// repeated option other than --company keeps its last value. Errors are thrown as
// std::invalid_argument, which main turns into exit code 2.
Options ParseOptions(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Advances `i` past the value so it is not read as an option. An option given last, such
        // as a lone "--api", throws.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::invalid_argument(arg + " expects a value");
            return args[++i];
        };
        if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else if (arg == "--api") {
            options.api = value();
        } else if (arg == "--user") {
            options.user = value();
        } else if (arg == "--company") {
            options.companies.push_back(value());
        } else if (arg == "--ignore-stdin") {
            options.watchStdin = false;
        } else if (arg == "--no-renew") {
            options.renew = false;
        } else if (arg == "--remember") {
            options.remember = true;
        } else if (arg == "--register-in-browsers") {
            options.registerInBrowsers = true;
        } else if (arg == "--http-timeout") {
            const std::string& text = value();
            char* end = nullptr;
            options.httpTimeoutMs = std::strtol(text.c_str(), &end, 10);
            // Rejects "" and trailing text such as "12ms" (end stops at 'm'), as well as "0" and
            // negative numbers.
            if (text.empty() || *end != '\0' || options.httpTimeoutMs <= 0)
                throw std::invalid_argument("--http-timeout expects a positive number");
        } else {
            throw std::invalid_argument("unknown option " + arg);
        }
    }
    // Skipped for --help, so "--help" alone is a valid command line.
    if (!options.help && options.api.empty()) throw std::invalid_argument("--api is required");
    // Checked after the whole line is read, so the order of the two options does not matter.
    if (options.remember && !options.renew)
        throw std::invalid_argument("--remember and --no-renew exclude each other");
    return options;
}

// A secret from the environment, else the next line of standard input. The plain strings
// they arrive in are wiped here, inline buffers included.
SecretString TakeSecret(const char* variable, const char* what) {
    // The environment comes first. The text is copied into a SecretString, and the plain string is
    // wiped before it is destroyed.
    if (auto value = demoagent::TakeSecretFromEnvironment(variable)) {
        SecretString secret{std::string_view(*value)};
        WipeString(*value);
        return secret;
    }
    // Called once for the password and then once for the master password, so the first line of
    // standard input is the password and the second the master password.
    if (auto line = demoagent::ReadSecretLine(STDIN_FILENO)) {
        SecretString secret{std::string_view(*line)};
        WipeString(*line);
        return secret;
    }
    // Thrown when the variable is unset or empty and standard input has ended or gives a line that
    // is too long.
    throw Error::MissingArgument(what, std::string("no ") + what + " given: set " + variable +
                                           " or write it on standard input");
}

// Waits for SIGINT/SIGTERM (blocked in every thread, read through a signalfd) or, when
// watched, the end of standard input; runs `onLine` for each line meanwhile.
template <class OnLine>
void WaitForStop(const sigset_t& stopSignals, bool watchStdin, OnLine&& onLine) {
    // SIGINT and SIGTERM are blocked in all threads, so they stay pending and become readable here
    // instead of ending the process. The signal is never read, so it stays pending after this
    // returns.
    const int signalFd = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
    if (signalFd < 0) throw Error::FromErrno("signalfd");
    pollfd fds[2] = {{signalFd, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    std::string line;
    for (;;) {
        // Only the signal descriptor is polled when standard input is ignored, so then only a
        // signal ends the wait. There is no time-out.
        const int ready = ::poll(fds, watchStdin ? 2 : 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        // Any poll error other than EINTR ends the wait as a stop would.
        if (ready < 0) break;
        if (fds[0].revents != 0) break;
        if (watchStdin && fds[1].revents != 0) {
            char chunk[256];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            // End of input (0) or a read error other than EINTR stops. After EINTR, n is -1 and
            // the byte loop does nothing.
            if (n <= 0 && !(n < 0 && errno == EINTR)) break;
            for (ssize_t i = 0; i < n; ++i) {
                if (chunk[i] != '\n') {
                    // Lines are capped at 128 bytes: the excess is dropped and the first 128 are
                    // still handed on at the line break. A final line without a line break is
                    // never handed on.
                    if (line.size() < 128) line.push_back(chunk[i]);
                    continue;
                }
                if (!line.empty() && line.back() == '\r') line.pop_back();
                onLine(line);
                line.clear();
            }
        }
    }
    ::close(signalFd);
}

// While the agent starts (sign-in, unlock, loading), a stop signal ends what is in flight
// instead of waiting for it: the session is shut down, which cancels its transfers, and the
// start fails as cancelled. The signal stays pending, so WaitForStop sees it too when the
// start finished meanwhile.
class StopDuringStart {
public:
    // Creates its own signalfd, plus a pipe whose write end Finish uses to wake the watcher. If
    // pipe2 fails, the signalfd is closed here, because the destructor does not run for a
    // constructor that throws.
    StopDuringStart(const sigset_t& stopSignals, agent::AgentSession& session) {
        signalFd_ = ::signalfd(-1, &stopSignals, SFD_CLOEXEC);
        if (signalFd_ < 0) throw Error::FromErrno("signalfd");
        if (::pipe2(done_, O_CLOEXEC) != 0) {
            ::close(signalFd_);
            throw Error::FromErrno("pipe2");
        }
        // Captures the session by reference. In Run the session is declared before this object, so
        // it outlives the watcher.
        watcher_ = std::thread([this, &session] {
            pollfd fds[2] = {{signalFd_, POLLIN, 0}, {done_[0], POLLIN, 0}};
            while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
            }
            // Woken by Finish only: the watcher returns without touching the session.
            if (fds[0].revents == 0) return;
            // Set before Shutdown, so the starting thread's ThrowIfStopped sees the stop as early
            // as possible.
            stopped_.store(true);
            try {
                // Written by the watcher and read by the starting thread only after join, which
                // orders the two accesses.
                removed_ = session.Shutdown();
            } catch (const Error& e) {
                std::cerr << "zentrika-demo-agent: " << e.message() << std::endl;
            }
        });
    }
    // Joins the watcher even when Run unwinds through an exception, then closes the descriptors it
    // polled.
    ~StopDuringStart() {
        Finish();
        ::close(done_[0]);
        ::close(done_[1]);
        ::close(signalFd_);
    }
    StopDuringStart(const StopDuringStart&) = delete;
    StopDuringStart& operator=(const StopDuringStart&) = delete;

    // The start is over: the watcher ends (having shut the session down if it was stopped).
    void Finish() {
        // After the first join the thread is no longer joinable, so later calls from the catch
        // block or the destructor do nothing.
        if (!watcher_.joinable()) return;
        // One byte on the pipe is enough to wake the watcher's poll.
        [[maybe_unused]] const ssize_t written = ::write(done_[1], "x", 1);
        watcher_.join();
    }
    bool Stopped() const { return stopped_.load(); }
    // The store entries the watcher's shutdown removed (read after Finish).
    std::size_t Removed() const { return removed_; }
    // Before a step that waits for something other than the session (standard input).
    void ThrowIfStopped() const {
        if (Stopped()) throw Error::Cancelled();
    }

private:
    int signalFd_ = -1;
    int done_[2] = {-1, -1};
    std::atomic<bool> stopped_{false};
    std::size_t removed_ = 0;
    std::thread watcher_;
};

// Any kind other than CompanyUser is printed as "Company".
const char* KindName(agent::CertificateKind kind) {
    return kind == agent::CertificateKind::CompanyUser ? "CompanyUser" : "Company";
}

// The thumbprint of the store entry made from the record's public part.
std::string ThumbprintOf(const agent::CertificateWithPublicDto& record) {
    // Parsing the public part again means the LOADED line shows the same thumbprint the store
    // entry gets.
    return agent::CertificateImporter::ReadPublicPart(record.Id, record.PublicPart).Thumbprint();
}

// -1 marks a figure that could not be read.
struct ProcessFigures {
    long residentKb = -1;
    std::size_t heapBytes = 0;
    long descriptors = -1;
};

// This process's resident memory (VmRSS), heap in use (allocated arena and mapped blocks) and
// open descriptors.
ProcessFigures OwnFigures() {
    ProcessFigures figures;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // Matches "VmRSS:" as a prefix. strtol skips the spaces after the six-character label and
        // stops before " kB". Without such a line the figure stays -1.
        if (line.rfind("VmRSS:", 0) == 0)
            figures.residentKb = std::strtol(line.c_str() + 6, nullptr, 10);
    }
    const struct mallinfo2 heap = ::mallinfo2();
    // Bytes allocated from the arenas plus bytes in separately mapped blocks.
    figures.heapBytes = heap.uordblks + heap.hblkhd;
    std::error_code error;
    long count = 0;
    // The error_code overloads make a failed listing give -1 instead of throwing.
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error))
        ++count;
    // The iterator's own descriptor is among those listed.
    figures.descriptors = error ? -1 : count - 1;
    return figures;
}

// A folder of this run's own (0700) for the remembered session; removed at exit.
class PrivateFolder {
public:
    PrivateFolder() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "zentrika-demo-agent-XXXXXX").string();
        // mkdtemp fills in the XXXXXX of `pattern` in place, which is why its writable data is
        // passed.
        if (::mkdtemp(pattern.data()) == nullptr) throw Error::FromErrno("mkdtemp");
        path_ = pattern;
    }
    ~PrivateFolder() {
        std::error_code ignored;
        // The error code keeps the destructor from throwing. The folder is created even with
        // --remember, when nothing is stored in it.
        std::filesystem::remove_all(path_, ignored);
    }
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const std::filesystem::path& Path() const { return path_; }

private:
    std::filesystem::path path_;
};

// One line of the agent's answers on standard output, written whole: the browser registration
// writes its lines from a thread of its own.
void Say(const std::string& line) {
    // The line and its break are joined before the single write, and flushed, so a driver reading
    // a pipe receives each answer whole and at once.
    std::cout << line + '\n' << std::flush;
}

// Lists the installed module in the browser databases through the helper program, as the
// desktop agent does when it starts; one line per database on standard output, then "NSS-DONE".
std::unique_ptr<platform::BrowserRegistration> StartBrowserRegistration() {
    auto registration = platform::RegisterInstalledModule(
        "zentrika-demo-agent", [](const std::vector<std::string>& results) {
            // All result lines and "NSS-DONE" are joined into one string, so they reach the output
            // in one Say call.
            std::string lines;
            for (const auto& result : results) lines += "NSS " + result + '\n';
            Say(lines + "NSS-DONE");
        });
    // A null registration is reported at once, and there is nothing to end later.
    if (!registration) Say("NSS-DONE no installed module");
    return registration;
}

// Runs in this order: start browser registration, create the private folder and session, find the
// user, then sign in, unlock and load under StopDuringStart. After that it starts the pipe server,
// prints READY, waits for a stop and shuts down. The declaration order destroys the watcher before
// the session, and the session before the folder it writes into.
int Run(const Options& options, const sigset_t& stopSignals) {
    std::unique_ptr<platform::BrowserRegistration> browserRegistration;  // ended on return
    if (options.registerInBrowsers) browserRegistration = StartBrowserRegistration();
    PrivateFolder folder;
    agent::AgentSessionOptions sessionOptions;
    sessionOptions.apiBaseUrl = options.api;
    sessionOptions.http.timeout = std::chrono::milliseconds(options.httpTimeoutMs);
    // Without --remember, the session's credential and loaded-selection files go into the folder
    // removed at exit. With it, the session's own defaults apply.
    if (!options.remember) {
        sessionOptions.credentialFile = folder.Path() / "credentials.bin";
        sessionOptions.loadedSelectionFile = folder.Path() / "loaded.json";
    }
    agent::AgentSession session(std::move(sessionOptions));
    QObject::connect(&session, &agent::AgentSession::pipeServerError,
                     [](const QString& context, const QString& message) {
                         std::cerr << "zentrika-demo-agent: server error in "
                                   << context.toStdString() << ": " << message.toStdString()
                                   << std::endl;
                     });
    QObject::connect(&session, &agent::AgentSession::sessionEnded, [] {
        std::cerr << "zentrika-demo-agent: the service ended the session" << std::endl;
    });

    // The variable is consumed only when --user is absent.
    std::optional<std::string> userFromEnvironment =
        options.user ? std::nullopt : demoagent::TakeSecretFromEnvironment("ZENTRIKA_DEMO_USER");
    const std::string user = options.user ? *options.user : userFromEnvironment.value_or("");
    // Checked before StopDuringStart exists and before anything reads standard input.
    if (user.empty())
        throw Error::MissingArgument("user", "no user given: --user or ZENTRIKA_DEMO_USER");

    // From here on, a stop signal shuts the session down, cancelling whichever start step is in
    // flight.
    StopDuringStart stop(stopSignals, session);
    try {
        session
            .SignInWithPasswordAsync(user, TakeSecret("ZENTRIKA_DEMO_PASSWORD", "password"),
                                     options.renew)
            .waitForFinished();  // rethrows a failure
        // Checked before the master password is read, because a blocking read of standard input is
        // not cancelled by the shutdown.
        stop.ThrowIfStopped();
        // A refused master password becomes an Error and reaches main, which gives exit code 1.
        if (!session
                 .UnlockAsync(TakeSecret("ZENTRIKA_DEMO_MASTER_PASSWORD", "master password"),
                          options.remember)
                 .result())
            throw Error::InvalidState("the master password was refused");

        // The --company list is passed as given; it is empty when none was named.
        const auto offered = session.OfferedCertificatesAsync(options.companies).result();
        for (const auto& loaded : session.LoadCertificatesAsync(offered).result()) {
            Say(std::string("LOADED ") + KindName(loaded->Kind) + ' ' + loaded->Id + ' ' +
                ThumbprintOf(*loaded));
        }
        // A signal that arrives before Finish makes the watcher shut down and is caught by the
        // check below. One that arrives after Finish stays pending, and WaitForStop sees it.
        stop.Finish();
        stop.ThrowIfStopped();
    } catch (const Error&) {
        // The watcher is joined before Stopped and Removed are read. An error not caused by a stop
        // is rethrown and gives exit code 1.
        stop.Finish();
        if (!stop.Stopped()) throw;
        // Stopped while starting: what the start did is undone as at any stop.
        const std::size_t removed = stop.Removed() + session.Shutdown();
        Say("STOPPED removed=" + std::to_string(removed));
        return 0;
    }

    int exitCode = 0;
    // The pipe server starts only after sign-in, unlock and loading all succeeded.
    session.StartPipeServer();
    Say("READY");
    try {
        WaitForStop(stopSignals, options.watchStdin, [&](const std::string& line) {
            std::istringstream words(line);
            std::string command, argument;
            // Only the first two words count. Unknown commands, and "remove" without an id, are
            // ignored without an answer.
            words >> command >> argument;
            try {
                if (command == "signout") {
                    // Unlike a stop, signing out keeps the loop running.
                    session.SignOutAsync().waitForFinished();
                    Say("SIGNED-OUT");
                } else if (command == "stats") {
                    const ProcessFigures figures = OwnFigures();
                    Say("STATS " + argument + " rss_kb=" + std::to_string(figures.residentKb) +
                        " heap=" + std::to_string(figures.heapBytes) +
                        " fds=" + std::to_string(figures.descriptors));
                } else if (command == "remove" && !argument.empty()) {
                    const std::size_t left = session.RemoveCertificatesAsync({argument}).result();
                    Say("REMOVED " + argument + ' ' + std::to_string(left));
                } else if (command == "reload") {
                    const auto again = session.OfferedCertificatesAsync(options.companies).result();
                    const auto loaded = session.LoadCertificatesAsync(again).result();
                    Say("RELOADED " + argument + ' ' + std::to_string(loaded.size()));
                }
            } catch (const Error& e) {
                std::cerr << "zentrika-demo-agent: " << e.message() << std::endl;
                if (command == "remove")
                    Say("REMOVED " + argument + " failed");
                if (command == "reload")
                    Say("RELOADED " + argument + " failed");
            }
        });
    } catch (const Error& e) {
        std::cerr << "zentrika-demo-agent: " << e.Describe() << std::endl;
        exitCode = 1;
    }
    // Reached after a stop, end of input or a waiting error, so the bound certificates leave the
    // store in each of these cases.
    const std::size_t removed = session.Shutdown();
    Say("STOPPED removed=" + std::to_string(removed));
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    try {
        // argv[0] is skipped.
        options = ParseOptions(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::exception& e) {
        std::cerr << "zentrika-demo-agent: " << e.what() << "\n" << kUsage;
        return 2;
    }
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }
    try {
        // Before anything else allocates: no core, no same-user ptrace, wiping heaps.
        platform::HardenAgentProcess();
    } catch (const Error& e) {
        std::cerr << "zentrika-demo-agent: " << e.message() << std::endl;
        return 1;
    }
    // Stop signals are blocked before any thread starts, so that only the signalfd sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // With SIGPIPE ignored, writing to a closed pipe or socket fails with EPIPE instead of ending
    // the process.
    signal(SIGPIPE, SIG_IGN);
    try {
        // Run's result is the exit code. An Error or standard exception escaping it gives exit
        // code 1.
        return Run(options, stopSignals);
    } catch (const Error& e) {
        std::cerr << "zentrika-demo-agent: " << e.message() << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "zentrika-demo-agent: " << e.what() << std::endl;
    }
    return 1;
}
