// HTTPS with a server certificate of the demo CA, written to a file a client can trust.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/simulator/SimulatorTestSupport.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::test {
namespace {

using nlohmann::json;

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SimulatorTls, ServesHttpsTrustedThroughTheWrittenCa) {
    SimulatorOptions options;
    options.tls = true;
    auto sim = SimulatorProcess::Start(options);
    const json& description = sim->description();
    EXPECT_TRUE(description["Tls"].get<bool>());
    EXPECT_EQ(description["BaseUrl"], sim->BaseUrl());
    // rfind with position 0 is a prefix test: it returns 0 only when BaseUrl starts with the HTTPS
    // loopback scheme.
    EXPECT_EQ(sim->BaseUrl().rfind("https://127.0.0.1:", 0), 0u);
    EXPECT_EQ(description["CaCertificateFile"], sim->CaFile().string());
    // The CA file on disk must match the PEM text in the description byte for byte.
    EXPECT_EQ(ReadText(sim->CaFile()), description["CaCertificatePem"]);

    // The certificate names the loopback address and "localhost".
    for (const std::string host : {"127.0.0.1", "localhost"}) {
        SCOPED_TRACE(host);
        httplib::Client client("https://" + host + ":" + std::to_string(sim->port()));
        client.set_ca_cert_path(sim->CaFile().c_str());
        // The password comes from the description rather than being fixed in the test.
        json token = SignIn(client, "ana.garcia", sim->User("ana.garcia")["Password"]);
        auto me = client.Get("/v1/auth/me", Bearer(token["AccessToken"]));
        ASSERT_TRUE(me);
        EXPECT_EQ(me->status, 200);
    }
    // The identity provider's addresses are HTTPS too.
    auto client = sim->Client();
    // The Authority in the external sign-in configuration must start with the HTTPS BaseUrl.
    auto config = client->Get("/v1/auth/token/external/config?companyId=" +
                              description["Companies"][0]["Id"].get<std::string>());
    ASSERT_TRUE(config);
    EXPECT_EQ(json::parse(config->body)["Authority"].get<std::string>().rfind(sim->BaseUrl(), 0),
              0u);
}

TEST(SimulatorTls, AClientThatDoesNotTrustTheDemoCaIsRefused) {
    SimulatorOptions options;
    options.tls = true;
    auto sim = SimulatorProcess::Start(options);
    // The system's trusted CAs only.
    httplib::Client untrusting(sim->BaseUrl());
    auto res = untrusting.Get("/v1/companies");
    EXPECT_FALSE(res);
    EXPECT_EQ(res.error(), httplib::Error::SSLServerVerification);
}

// Requests on one kept connection count once; a new connection of a client that keeps no TLS
// session is a full handshake.
TEST(SimulatorTls, CountsTheConnectionsAndHandshakesOfItsClients) {
    // Runs once over HTTP, where the handshake counts must stay zero, and once over HTTPS.
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "https" : "http");
        SimulatorOptions options;
        options.tls = tls;
        auto sim = SimulatorProcess::Start(options);
        auto kept = sim->Client();
        // Keep-alive makes the three requests share one connection. That gives one connection and,
        // over TLS, one full handshake.
        kept->set_keep_alive(true);
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(kept->Get("/v1/companies"));
        SimulatorConnections counts = sim->Connections();
        EXPECT_EQ(counts.connections, 1);
        EXPECT_EQ(counts.tlsFullHandshakes, tls ? 1 : 0);
        EXPECT_EQ(counts.tlsResumed, 0);

        // A fresh client opens a second connection. Having no session to resume, it costs a second
        // full handshake.
        ASSERT_TRUE(sim->Client()->Get("/v1/companies"));
        counts = sim->Connections();
        EXPECT_EQ(counts.connections, 2);
        EXPECT_EQ(counts.tlsFullHandshakes, tls ? 2 : 0);
        EXPECT_EQ(counts.tlsResumed, 0);
    }
}

TEST(SimulatorTls, CaOutWritesTheCaWithoutTls) {
    const auto folder = MakeTempFolder("ca");
    SimulatorOptions options;
    // --ca-out on its own writes the CA file without switching the listener to TLS.
    options.args = {"--ca-out", (folder / "ca.pem").string()};
    auto sim = SimulatorProcess::Start(options);
    EXPECT_FALSE(sim->description()["Tls"].get<bool>());
    EXPECT_EQ(sim->BaseUrl().rfind("http://", 0), 0u);
    EXPECT_EQ(ReadText(folder / "ca.pem"), sim->description()["CaCertificatePem"]);
}

}  // namespace
}  // namespace zentrika::test
