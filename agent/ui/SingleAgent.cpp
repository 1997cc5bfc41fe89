#include "agent/ui/SingleAgent.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QWidget>
#include <cstring>
#include <iostream>
#include <thread>

#include "platform/Error.h"
#include "platform/Paths.h"

namespace zentrika::ui {

namespace {
constexpr char kRaiseRequest[] = "raise\n";
constexpr char kRaiseAnswer[] = "ok\n";

bool PeerIsThisUser(int fd) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::getuid();
}
}  // namespace

std::unique_ptr<SingleAgentLock> SingleAgentLock::TryAcquire(const std::filesystem::path& runtimeFolder) {
    const std::filesystem::path path = runtimeFolder / kLockName;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw Error::FromErrno("open " + path.string());
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) return nullptr;
        errno = error;
        throw Error::FromErrno("flock " + path.string());
    }
    return std::unique_ptr<SingleAgentLock>(new SingleAgentLock(fd, runtimeFolder));
}

SingleAgentLock::SingleAgentLock(int lockFd, std::filesystem::path runtimeFolder)
    : lockFd_(lockFd), runtimeFolder_(std::move(runtimeFolder)) {}

SingleAgentLock::~SingleAgentLock() {
    if (server_) {
        server_->close();
        delete server_;
    }
    ::close(lockFd_);  // releases the lock
}

void SingleAgentLock::Listen() {
    if (server_) return;
    const QString path = QString::fromStdString((runtimeFolder_ / kSocketName).string());
    // Whoever holds the lock owns the socket name: a file left by an ended agent is replaced.
    QLocalServer::removeServer(path);
    server_ = new QLocalServer();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path))
        throw Error::Platform("No se pudo escuchar en " + path.toStdString() + ": " +
                                  server_->errorString().toStdString(),
                              0);
    connect(server_, &QLocalServer::newConnection, this, [this] { OnNewConnection(); });
}

void SingleAgentLock::OnNewConnection() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!PeerIsThisUser(static_cast<int>(socket->socketDescriptor()))) {
            socket->abort();
            continue;
        }
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > 64) socket->abort();
                return;
            }
            const QByteArray line = socket->readLine(64);
            if (line != kRaiseRequest) {
                socket->abort();
                return;
            }
            RaiseWindow();
            socket->write(kRaiseAnswer);
            socket->flush();
            socket->disconnectFromServer();
            Q_EMIT RaiseRequested();
        });
    }
}

void SingleAgentLock::RaiseWindow() {
    if (!window_) return;
    window_->setWindowState((window_->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

bool SingleAgentLock::AskAgentToRaise(const std::filesystem::path& runtimeFolder,
                                      std::chrono::milliseconds timeout) {
    const std::string path = (runtimeFolder / kSocketName).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool confirmed = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        PeerIsThisUser(fd) &&
        ::send(fd, kRaiseRequest, sizeof kRaiseRequest - 1, MSG_NOSIGNAL) ==
            static_cast<ssize_t>(sizeof kRaiseRequest - 1)) {
        char answer[8] = {};
        size_t received = 0;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (received < sizeof kRaiseAnswer - 1) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            const ssize_t n = ::recv(fd, answer + received, sizeof answer - 1 - received, 0);
            if (n <= 0) break;
            received += static_cast<size_t>(n);
        }
        confirmed = std::strncmp(answer, kRaiseAnswer, sizeof kRaiseAnswer - 1) == 0;
    }
    ::close(fd);
    return confirmed;
}

int RunSingleAgent(int& argc, char** argv,
                   const std::function<std::unique_ptr<QWidget>(SingleAgentLock&)>& createMainWindow,
                   SingleAgentOptions options) {
    const std::filesystem::path folder =
        options.runtimeFolder.empty() ? platform::RuntimeFolder() : options.runtimeFolder;
    // Taken before anything else. While another agent holds it, ask that one to raise its
    // window; if it ended meanwhile, its lock is free and this launch becomes the agent.
    std::unique_ptr<SingleAgentLock> lock;
    const auto deadline = std::chrono::steady_clock::now() + options.forwardWait;
    while (!(lock = SingleAgentLock::TryAcquire(folder))) {
        if (SingleAgentLock::AskAgentToRaise(folder, std::chrono::seconds(5))) return 0;
        if (std::chrono::steady_clock::now() > deadline) {
            std::cerr << "Zentrika Client ya se está ejecutando, pero no responde.\n";
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    QApplication app(argc, argv);
    lock->Listen();
    std::unique_ptr<QWidget> window = createMainWindow(*lock);
    if (!window) return 0;
    lock->SetWindow(window.get());
    const int code = app.exec();
    window.reset();
    lock.reset();
    return code;
}

}  // namespace zentrika::ui
