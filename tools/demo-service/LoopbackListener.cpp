/*
 * Binds the HTTP server to a loopback address and lets a request handler cut off its own client.
 * The library never passes its socket to a handler, so DropConnectionOf scans every open
 * descriptor of the process. For each one, IsConnectionOf reads both socket ends through Describe
 * and picks the socket whose ports and peer address match the request.
 */
#include "tools/demo-service/LoopbackListener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <stdexcept>

namespace zentrika::demo {
namespace {

// The address and port of a socket address, as the HTTP library reports them.
bool Describe(const sockaddr_storage& address, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        if (inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text) == nullptr) return false;
        // ntohs turns the network-order port into the number the request reports; for example, the
        // bytes 0x1F 0x90 become 8080.
        port = ntohs(v4.sin_port);
    } else if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        if (inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text) == nullptr) return false;
        port = ntohs(v6.sin6_port);
    } else {
        return false;
    }
    ip = text;
    return true;
}

bool IsConnectionOf(int fd, const httplib::Request& req) {
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
        return false;
    std::string localIp, peerIp;
    int localPort = 0, peerPort = 0;
    // The local address is not compared: the local port, peer port and peer address together pick
    // out one connected socket, and listening or non-socket descriptors already fail getpeername
    // above.
    return Describe(local, localIp, localPort) && Describe(peer, peerIp, peerPort) &&
           localPort == req.local_port && peerPort == req.remote_port &&
           peerIp == req.remote_addr;
}

}  // namespace

int BindLoopback(httplib::Server& server, const std::string& address, int port) {
    // Setting this callback replaces the library's default socket options, so SO_REUSEADDR is the
    // only one applied.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (port == 0) {
        const int bound = server.bind_to_any_port(address);
        // bind_to_any_port reports the port the system picked, or a value of zero or below when
        // binding failed.
        if (bound <= 0) throw std::runtime_error("cannot bind " + address + " on any port");
        return bound;
    }
    if (!server.bind_to_port(address, port))
        throw std::runtime_error("cannot bind " + address + ":" + std::to_string(port));
    return port;
}

std::string HostAndPort(const std::string& address, int port) {
    // Any colon marks an IPv6 literal, which needs brackets: "::1" with 8080 gives "[::1]:8080".
    const bool v6 = address.find(':') != std::string::npos;
    return (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

bool DropConnectionOf(const httplib::Request& req) {
    // The library does not hand its socket to a handler: find the one whose two ends are the
    // request's. Only connected sockets of this process can match.
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return false;
    bool dropped = false;
    while (dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips names that are not whole numbers, such as "." and "..", and the descriptor the
        // directory listing itself holds.
        if (end == entry->d_name || *end != '\0' || fd == dirfd(fds)) continue;
        if (!IsConnectionOf(static_cast<int>(fd), req)) continue;
        // shutdown ends both directions but keeps the descriptor open, so its number cannot be
        // reused while the library still holds it; only the first matching descriptor is tried.
        dropped = shutdown(static_cast<int>(fd), SHUT_RDWR) == 0;
        break;
    }
    closedir(fds);
    return dropped;
}

}  // namespace zentrika::demo
