#pragma once

// One agent per user. The first launch takes an exclusive lock on a file in the user's runtime
// folder before anything else and listens on a local socket beside it; a later launch (of the
// same user: the runtime folder is private, and both ends check the peer's uid) asks that agent
// to restore, show and raise its own window, and exits 0 without creating a window, an icon, a
// service or a server. The agent raises itself: a raise from outside leaves Qt's own idea of a
// hidden window wrong. Two launches at the same instant can never both become agents.

#include <QObject>
#include <QPointer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

class QLocalServer;
class QWidget;

namespace zentrika::ui {

struct SingleAgentOptions {
    // Where the lock and the socket live; empty: the user's runtime folder.
    std::filesystem::path runtimeFolder;
    // How long a second launch keeps trying to reach an agent that holds the lock but does
    // not answer yet (it may be starting).
    std::chrono::milliseconds forwardWait{std::chrono::seconds(30)};
};

// The lock of the one agent and its listening socket.
class SingleAgentLock : public QObject {
    Q_OBJECT
public:
    // The lock when this process is the first; null when another process of the user holds it.
    static std::unique_ptr<SingleAgentLock> TryAcquire(const std::filesystem::path& runtimeFolder);
    ~SingleAgentLock() override;

    // Starts answering later launches (needs a Qt event loop). Failures reach the caller.
    void Listen();
    // Sets the window a later launch restores and raises.
    void SetWindow(QWidget* window) { window_ = window; }

    // Asks the agent that holds the lock to raise its window. True once it confirmed.
    static bool AskAgentToRaise(const std::filesystem::path& runtimeFolder,
                                std::chrono::milliseconds timeout);

    static constexpr const char* kLockName = "zentrika-client.lock";
    static constexpr const char* kSocketName = "zentrika-client.sock";

Q_SIGNALS:
    // A later launch asked; emitted after the window was raised.
    void RaiseRequested();

private:
    SingleAgentLock(int lockFd, std::filesystem::path runtimeFolder);
    void OnNewConnection();
    void RaiseWindow();

    int lockFd_;
    std::filesystem::path runtimeFolder_;
    QLocalServer* server_ = nullptr;
    QPointer<QWidget> window_;
};

// The agent's entry: becomes the one agent (or forwards to it and returns 0), creates the
// application object and the main window through `createMainWindow`, raises that window when a
// later launch asks, and runs the event loop.
int RunSingleAgent(int& argc, char** argv,
                   const std::function<std::unique_ptr<QWidget>(SingleAgentLock&)>& createMainWindow,
                   SingleAgentOptions options = {});

}  // namespace zentrika::ui
