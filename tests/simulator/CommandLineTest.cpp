// Start-up options: loopback-only listening, bad options, IPv6 loopback, fixed ids.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "tests/simulator/SimulatorTestSupport.h"

namespace zentrika::test {
namespace {

using nlohmann::json;

TEST(SimulatorCommandLine, RefusesToListenAnywhereButOnLoopback) {
    for (const char* host : {"0.0.0.0", "::", "192.0.2.10", "10.0.0.1", "128.0.0.1",
                             "::ffff:127.0.0.1", "example.com", ""}) {
        SCOPED_TRACE(host);
        ExitResult result = RunSimulatorToExit({"--host", host, "--port", "0"});
        // Exit code 2 marks an option the simulator will not accept; a failure at run time exits
        // with 1, as the taken-port test shows.
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.errorOutput.find("loopback"), std::string::npos) << result.errorOutput;
    }
}

TEST(SimulatorCommandLine, RefusesMalformedOptions) {
    // Out-of-range and non-numeric ports, a zero or suffixed lifetime, options missing their
    // value, fault specs lacking a method or a valid status, a negative latency, a zero keep-alive
    // and an empty CA output path.
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "70000"},
        {"--port", "-1"},
        {"--port", "abc"},
        {"--token-lifetime", "0"},
        {"--refresh-lifetime", "1s"},
        {"--port"},
        {"--describe"},
        {"--host"},
        {"--fault", "GET /v1/auth/me"},
        {"--fault", "GET /v1/auth/me:status=99"},
        {"--fault", "/v1/auth/me:drop"},
        {"--fault"},
        {"--latency", "-5"},
        {"--keep-alive", "0"},
        {"--keep-alive"},
        {"--ca-out", ""},
    };
    for (const auto& args : cases) {
        // The trace names the option and its value, if it has one.
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        ExitResult result = RunSimulatorToExit(args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_NE(result.errorOutput.find("Usage"), std::string::npos);
    }
}

TEST(SimulatorCommandLine, ReportsAPortThatIsTaken) {
    int sock = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binds loopback with port 0, so the system picks a free port, read back by getsockname.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(sock, 1), 0);
    socklen_t length = sizeof address;
    getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    // The socket still listens while the simulator runs, so the simulator's bind fails; the socket
    // is closed only after the simulator has exited.
    ExitResult result = RunSimulatorToExit({"--port", port});
    close(sock);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.errorOutput.find("cannot bind"), std::string::npos) << result.errorOutput;
}

TEST(SimulatorCommandLine, ListensOnTheIpv6Loopback) {
    // Probes for a usable IPv6 loopback by binding ::1 with port 0 before starting the simulator.
    int probe = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool ipv6 =
        probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    if (probe >= 0) close(probe);
    if (!ipv6) GTEST_SKIP() << "no IPv6 loopback on this machine";

    auto sim = SimulatorProcess::Start({"--host", "::1"});
    EXPECT_EQ(sim->host(), "::1");
    // rfind with position 0 is a prefix test: the URL must start with the bracketed host.
    EXPECT_EQ(sim->BaseUrl().rfind("http://[::1]:", 0), 0u);
    EXPECT_EQ(sim->description()["BaseUrl"], sim->BaseUrl());
    auto client = sim->Client();
    json token = SignIn(*client, "ana.garcia", sim->User("ana.garcia")["Password"]);
    EXPECT_EQ(client->Get("/v1/auth/me", Bearer(token["AccessToken"]))->status, 200);
    // The provider's addresses carry the bracketed host too.
    auto config = client->Get("/v1/auth/token/external/config?companyId=" +
                              sim->description()["Companies"][0]["Id"].get<std::string>());
    EXPECT_EQ(json::parse(config->body)["Authority"].get<std::string>().rfind("http://[::1]:", 0),
              0u);
}

TEST(SimulatorCommandLine, IdsAreFixedWhileKeysAreNewOnEveryStart) {
    auto first = SimulatorProcess::Start();
    // Two simulators at once, each on its own free port.
    auto second = SimulatorProcess::Start();
    const json& a = first->description();
    const json& b = second->description();
    // Ids, aliases, user ids and master passwords must match between the two starts, while
    // thumbprints and public keys differ because keys are made anew.
    ASSERT_EQ(a["Certificates"].size(), b["Certificates"].size());
    for (std::size_t i = 0; i < a["Certificates"].size(); ++i) {
        EXPECT_EQ(a["Certificates"][i]["Id"], b["Certificates"][i]["Id"]);
        EXPECT_EQ(a["Certificates"][i]["Alias"], b["Certificates"][i]["Alias"]);
        EXPECT_NE(a["Certificates"][i]["Thumbprint"], b["Certificates"][i]["Thumbprint"]);
    }
    for (std::size_t i = 0; i < a["Users"].size(); ++i) {
        EXPECT_EQ(a["Users"][i]["UserId"], b["Users"][i]["UserId"]);
        EXPECT_EQ(a["Users"][i]["MasterPassword"], b["Users"][i]["MasterPassword"]);
        EXPECT_NE(a["Users"][i]["PublicKey"], b["Users"][i]["PublicKey"]);
    }
    EXPECT_NE(a["BaseUrl"], b["BaseUrl"]);  // two free ports
}

}  // namespace
}  // namespace zentrika::test
