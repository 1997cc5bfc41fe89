#pragma once

// One agent per user. The first launch takes an exclusive lock on a file in the user's runtime
// folder before anything else and listens on a local socket beside it; a later launch (of the
// same user: the runtime folder is private, and both ends check the peer's uid) asks that agent
// to restore, show and raise its own window, and exits 0 without creating a window, an icon, a
// service or a server. The agent raises itself: a raise from outside leaves Qt's own idea of a
// hidden window wrong. Two launches at the same instant can never both become agents.
//
// The lock alone does not decide who owns the socket: a lock file removed and created again
// while an agent runs would let a later launch take the new one. So the socket is tried before
// it is replaced: one that accepts a connection belongs to a live agent, which is asked to
// raise itself like any other; only one that refuses (left by an ended agent) is removed.
// Anything at either path that is not what the agent puts there (a folder, a link, a FIFO) ends
// the start with the start-up failure message and exit code 1.
//
// The activation socket cannot be jammed: it serves a bounded number of connections at once
// (a new one pushes out the oldest), closes a connection that has not sent its request within
// a short time, and keeps listening when the process runs out of descriptors.

#include <sys/types.h>

#include <QObject>
#include <QPointer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <string>

class QSocketNotifier;
class QTimer;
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
    // Throws when the lock path is not a regular file (a folder, a link, a FIFO).
    static std::unique_ptr<SingleAgentLock> TryAcquire(const std::filesystem::path& runtimeFolder);
    ~SingleAgentLock() override;

    // True when something accepts connections on the socket path: a live agent whose lock file
    // was replaced. Throws when the path holds anything but a socket.
    bool SocketAnswers() const;
    // Starts answering later launches (needs a Qt event loop). Failures reach the caller.
    void Listen();
    // Sets the window a later launch restores and raises.
    void SetWindow(QWidget* window) { window_ = window; }

    // Asks the agent that holds the lock to raise its window. True once it confirmed.
    static bool AskAgentToRaise(const std::filesystem::path& runtimeFolder,
                                std::chrono::milliseconds timeout);

    static constexpr const char* kLockName = "zentrika-client.lock";
    static constexpr const char* kSocketName = "zentrika-client.sock";
    // Connections served at once; a new one beyond them closes the oldest.
    static constexpr std::size_t kMaxConnections = 32;
    // How long a connection may take to send its request.
    static constexpr std::chrono::milliseconds kRequestWait{1500};

Q_SIGNALS:
    // A later launch asked; emitted after the window was raised.
    void RaiseRequested();

private:
    struct Connection;
    SingleAgentLock(int lockFd, std::filesystem::path runtimeFolder);
    void AcceptPending();
    void ServeReady();
    void PauseAccepting();
    void ReadRequest(Connection* connection);
    void Close(Connection* connection);
    void CloseIdle();
    void RaiseWindow();

    int lockFd_;
    std::filesystem::path runtimeFolder_;
    int listenFd_ = -1;
    dev_t socketDevice_ = 0;  // of the socket file this agent bound
    ino_t socketInode_ = 0;
    QSocketNotifier* listening_ = nullptr;
    int epollFd_ = -1;                  // watches every connection
    QSocketNotifier* ready_ = nullptr;  // on epollFd_
    QTimer* idleTimer_ = nullptr;
    std::list<std::unique_ptr<Connection>> connections_;  // oldest first
    QPointer<QWidget> window_;
};

// The agent's entry: becomes the one agent (or forwards to it and returns 0), creates the
// application object and the main window through `createMainWindow`, raises that window when a
// later launch asks, and runs the event loop. A lock or socket that cannot be taken is
// reported on the standard error as "zentrika-client: no se pudo iniciar: <reason>" and
// returns 1.
int RunSingleAgent(int& argc, char** argv,
                   const std::function<std::unique_ptr<QWidget>(SingleAgentLock&)>& createMainWindow,
                   SingleAgentOptions options = {});

}  // namespace zentrika::ui
