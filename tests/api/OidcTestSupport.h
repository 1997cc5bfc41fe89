#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "agent/api/BrowserResultPage.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WaitUntil.h"

namespace zentrika::agent::test {

inline constexpr const char* kPageCompleted =
    "Inicio de sesión completado. Puede cerrar esta ventana.";
inline constexpr const char* kPageFailed =
    "No se pudo completar el inicio de sesión. Puede cerrar esta ventana.";

// The bytes the browser receives for `message`.
inline std::string ExpectedPage(const std::string& message) {
    return "\xEF\xBB\xBF<html><body><h3>" + HtmlEncode(message) + "</h3></body></html>";
}

// Whether a listener could take `port` on `address` now (SO_REUSEADDR only, as the redirect
// listener does). When `keep` is given, the socket stays open and listening there.
inline bool CanListen(const std::string& address, int port, int* keep = nullptr) {
    const bool v6 = address.find(':') != std::string::npos;
    const int sock = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int rc = -1;
    if (v6) {
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        addr.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &addr.sin6_addr);
        rc = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
        rc = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    }
    const bool ok = rc == 0 && ::listen(sock, 4) == 0;
    if (ok && keep != nullptr) {
        *keep = sock;
    } else {
        ::close(sock);
    }
    return ok;
}

inline bool HasIpv6Loopback() {
    const int sock = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) return false;
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(sock);
    return ok;
}

// The redirect listener's port is written into the redirect address before anything listens,
// so it cannot be left to the system: a random port below the system's ephemeral range (where
// the other tests' port-0 listeners and outgoing connections live), free on both loopback
// addresses.
inline int PickCallbackPort() {
    std::random_device seed;
    std::mt19937 random(seed());
    std::uniform_int_distribution<int> ports(20000, 32000);
    for (int attempt = 0; attempt < 200; ++attempt) {
        const int port = ports(random);
        if (CanListen("127.0.0.1", port) && (!HasIpv6Loopback() || CanListen("::1", port))) {
            return port;
        }
    }
    throw std::runtime_error("no free loopback port found");
}

inline bool PortIsFree(int port) {
    return CanListen("127.0.0.1", port) && (!HasIpv6Loopback() || CanListen("::1", port));
}

// Waits until something accepts connections on 127.0.0.1:`port`.
inline bool WaitUntilListening(int port, std::chrono::milliseconds limit) {
    return zentrika::test::WaitUntil(
        [port] {
            const int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const bool connected =
                ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
            ::close(sock);
            return connected;
        },
        limit);
}

inline std::optional<std::string> ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifdef ZENTRIKA_TEST_BROWSER_PATH
// The test browser of this process: xdg-open starts it through $BROWSER. What it saw is read
// back from files under a fresh folder.
class TestBrowser {
public:
    explicit TestBrowser(const std::string& mode = "follow")
        : prefix_(zentrika::test::MakeTempFolder("browser") / "browser") {
        // Keep xdg-open in its generic mode, where it honours $BROWSER.
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP",
                                 "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID",
                                 "XDG_SESSION_DESKTOP", "MATE_DESKTOP_SESSION_ID"}) {
            ::unsetenv(name);
        }
        ::setenv("BROWSER", ZENTRIKA_TEST_BROWSER_PATH, 1);
        ::setenv("ZENTRIKA_TEST_BROWSER_OUT", prefix_.c_str(), 1);
        ::setenv("ZENTRIKA_TEST_BROWSER_MODE", mode.c_str(), 1);
    }

    // The address the browser was asked to open.
    std::optional<std::string> OpenedAddress() const { return ReadFile(prefix_.string() + ".url"); }

    // The listener's answer: "<status> <content type>" and the body, once the browser has it.
    struct Page {
        std::string status;
        std::string body;
    };
    std::optional<Page> WaitForPage(
        std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
        std::optional<std::string> status;
        if (!zentrika::test::WaitUntil(
                [&] { return (status = ReadFile(prefix_.string() + ".status")).has_value(); }, limit)) {
            return std::nullopt;
        }
        return Page{*status, ReadFile(prefix_.string() + ".page").value_or("")};
    }

    // The status the listener gave to a request for another path, in mode other-path.
    std::optional<std::string> OtherPathStatus() const {
        return ReadFile(prefix_.string() + ".other");
    }

private:
    std::filesystem::path prefix_;
};
#endif

}  // namespace zentrika::agent::test
