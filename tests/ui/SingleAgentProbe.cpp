// A stand-in agent for the one-agent-per-user tests: runs the program's own entry code with a
// plain window (or, with --hidden, only a tray icon, as an agent minimised to the tray). It
// prints "AGENT <pid>" once it is the agent and "RAISED visible=<0|1> tray=<0|1>" each time a
// later launch raised it; it ends when its standard input closes.

#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>
#include <cstdio>
#include <cstring>
#include <memory>

#include "agent/ui/SingleAgent.h"
#include "agent/ui/SystemTrayIcon.h"

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}

int main(int argc, char** argv) {
    const bool hidden = argc > 1 && std::strcmp(argv[1], "--hidden") == 0;
    std::unique_ptr<zentrika::ui::SystemTrayIcon> tray;
    std::unique_ptr<QSocketNotifier> input;
    const int code = zentrika::ui::RunSingleAgent(argc, argv, [&](zentrika::ui::SingleAgentLock& lock) {
        auto window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("Zentrika Client"));
        window->resize(480, 300);
        if (hidden) {
            tray = std::make_unique<zentrika::ui::SystemTrayIcon>(QStringLiteral("Zentrika Client"),
                                                                  [] {}, [] {});
            tray->Show();
        } else {
            window->show();
        }
        QWidget* shown = window.get();
        QObject::connect(&lock, &zentrika::ui::SingleAgentLock::RaiseRequested, [shown, &tray] {
            std::printf("RAISED visible=%d tray=%d\n", shown->isVisible() ? 1 : 0,
                        tray && tray->IsShown() ? 1 : 0);
            std::fflush(stdout);
        });
        input = std::make_unique<QSocketNotifier>(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(input.get(), &QSocketNotifier::activated, [] {
            char buffer[64];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) QApplication::quit();
        });
        std::printf("AGENT %d\n", static_cast<int>(::getpid()));
        std::fflush(stdout);
        return window;
    });
    input.reset();
    tray.reset();
    return code;
}
