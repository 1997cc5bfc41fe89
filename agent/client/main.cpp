// zentrika-client: the desktop agent. One agent per user: a second launch raises the running
// agent's window and exits 0. The program builds the run's session from the settings file
// (the certificate service's address), starts its pipe server and hands it to the window, whose
// closing shuts it down. SIGTERM and SIGINT
// close the window as its close button does, so the store is emptied on that path too. A
// failure while building the window, the services or the pipe server is reported on the
// standard error with exit code 1. Unless the settings file says otherwise, the installed PKCS#11
// module is listed in the user's browser databases by the helper program
// zentrika-register-browsers (never in this process: NSS would load every module the databases
// list); a database that could not take it is told on the standard error, and the agent goes
// on. A helper still running when the agent ends is ended.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "agent/app/AgentSession.h"
#include "agent/storage/ClientAppSettings.h"
#include "agent/ui/ErrorText.h"
#include "agent/ui/MainWindow.h"
#include "agent/ui/SingleAgent.h"
#include "platform/ProcessHardening.h"
#include "platform/nssdb/BrowserRegistrationProcess.h"

// libdbus (loaded by Qt's X11 integration) keeps one buffer for the life of the process; only
// the sanitizer builds read this.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

namespace {

int signalPipe[2] = {-1, -1};

void OnTerminationSignal(int signalNumber) {
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    // Only an async-signal-safe write; the event loop does the rest.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
}

bool InstallTerminationSignals() {
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        // Before anything else holds a secret: no core, no same-user ptrace, wiping heaps.
        zentrika::platform::HardenAgentProcess();
    } catch (...) {
        std::cerr << "zentrika-client: no se pudo iniciar: "
                  << zentrika::ui::ErrorText(std::current_exception()) << "\n";
        return 1;
    }
    int exitCode = 0;
    std::unique_ptr<QSocketNotifier> signalNotifier;
    // Ends the helper when main returns, if it is still running.
    std::unique_ptr<zentrika::platform::BrowserRegistration> browserRegistration;
    // Outlives the window: declared before it is made, destroyed after it is gone.
    std::unique_ptr<zentrika::agent::AgentSession> session;
    const int code = zentrika::ui::RunSingleAgent(argc, argv, [&](zentrika::ui::SingleAgentLock&)
                                                                  -> std::unique_ptr<QWidget> {
        // The window hides into the notification area; only its closing ends the program.
        QApplication::setQuitOnLastWindowClosed(false);
        std::unique_ptr<zentrika::ui::MainWindow> window;
        try {
            const auto& settings = zentrika::agent::ClientAppSettings::Current();
            zentrika::agent::AgentSessionOptions options;
            options.apiBaseUrl = settings.DefaultApiBaseUrl;
            options.http.caBundlePath = settings.ExtraTrustedCaFile;
            session = std::make_unique<zentrika::agent::AgentSession>(std::move(options));
            session->StartPipeServer();
            window = std::make_unique<zentrika::ui::MainWindow>(*session, settings.CompanyId);
        } catch (...) {
            std::cerr << "zentrika-client: no se pudo iniciar: "
                      << zentrika::ui::ErrorText(std::current_exception()) << "\n";
            exitCode = 1;
            return nullptr;
        }
        QObject::connect(window.get(), &zentrika::ui::MainWindow::closedDown, qApp, &QApplication::quit,
                         Qt::QueuedConnection);
        if (zentrika::agent::ClientAppSettings::Current().RegisterInBrowsers) {
            // The helper tells what needs telling on the standard error itself.
            try {
                browserRegistration = zentrika::platform::RegisterInstalledModule(
                    "zentrika-client", [](const std::vector<std::string>&) {});
            } catch (const std::exception& e) {
                std::cerr << "zentrika-client: " << e.what() << "\n";
            }
        }
        if (InstallTerminationSignals()) {
            signalNotifier = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
            QPointer<zentrika::ui::MainWindow> target(window.get());
            QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, [target] {
                unsigned char drained[16];
                while (::read(signalPipe[0], drained, sizeof drained) > 0) {
                }
                if (target) target->close();  // the close button's path
            });
        }
        window->resize(zentrika::ui::MainWindow::kWidth, zentrika::ui::MainWindow::kHeight);
        window->show();
        std::printf("zentrika-client %d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        return window;
    });
    browserRegistration.reset();
    signalNotifier.reset();
    session.reset();
    return exitCode != 0 ? exitCode : code;
}
