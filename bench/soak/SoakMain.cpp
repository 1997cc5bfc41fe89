// A working day in a few minutes: the certificate service simulator, the real demo agent and
// several application processes (half through the key storage provider, half through the
// PKCS#11 module) signing and decrypting in a loop, every result verified against the
// certificate, while a schedule of faults runs, each in a window of its own: latency spikes,
// 503 answers and dropped connections on the key requests, the service forgetting every access
// token, the service restarting on the same port, a certificate removed and loaded again, the
// agent killed and started again, and a burst of short-lived applications. At the end it
// classifies every operation against the fault windows and prints the figures.
//
// The same program runs each application: `bench_soak --application ...` (started by the run).
//
// Exit status: 0 when there was no unexpected failure, hang or wrong result; 1 otherwise; 2 for
// a bad command line. The timing and memory goals are printed, never part of the status.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/soak/SoakApplication.h"
#include "bench/soak/SoakRecords.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PrivateEnvironment.h"
#include "tests/support/SimulatorProcess.h"

namespace {

using namespace zentrika;
using namespace zentrika::soak;
using namespace std::chrono_literals;
using test::e2e::ChildProcess;
using Millis = std::chrono::milliseconds;
namespace fs = std::filesystem;

// Printed for --help and after a command-line error; the defaults in parentheses are those of
// Options.
constexpr char kUsage[] = R"USAGE(Usage: bench_soak [options]

Runs the simulator, the demo agent and N applications signing and decrypting under a schedule
of faults, then prints the figures.

  --applications <n>     applications signing at once, half through the provider, half
                         through the PKCS#11 module (8)
  --duration <s>         length of the fault schedule, repeated until it is over (600)
  --once                 every fault kind once, the slots sized to fit the duration
  --slot <s>             one fault and the quiet time after it (15); the fault holds 40 %
  --calibration <s>      how long one application signs alone, per client, first (6)
  --pipe-timeout <ms>    the applications' pipe time-out, ZENTRIKA_PIPE_TIMEOUT_MS (5000)
  --allowance <ms>       how long after a fault ends a failure is still put down to it (5000)
  --hang-margin <ms>     beyond two pipe time-outs, when an operation counts as hung (5000)
  --burst <n>            short-lived applications started at once by the burst fault (64)
  --spike <ms>           the latency spike (2500)
  --restart-down <ms>    how long the restarted service refuses connections (2000)
  --short                the test command's version: --duration 60 --once --calibration 3
                         --pipe-timeout 60000 --allowance 30000 --hang-margin 30000
)USAGE";

// Durations are chrono values because the schedule computes with them; pipeTimeoutMs stays a plain
// count since it is written out as text and printed.
struct Options {
    int applications = 8;
    Millis duration = 600s;
    bool once = false;
    Millis slot = 15s;
    Millis calibration = 6s;
    long pipeTimeoutMs = 5000;
    Millis allowance = 5s;
    Millis hangMargin = 5s;
    int burst = 64;
    Millis spike = 2500ms;
    Millis restartDown = 2000ms;
    bool help = false;
};

// Options apply left to right, so later ones override --short: "--short --duration 120" runs 120 s
// while "--duration 120 --short" runs 60 s. Unknown options and bad values throw, which main turns
// into status 2.
Options ParseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Consumes the next argument; strtol must use all of it, so "10s", an empty value and "-3"
        // are rejected.
        auto number = [&]() -> long {
            if (i + 1 >= argc) throw std::invalid_argument(arg + " expects a value");
            const std::string text = argv[++i];
            char* end = nullptr;
            const long value = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || value < 0)
                throw std::invalid_argument(arg + " expects a number >= 0");
            return value;
        };
        // Some values are clamped rather than refused: applications to at least 1, the slot to at
        // least 2 s and the pipe time-out to at least 1 ms. --help only sets a flag, so the
        // options after it are still checked.
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--applications")
            o.applications = static_cast<int>(std::max(1L, number()));
        else if (arg == "--duration")
            o.duration = std::chrono::seconds(number());
        else if (arg == "--once")
            o.once = true;
        else if (arg == "--slot")
            o.slot = std::chrono::seconds(std::max(2L, number()));
        else if (arg == "--calibration")
            o.calibration = std::chrono::seconds(number());
        else if (arg == "--pipe-timeout")
            o.pipeTimeoutMs = std::max(1L, number());
        else if (arg == "--allowance")
            o.allowance = Millis(number());
        else if (arg == "--hang-margin")
            o.hangMargin = Millis(number());
        else if (arg == "--burst")
            o.burst = static_cast<int>(number());
        else if (arg == "--spike")
            o.spike = Millis(number());
        else if (arg == "--restart-down")
            o.restartDown = Millis(number());
        else if (arg == "--short") {
            // --short sets only these six values; the slot, burst, spike and restart-down keep
            // whatever they held.
            o.duration = 60s;
            o.once = true;
            o.calibration = 3s;
            o.pipeTimeoutMs = 60000;
            o.allowance = 30s;
            o.hangMargin = 30s;
        } else
            throw std::invalid_argument("unknown option " + arg);
    }
    return o;
}

// Nanoseconds to milliseconds as a fraction, for printing.
double Ms(Nanos n) {
    return static_cast<double>(n) / 1e6;
}

Nanos ToNanos(Millis m) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(m).count();
}

// The running executable, read through the Linux /proc link, so each application child runs this
// same binary in its --application mode.
std::string SelfPath() {
    return fs::read_symlink("/proc/self/exe").string();
}

// ---- The agent

struct AgentFigures {
    // A field keeps -1 when the agent's stats answer did not contain it; at is when the answer was
    // read.
    long residentKb = -1;
    long heapBytes = -1;
    long descriptors = -1;
    Nanos at = 0;
};

struct LoadedCertificate {
    std::string kind, id, thumbprint;
};

class Agent {
public:
    // Starts the agent with the simulator user's passwords in its environment and waits up to 300
    // s for READY. The output read at that point supplies the certificates served, as lines LOADED
    // <kind> <id> <thumbprint>; a line with fewer fields is skipped.
    Agent(const test::SimulatorProcess& simulator, const std::string& user) {
        const auto& record = simulator.User(user);
        process_ = ChildProcess::Start(
            {ZENTRIKA_DEMO_AGENT_PATH, "--api", simulator.BaseUrl(), "--user", user},
            {{"ZENTRIKA_DEMO_PASSWORD", record["Password"].get<std::string>()},
             {"ZENTRIKA_DEMO_MASTER_PASSWORD", record["MasterPassword"].get<std::string>()}});
        // Generous: the agent derives keys through PBKDF2 on a machine that may be loaded.
        if (!process_->WaitForLine("READY", 300s))
            throw std::runtime_error("the demo agent did not get ready: " + process_->Stderr());
        // The moment READY was seen; an agent fault's window ends here.
        ready_ = Now();
        std::istringstream out(process_->Stdout());
        for (std::string line; std::getline(out, line);) {
            std::istringstream fields(line);
            std::string word;
            LoadedCertificate loaded;
            if (fields >> word && word == "LOADED" &&
                fields >> loaded.kind >> loaded.id >> loaded.thumbprint)
                loaded_.push_back(loaded);
        }
    }
    // A running agent is stopped by closing its input; one already killed is not running and is
    // only released.
    ~Agent() {
        if (process_->Running()) {
            process_->CloseStdin();
            process_->Wait(120s);
        }
    }

    Nanos Ready() const { return ready_; }
    pid_t Pid() const { return process_->Pid(); }
    const std::vector<LoadedCertificate>& Loaded() const { return loaded_; }

    AgentFigures Figures() {
        // A fresh tag per question, so the line matched is this answer and not an earlier one.
        const std::string tag = "s" + std::to_string(++tags_);
        const auto line = Ask("stats " + tag, "STATS " + tag + " ");
        AgentFigures figures;
        figures.at = Now();
        // The two skipped words are STATS and the tag; a missing field keeps its -1.
        std::sscanf(line.c_str(), "%*s %*s rss_kb=%ld heap=%ld fds=%ld", &figures.residentKb,
                    &figures.heapBytes, &figures.descriptors);
        return figures;
    }
    void Remove(const std::string& id) {
        const auto line = Ask("remove " + id, "REMOVED " + id + " ");
        // Any "failed" in the answer line counts, and the exception ends the run through main.
        if (line.find("failed") != std::string::npos)
            throw std::runtime_error("the agent could not remove " + id);
    }
    void Reload() {
        const std::string tag = "r" + std::to_string(++tags_);
        const auto line = Ask("reload " + tag, "RELOADED " + tag + " ");
        if (line.find("failed") != std::string::npos)
            throw std::runtime_error("the agent could not load the certificates again");
    }
    void Kill() {
        // SIGKILL leaves the agent no chance to stop serving or clean up; the wait reaps it.
        process_->Signal(SIGKILL);
        process_->Wait(60s);
    }
    // The end of standard input: it stops serving, removes its certificates and exits.
    int Stop() {
        process_->CloseStdin();
        return process_->Wait(120s);
    }
    std::string Errors() const { return process_->Stderr(); }

private:
    // Writes one command and waits up to 300 s for its answer, throwing when none comes.
    std::string Ask(const std::string& command, const std::string& answer) {
        process_->WriteStdin(command + "\n");
        auto line = process_->WaitForLine(answer, 300s);
        if (!line) throw std::runtime_error("the agent did not answer " + command);
        return *line;
    }

    std::unique_ptr<ChildProcess> process_;
    std::vector<LoadedCertificate> loaded_;
    Nanos ready_ = 0;
    long tags_ = 0;
};

// One agent process from its start to its end, with its figures at both ends.
struct AgentLife {
    // number counts agents from 1. first is taken before the first fault of this agent's life,
    // with the applications paused; last just before it is killed, or after the applications stop
    // at the end.
    int number = 0;
    std::optional<AgentFigures> first, last;
};

// ---- The applications

struct Application {
    std::string name;
    fs::path log;
    // false for calibration and burst applications, whose operations are read but counted apart
    // from those of the main applications.
    bool measured = true;
    std::unique_ptr<ChildProcess> process;
    // Empty until the application has been waited on.
    std::optional<int> exitStatus;
};

class Applications {
public:
    Applications(fs::path folder, fs::path certificates, Nanos hangLimit)
        : folder_(std::move(folder)),
          certificates_(std::move(certificates)),
          hangLimit_(hangLimit) {}

    // Starts this program as a child in application mode. operations 0 runs until stopped; seed
    // sets where in the rotation of certificates and kinds it begins.
    Application& Start(const std::string& name, const std::string& client, long operations,
                       long seed, bool measured) {
        Application app;
        app.name = name;
        app.log = folder_ / (name + ".log");
        app.measured = measured;
        app.process =
            ChildProcess::Start({SelfPath(), "--application", client, "--certificates",
                                 certificates_.string(), "--log", app.log.string(), "--operations",
                                 std::to_string(operations), "--seed", std::to_string(seed)});
        all_.push_back(std::move(app));
        return all_.back();
    }

    // The running ones finish the operation in progress and wait.
    void Pause(const std::vector<Application*>& apps) {
        // All pause commands go out before any wait, so the applications finish their current
        // operations in parallel; each then gets up to the hang limit to answer, and a missing
        // answer is not checked.
        const std::string tag = "p" + std::to_string(++tags_);
        for (Application* app : apps) Tell(*app, "pause " + tag);
        for (Application* app : apps) app->process->WaitForLine("PAUSED " + tag, HangLimit());
    }
    void Resume(const std::vector<Application*>& apps) {
        for (Application* app : apps) Tell(*app, "resume");
    }
    // Asks them to stop after the operation in progress; one that does not within the hang
    // limit is killed (its operation stays unfinished: a hang).
    void Stop(const std::vector<Application*>& apps) {
        for (Application* app : apps) Tell(*app, "stop");
        WaitAll(apps);
    }
    void WaitAll(const std::vector<Application*>& apps) {
        // Waits one after another, each up to the hang limit plus 60 s; the statuses feed the
        // report's count of abnormal ends.
        for (Application* app : apps) app->exitStatus = app->process->Wait(HangLimit() + 60s);
    }
    std::deque<Application>& All() { return all_; }

private:
    Millis HangLimit() const {
        return std::chrono::duration_cast<Millis>(std::chrono::nanoseconds(hangLimit_));
    }
    // A command on the application's standard input; one that has ended already is left be
    // (its exit status tells).
    static void Tell(Application& app, const std::string& command) {
        try {
            app.process->WriteStdin(command + "\n");
        } catch (const std::runtime_error&) {
        }
    }

    fs::path folder_;
    fs::path certificates_;
    Nanos hangLimit_;
    std::deque<Application> all_;  // references stay valid as applications are added
    // Numbers the pause tags so each round's PAUSED answers are told apart from earlier ones.
    long tags_ = 0;
};

// ---- The run

const char* const kKinds[] = {"latency", "status503",   "drop",  "tokens",
                              "restart", "certificate", "agent", "burst"};

class Run {
public:
    // An operation counts as hung beyond two pipe time-outs plus the margin: 2 × 5000 + 5000 = 15
    // 000 ms by default, and 2 × 60 000 + 30 000 = 150 000 ms with --short.
    explicit Run(const Options& options)
        : options_(options),
          hangLimit_(2 * ToNanos(Millis(options.pipeTimeoutMs)) + ToNanos(options.hangMargin)) {}

    int Go() {
        // Certificates and logs go under $HOME/soak; the pipe time-out is put in the environment
        // before any child process is started.
        const fs::path root = fs::path(std::getenv("HOME")) / "soak";
        fs::create_directories(root / "certificates");
        fs::create_directories(root / "logs");
        ::setenv("ZENTRIKA_PIPE_TIMEOUT_MS", std::to_string(options_.pipeTimeoutMs).c_str(), 1);

        simulator_ = test::SimulatorProcess::Start();
        agent_ = std::make_unique<Agent>(*simulator_, kUser);
        // The first agent's life; its figures are filled in later.
        lives_.push_back({1, {}, {}});
        // Written only after the agent is ready, because the certificate list comes from its
        // LOADED lines.
        WriteCertificates(root / "certificates");
        apps_ = std::make_unique<Applications>(root / "logs", root / "certificates", hangLimit_);
        std::printf("soak: %d applications, %zu certificates, pipe time-out %ld ms, agent pid %d\n",
                    options_.applications, certificates_.size(), options_.pipeTimeoutMs,
                    static_cast<int>(agent_->Pid()));
        std::fflush(stdout);

        // Calibration runs before the main applications, so each calibration application signs
        // alone, and the run's start is taken after it.
        Calibrate();

        const Nanos runStart = runStart_ = Now();
        // Even indices use the provider and odd ones the PKCS#11 module; seeds 0, 7, 14, ... start
        // each application at a different turn of the rotation.
        for (int i = 0; i < options_.applications; ++i)
            main_.push_back(&apps_->Start("app-" + std::to_string(i),
                                          i % 2 == 0 ? "provider" : "pkcs11", 0, i * 7, true));
        Schedule();
        apps_->Stop(main_);
        const Nanos runEnd = Now();
        // Stopping the applications first means the last figures are read with no operation in
        // flight.
        lives_.back().last = agent_->Figures();
        // The agent's exit status is printed in the report but does not decide the run's status.
        const int agentExit = agent_->Stop();
        simulator_->Stop();
        return Report(runStart, runEnd, agentExit);
    }

private:
    static constexpr char kUser[] = "ana.garcia";

    // Each line of list.txt is "<id> <thumbprint>", the format the application reads; the agent's
    // id serves as the key name and names the PEM file.
    void WriteCertificates(const fs::path& folder) {
        std::ofstream list(folder / "list.txt");
        for (const auto& loaded : agent_->Loaded()) {
            std::ofstream(folder / (loaded.id + ".pem"))
                << simulator_->Certificate(loaded.id)["CertificatePem"].get<std::string>();
            list << loaded.id << ' ' << loaded.thumbprint << '\n';
            certificates_.push_back(loaded.id);
        }
    }

    // One application alone, through each client in turn: the single-application latency.
    void Calibrate() {
        // Each calibration application runs for the calibration time and is then stopped; the
        // "calibration-" name prefix is how Report keeps its operations apart.
        for (const char* client : {"provider", "pkcs11"}) {
            Application& app =
                apps_->Start(std::string("calibration-") + client, client, 0, 0, false);
            calibration_.push_back(&app);
            std::this_thread::sleep_for(options_.calibration);
            apps_->Stop({&app});
        }
    }

    // Each slot is a fault held for 40 % of it, followed by quiet time. With --once, slot =
    // duration / 8, at least 2 s: --short gives 60 000 ms / 8 = 7 500 ms, a 3 000 ms hold and 4
    // 500 ms of quiet. Otherwise 15 s slots repeat the kinds in order.
    void Schedule() {
        const std::size_t kinds = std::size(kKinds);
        Millis slot = options_.slot;
        if (options_.once)
            slot = std::max<Millis>(2s, options_.duration / static_cast<long>(kinds));
        const Millis hold = slot * 2 / 5;
        const Nanos end = Now() + ToNanos(options_.duration);
        // Quiet time first: the applications start and warm up.
        std::this_thread::sleep_for(slot - hold);
        for (long turn = 0;; ++turn) {
            const std::size_t k = static_cast<std::size_t>(turn) % kinds;
            // With --once each kind runs exactly once, whatever the time; otherwise the end is
            // checked only before a fault, so the last slot may run past the duration.
            if (options_.once ? turn >= static_cast<long>(kinds) : Now() >= end) break;
            // Every agent's first figures are taken with the applications warm (its caches and
            // kept connections in use) and paused between operations, as its last are.
            if (!lives_.back().first) SampleAgent(lives_.back().first);
            Inject(kKinds[k], hold, turn);
            // Window times are printed in seconds from the start of the main run.
            std::printf("soak: %-11s %7.1f s .. %7.1f s\n", kKinds[k],
                        (windows_.back().start - runStart_) / 1e9,
                        (windows_.back().end - runStart_) / 1e9);
            std::fflush(stdout);
            std::this_thread::sleep_for(slot - hold);
        }
    }

    // The main applications are paused so no operation is in flight while the agent reports its
    // memory and descriptors.
    void SampleAgent(std::optional<AgentFigures>& into) {
        apps_->Pause(main_);
        into = agent_->Figures();
        apps_->Resume(main_);
    }

    // Injects one fault and records its window, from when the fault began to when it ended; the
    // window is appended only after the fault is over.
    void Inject(const std::string& kind, Millis hold, long turn) {
        FaultWindow window;
        window.kind = kind;
        // The requests by which keys are fetched; the 503 and drop faults hit only these.
        const std::vector<std::string> keyRequests = {
            "GET /v1/company-certificates/*/key", "GET /v1/company-user-certificates/*/key",
            "GET /v1/auth/company-keys/*", "GET /v1/auth/keys"};
        if (kind == "latency") {
            window.start = Now();
            // With method and path both wildcards, every request gets the spike as its delay.
            simulator_->AddFault("* *:delay=" + std::to_string(options_.spike.count()));
            std::this_thread::sleep_for(hold);
            simulator_->ClearFaults();
            window.end = Now();
        } else if (kind == "status503" || kind == "drop") {
            window.start = Now();
            for (const auto& request : keyRequests)
                simulator_->AddFault(request + (kind == "drop" ? ":drop" : ":status=503"));
            std::this_thread::sleep_for(hold);
            simulator_->ClearFaults();
            window.end = Now();
        } else if (kind == "tokens") {
            // The tokens are forgotten once, at the start; the window still lasts the whole hold.
            window.start = Now();
            simulator_->ForgetAccessTokens();
            std::this_thread::sleep_for(hold);
            window.end = Now();
        } else if (kind == "restart") {
            window.start = Now();
            // The window spans the restart call, which is given the time the service refuses
            // connections.
            simulator_->Restart(options_.restartDown);
            window.end = Now();
        } else if (kind == "certificate") {
            // turn / 8 moves on once per cycle of kinds, so in repeating mode each cycle removes
            // the next certificate: turns 5, 13 and 21 take certificates 0, 1 and 2.
            const std::string& id =
                certificates_[static_cast<std::size_t>(turn / std::size(kKinds)) %
                              certificates_.size()];
            window.onlyCertificate = id;
            window.start = Now();
            agent_->Remove(id);
            std::this_thread::sleep_for(hold);
            // From here the reload touches every certificate, not only the removed one; the window
            // records that moment.
            window.allCertificatesFrom = Now();
            agent_->Reload();
            window.end = Now();
        } else if (kind == "agent") {
            // The dying agent's last figures are read first, with the applications paused.
            SampleAgent(lives_.back().last);
            window.start = Now();
            agent_->Kill();
            // The old agent is released before the new one starts; its destructor finds it no
            // longer running.
            agent_.reset();
            agent_ = std::make_unique<Agent>(*simulator_, kUser);
            // The window ends at the new agent's READY, the point from which recovery is measured
            // for this fault.
            window.end = agent_->Ready();
            lives_.push_back({lives_.back().number + 1, {}, {}});
        } else if (kind == "burst") {
            window.start = Now();
            std::vector<Application*> burst;
            // Each short-lived application runs one operation, alternating clients with seeds 0 to
            // n-1, and is not measured; the window lasts until all of them have exited.
            for (int i = 0; i < options_.burst; ++i)
                burst.push_back(
                    &apps_->Start("burst-" + std::to_string(turn) + "-" + std::to_string(i),
                                  i % 2 == 0 ? "provider" : "pkcs11", 1, i, false));
            apps_->WaitAll(burst);
            window.end = Now();
        }
        windows_.push_back(window);
    }

    // Reads every application's log, classifies the operations against the fault windows and
    // prints the figures and goals; only unexpected failures, hangs, wrong results and abnormal
    // application exits decide the status.
    int Report(Nanos runStart, Nanos runEnd, int agentExit) {
        std::vector<Operation> operations, calibration;
        for (Application& app : apps_->All()) {
            auto ops = ReadOperations(app.log, app.name, runEnd, app.measured);
            auto& into = app.name.rfind("calibration-", 0) == 0 ? calibration : operations;
            into.insert(into.end(), ops.begin(), ops.end());
        }
        const Classification c =
            Classify(operations, windows_, ToNanos(options_.allowance), hangLimit_);
        std::vector<Nanos> single;
        // Only successful calibration operations give the single-application latency; they are
        // sorted before quantiles are taken.
        for (const Operation& op : calibration)
            if (op.outcome == Outcome::Succeeded) single.push_back(op.end - op.start);
        std::sort(single.begin(), single.end());

        const double seconds = (runEnd - runStart) / 1e9;
        long measuredOps = 0;
        for (const Operation& op : operations) measuredOps += op.measured ? 1 : 0;
        std::printf("\n==== Soak figures ====\n");
        std::printf("duration              %.1f s (after %.1f s of calibration)\n", seconds,
                    2 * options_.calibration.count() / 1e3);
        std::printf(
            "operations            %zu (%ld by the %d applications, %zu by short-lived "
            "ones), %.1f per second\n",
            operations.size(), measuredOps, options_.applications,
            operations.size() - static_cast<std::size_t>(measuredOps),
            static_cast<double>(operations.size()) / seconds);
        std::printf("succeeded             %ld\n", c.succeeded);
        std::printf("failed, expected      %ld\n", c.expected);
        std::printf("\nper fault             start(s)  failed  recovery(ms)\n");
        // Worst recovery per fault kind, indexed in kKinds order, since in repeating mode a kind
        // has several windows.
        std::vector<Nanos> worstRecovery(std::size(kKinds), 0);
        for (std::size_t i = 0; i < windows_.size(); ++i) {
            std::printf("  %-18s %8.1f  %6ld  %10.0f\n", windows_[i].kind.c_str(),
                        (windows_[i].start - runStart) / 1e9, c.failuresInWindow[i],
                        Ms(c.recovery[i]));
            for (std::size_t k = 0; k < std::size(kKinds); ++k)
                if (windows_[i].kind == kKinds[k])
                    worstRecovery[k] = std::max(worstRecovery[k], c.recovery[i]);
        }
        std::printf("\nunexpected failures   %zu\n", c.unexpected.size());
        for (const Operation* op : c.unexpected)
            std::printf("  %s #%ld at %.3f s, %s on %s: %s\n", op->application.c_str(),
                        op->sequence, (op->start - runStart) / 1e9, op->kind.c_str(),
                        op->certificate.c_str(), op->error.c_str());
        std::printf("hangs                 %zu\n", c.hangs.size());
        for (const Operation* op : c.hangs)
            std::printf("  %s #%ld at %.3f s, %s on %s: %.0f ms%s\n", op->application.c_str(),
                        op->sequence, (op->start - runStart) / 1e9, op->kind.c_str(),
                        op->certificate.c_str(), Ms(op->end - op->start),
                        op->outcome == Outcome::Unfinished ? ", never ended" : "");
        std::printf("wrong results         %zu\n", c.wrong.size());
        for (const Operation* op : c.wrong)
            std::printf("  %s #%ld, %s on %s: %s\n", op->application.c_str(), op->sequence,
                        op->kind.c_str(), op->certificate.c_str(), op->error.c_str());
        const Nanos singleMedian = Quantile(single, 0.5);
        const Nanos p50 = Quantile(c.outsideLatencies, 0.5),
                    p99 = Quantile(c.outsideLatencies, 0.99),
                    max = c.outsideLatencies.empty() ? 0 : c.outsideLatencies.back();
        std::printf(
            "\nlatency outside fault windows (%zu operations): median %.1f ms, p99 %.1f "
            "ms, max %.1f ms\n",
            c.outsideLatencies.size(), Ms(p50), Ms(p99), Ms(max));
        std::printf("single application (%zu operations, %zu failed): median %.1f ms\n",
                    single.size(), calibration.size() - single.size(), Ms(singleMedian));

        std::printf(
            "\nagent                 rss_kb   heap_bytes  fds   at(s)  ops between  "
            "rss/10k ops  heap/10k ops\n");
        bool memoryMet = true, descriptorsMet = true;
        for (const AgentLife& life : lives_) {
            if (!life.first || !life.last) continue;
            long between = 0;
            // Successful operations ending between this agent's first and last figures are the
            // ones its growth is spread over.
            for (const Operation& op : operations)
                if (op.outcome == Outcome::Succeeded && op.end >= life.first->at &&
                    op.end <= life.last->at)
                    ++between;
            // Growth per 10 000 operations: going from 50 000 kB to 51 000 kB over 20 000
            // operations gives 1 000 × 10 000 / 20 000 = 500 kB; with no operations the result is
            // 0.
            auto per10k = [&](long from, long to) {
                return between > 0 ? static_cast<double>(to - from) * 10000.0 / between : 0.0;
            };
            const double rssGrowthKb = per10k(life.first->residentKb, life.last->residentKb);
            const double heapGrowth = per10k(life.first->heapBytes, life.last->heapBytes);
            for (const auto* f : {&*life.first, &*life.last})
                std::printf("  #%d %-10s %9ld %12ld %4ld %7.1f\n", life.number,
                            f == &*life.first ? "first" : "last", f->residentKb, f->heapBytes,
                            f->descriptors, (f->at - runStart) / 1e9);
            std::printf(
                "  #%d growth                                           %7ld  %8.0f kB  "
                "%10.0f B\n",
                life.number, between, rssGrowthKb, heapGrowth);
            // 2048 kB is the goal's 2 MB per 10 000 operations; any agent life over it fails the
            // goal.
            if (rssGrowthKb > 2048) memoryMet = false;
            if (life.last->descriptors > life.first->descriptors) descriptorsMet = false;
        }
        if (agentExit != 0) std::printf("the last agent exited with %d\n", agentExit);
        long abnormal = 0;
        for (Application& app : apps_->All()) {
            // An exit status never filled compares unequal to 0, so it counts as abnormal and
            // prints as -1.
            if (app.exitStatus == 0) continue;
            ++abnormal;
            std::printf("application %s ended with status %d: %s\n", app.name.c_str(),
                        app.exitStatus.value_or(-1), app.process->Stderr().c_str());
        }

        std::printf("\ngoals\n");
        auto goal = [](const char* what, bool met) {
            std::printf("  %-58s %s\n", what, met ? "met" : "NOT MET");
        };
        const bool sound =
            c.unexpected.empty() && c.hangs.empty() && c.wrong.empty() && abnormal == 0;
        goal("0 unexpected failures, 0 hangs, 0 wrong results", sound);
        bool recoveryMet = true;
        for (std::size_t k = 0; k < std::size(kKinds); ++k) {
            std::printf("  recovery after %-12s %8.0f ms\n", kKinds[k], Ms(worstRecovery[k]));
            // A recovery beyond 2 s after a fault's end, in any window, fails the goal.
            if (worstRecovery[k] > ToNanos(2s)) recoveryMet = false;
        }
        goal("recovery within 2 s of each fault's end (agent: its READY)", recoveryMet);
        std::printf("  p99 outside windows / single-application median: %.2f\n",
                    singleMedian > 0 ? static_cast<double>(p99) / singleMedian : 0.0);
        // With no successful calibration operation the median is 0 and the goal is not met.
        goal("p99 outside fault windows <= 2 x single-application median",
             singleMedian > 0 && p99 <= 2 * singleMedian);
        goal("resident memory growth <= 2 MB per 10 000 operations", memoryMet);
        goal("descriptors back to their start value", descriptorsMet);
        std::fflush(stdout);
        return sound ? 0 : 1;
    }

    Options options_;
    Nanos hangLimit_;
    Nanos runStart_ = 0;
    std::unique_ptr<test::SimulatorProcess> simulator_;
    std::unique_ptr<Agent> agent_;
    // One entry per agent process; the back is the agent running now.
    std::vector<AgentLife> lives_;
    std::vector<std::string> certificates_;
    std::unique_ptr<Applications> apps_;
    // The long-running applications that are paused for sampling and stopped at the end.
    std::vector<Application*> main_;
    std::vector<Application*> calibration_;
    // One window per injected fault, in order; Report's per-fault table and recovery figures are
    // indexed alike.
    std::vector<FaultWindow> windows_;
};

// Reads --name value pairs: unknown names are ignored, a trailing unpaired argument is dropped,
// and a bad number makes stol throw, which main reports with status 1.
int RunApplicationFromArguments(int argc, char** argv) {
    ApplicationOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i], value = argv[i + 1];
        if (arg == "--application")
            options.client = value;
        else if (arg == "--certificates")
            options.certificates = value;
        else if (arg == "--log")
            options.log = value;
        else if (arg == "--operations")
            options.operations = std::stol(value);
        else if (arg == "--seed")
            options.seed = std::stol(value);
    }
    return RunApplication(options);
}

}  // namespace

int main(int argc, char** argv) {
    // With SIGPIPE ignored, a write to a child that has exited fails with an error instead of
    // ending this process with the signal.
    signal(SIGPIPE, SIG_IGN);
    // Application children are recognised before option parsing, so their arguments never reach
    // ParseOptions.
    if (argc > 1 && std::string(argv[1]) == "--application") {
        try {
            return RunApplicationFromArguments(argc, argv);
        } catch (const std::exception& e) {
            std::cerr << "bench_soak application: " << e.what() << std::endl;
            return 1;
        }
    }
    Options options;
    try {
        options = ParseOptions(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "bench_soak: " << e.what() << "\n" << kUsage;
        return 2;
    }
    if (options.help) {
        std::cout << kUsage;
        return 0;
    }
    // Held in scope until the run returns, around every process it starts.
    const test::PrivateEnvironment environment("zsoak");
    try {
        return Run(options).Go();
    } catch (const std::exception& e) {
        std::cerr << "bench_soak: " << e.what() << std::endl;
        return 1;
    }
}
