// Misbehaviour on purpose: injected faults, added latency, the controlled clock and the control
// channel that moves it, forgets tokens and tells which requests arrived.

#include <gtest/gtest.h>

#include <future>

#include "tests/simulator/SimulatorTestSupport.h"
#include "tests/support/WaitUntil.h"

namespace zentrika::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// -1 stands for no response at all, such as a dropped connection, so it never equals an HTTP
// status.
int Status(const httplib::Result& res) {
    return res ? res->status : -1;
}

struct Session {
    std::unique_ptr<httplib::Client> client;
    json token;
    httplib::Headers bearer;
};

// One client signed in as the shared test user, with the bearer header built from its access
// token.
Session SignedIn(const SimulatorProcess& sim) {
    Session s{sim.Client(), {}, {}};
    s.token = SignIn(*s.client, "ana.garcia", sim.User("ana.garcia")["Password"]);
    s.bearer = Bearer(s.token["AccessToken"]);
    return s;
}

// The key path of the first company certificate; the fault patterns below reach it through a
// wildcard segment.
std::string KeyPath(const SimulatorProcess& sim) {
    return "/v1/company-certificates/" + sim.Certificates("Company")[0]["Id"].get<std::string>() +
           "/key";
}

std::string PublicPartPath(const SimulatorProcess& sim) {
    return "/v1/company-certificates/" + sim.Certificates("Company")[0]["Id"].get<std::string>() +
           "/public-part";
}

TEST(SimulatorFaults, AnswerWithTheStatusForTheMatchingRequestsOnly) {
    auto sim = SimulatorProcess::Start();
    Session s = SignedIn(*sim);
    const std::string key = KeyPath(*sim), publicPart = PublicPartPath(*sim);
    struct Case {
        const char* fault;
        std::vector<std::pair<std::string, int>> expected;  // GET path -> status, in order
    };
    // A fault spec is a method, a path, then colon-separated settings; count limits how many
    // matching requests get the fault, and only matching requests use it up: in the first case
    // /v1/companies passes between the two 503s. The POST rule never matches a GET, and * *
    // matches every method and path.
    const Case cases[] = {
        {"GET /v1/auth/me:status=503:count=2",
         {{"/v1/auth/me", 503},
          {"/v1/companies", 200},
          {"/v1/auth/me", 503},
          {"/v1/auth/me", 200}}},
        {"GET /v1/company-certificates/*/key:status=500:count=1",
         {{publicPart, 200}, {key, 500}, {key, 200}}},
        {"POST /v1/auth/me:status=500", {{"/v1/auth/me", 200}}},
        {"* *:status=429:count=2", {{"/v1/companies", 429}, {key, 429}, {key, 200}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        // Faults are added over the control channel while the simulator runs.
        sim->AddFault(c.fault);
        for (const auto& [path, status] : c.expected) {
            SCOPED_TRACE(path);
            auto res = s.client->Get(path, s.bearer);
            ASSERT_EQ(Status(res), status);
            if (status >= 400) {
                // Faulted answers carry a JSON body with a string Message.
                EXPECT_TRUE(json::parse(res->body)["Message"].is_string());
            }
        }
        // Cleared after each case, since a rule without count, such as the POST one, would
        // otherwise stay.
        sim->ClearFaults();
    }
}

TEST(SimulatorFaults, FaultsGivenAtStartApplyFromTheFirstRequest) {
    SimulatorOptions options;
    options.faults = {"POST /v1/auth/token:status=503:count=1"};
    auto sim = SimulatorProcess::Start(options);
    auto client = sim->Client();
    const json body{{"UserNameOrEmail", "ana.garcia"},
                    {"Password", sim->User("ana.garcia")["Password"]}};
    EXPECT_EQ(Status(client->Post("/v1/auth/token", body.dump(), "application/json")), 503);
    EXPECT_EQ(Status(client->Post("/v1/auth/token", body.dump(), "application/json")), 200);
    // Every arriving request is counted, the faulted one included.
    EXPECT_EQ(sim->RequestsReceived("POST /v1/auth/token"), 2);
}

TEST(SimulatorFaults, DropClosesTheConnectionWithoutAnAnswer) {
    auto sim = SimulatorProcess::Start();
    Session s = SignedIn(*sim);
    sim->AddFault("GET /v1/auth/keys:drop:count=1");
    auto dropped = s.client->Get("/v1/auth/keys", s.bearer);
    // A dropped connection yields an empty httplib result.
    EXPECT_FALSE(dropped);
    // The next request, on a new connection, is served.
    EXPECT_EQ(Status(s.client->Get("/v1/auth/keys", s.bearer)), 200);
    EXPECT_EQ(sim->RequestsReceived("GET /v1/auth/keys"), 2);
}

TEST(SimulatorFaults, RedirectAnswersWithTheStatusAndTheAddress) {
    auto sim = SimulatorProcess::Start();
    Session s = SignedIn(*sim);
    struct Case {
        std::string fault;
        int status;
    };
    // Without status a redirect answers 307, otherwise the given code, and a delay may come with
    // it; Location must hold the address exactly, whether absolute, IPv6 or relative.
    const Case cases[] = {
        {"GET /v1/auth/me:count=1:redirect=http://127.0.0.1:9/v1/auth/me?x=1", 307},
        {"GET /v1/auth/me:status=308:count=1:redirect=https://[::1]:9/otro", 308},
        {"GET /v1/auth/me:delay=10:status=302:count=1:redirect=/relativa", 302},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        sim->AddFault(c.fault);
        auto res = s.client->Get("/v1/auth/me", s.bearer);
        ASSERT_EQ(Status(res), c.status);
        EXPECT_EQ(res->get_header_value("Location"),
                  c.fault.substr(c.fault.find(":redirect=") + 10));
        // count=1, so the next request is served normally.
        EXPECT_EQ(Status(s.client->Get("/v1/auth/me", s.bearer)), 200);
    }
}

TEST(SimulatorFaults, DelayHoldsTheAnswer) {
    auto sim = SimulatorProcess::Start();
    Session s = SignedIn(*sim);
    sim->AddFault("GET /v1/auth/me:delay=300:count=1");
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Status(s.client->Get("/v1/auth/me", s.bearer)), 200);
    // The answer was held at least the 300 ms of the delay.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);

    // A delay combined with a status answers that status once the delay is over.
    sim->AddFault("GET /v1/auth/me:delay=100:status=502:count=1");
    EXPECT_EQ(Status(s.client->Get("/v1/auth/me", s.bearer)), 502);
}

TEST(SimulatorFaults, StoppingEndsARequestHeldByADelay) {
    auto sim = SimulatorProcess::Start();
    Session s = SignedIn(*sim);
    // An hour: the test's own time-out fails it long before, should the stop wait for it.
    sim->AddFault("GET /v1/auth/keys:delay=3600000");
    auto held = std::async(std::launch::async, [&] {
        auto client = sim->Client();
        // A two-hour read time-out, so only the stop, not the client, can end this request.
        client->set_read_timeout(std::chrono::hours(2));
        return Status(client->Get("/v1/auth/keys", s.bearer));
    });
    // Stops only once the held request has reached the simulator; otherwise no request would be
    // held when the stop comes.
    ASSERT_TRUE(sim->WaitForRequests("GET /v1/auth/keys", 1));
    // Other requests are still served while one is held.
    EXPECT_EQ(Status(s.client->Get("/v1/auth/me", s.bearer)), 200);
    EXPECT_EQ(sim->Stop(), 0);
    EXPECT_EQ(held.get(), -1);  // the connection ended without an answer
}

TEST(SimulatorFaults, LatencyDelaysEveryAnswer) {
    SimulatorOptions options;
    // 250 ms on each answer; the sign-in and the request below make two, hence at least 500 ms.
    options.latency = 250ms;
    auto sim = SimulatorProcess::Start(options);
    EXPECT_EQ(sim->description()["LatencyMilliseconds"], 250);
    auto client = sim->Client();
    const auto before = std::chrono::steady_clock::now();
    SignIn(*client, "ana.garcia", sim->User("ana.garcia")["Password"]);
    // Without a bearer header the answer is 401, delayed like any other.
    EXPECT_EQ(Status(client->Get("/v1/auth/me")), 401);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 500ms);
}

TEST(SimulatorControl, ForgettingAccessTokensKeepsRefreshTokensValid) {
    auto sim = SimulatorProcess::Start();
    Session s = SignedIn(*sim);
    ASSERT_EQ(Status(s.client->Get("/v1/auth/me", s.bearer)), 200);
    // Returns how many access tokens were forgotten: one, for the single sign-in.
    EXPECT_EQ(sim->ForgetAccessTokens(), 1);
    EXPECT_EQ(Status(s.client->Get("/v1/auth/me", s.bearer)), 401);
    auto res =
        s.client->Post("/v1/auth/refresh", json{{"RefreshToken", s.token["RefreshToken"]}}.dump(),
                       "application/json");
    ASSERT_EQ(Status(res), 200);
    EXPECT_EQ(Status(s.client->Get("/v1/auth/me", Bearer(json::parse(res->body)["AccessToken"]))),
              200);
}

TEST(SimulatorControl, RestartClosesConnectionsAndKeepsTokensFaultsAndPort) {
    auto sim = SimulatorProcess::Start();
    Session s = SignedIn(*sim);
    ASSERT_EQ(Status(s.client->Get("/v1/auth/me", s.bearer)), 200);
    sim->AddFault("GET /v1/companies:status=503");
    // The connection count before the restart; clients must reconnect afterwards, so it grows.
    const long connectionsBefore = sim->Connections().connections;

    // Down for 100 ms, then listening again on the same port.
    sim->Restart(100ms);

    // Same port, with the access token and the faults kept.
    EXPECT_EQ(Status(s.client->Get("/v1/auth/me", s.bearer)), 200);
    EXPECT_EQ(Status(s.client->Get("/v1/companies", s.bearer)), 503);
    EXPECT_GT(sim->Connections().connections, connectionsBefore);
    auto res =
        s.client->Post("/v1/auth/refresh", json{{"RefreshToken", s.token["RefreshToken"]}}.dump(),
                       "application/json");
    EXPECT_EQ(Status(res), 200);
    // Again, right after the first.
    sim->Restart(0ms);
    // A restart with no down time keeps the token as well.
    EXPECT_EQ(Status(s.client->Get("/v1/auth/me", s.bearer)), 200);
    EXPECT_EQ(sim->Stop(), 0);
}

TEST(SimulatorControl, RefusesConnectionsWhileDownAndStopEndsTheRestart) {
    auto sim = SimulatorProcess::Start();
    // Restart runs on another thread because it blocks for the whole down time.
    auto restart = std::async(std::launch::async, [&] {
        try {
            sim->Restart(std::chrono::minutes(10));  // the longest it takes
            return true;
        } catch (const std::runtime_error&) {
            return false;  // refused, or the control channel closed with the simulator
        }
    });
    // Answers (401) until the listener is down, then connections are refused.
    auto probe = sim->Client();
    probe->set_connection_timeout(5s);
    bool refused = false;
    EXPECT_TRUE(WaitUntil(
        [&] {
            // A finished restart means it was refused or failed; the loop stops and the assert
            // below reports it.
            if (restart.wait_for(0s) != std::future_status::timeout) return true;  // refused
            auto res = probe->Get("/v1/auth/me");
            // A request under way when the listener closed ends without an answer; the next
            // one finds nothing listening.
            refused = !res && res.error() == httplib::Error::Connection;
            if (res) {
                EXPECT_EQ(res->status, 401);
            }
            return refused;
        },
        60s));
    ASSERT_TRUE(refused) << "the listener never went down, or the restart was refused";
    EXPECT_EQ(sim->ForgetAccessTokens(), 0) << "the control channel stays up";
    EXPECT_EQ(sim->Stop(), 0);
    EXPECT_FALSE(restart.get());
}

TEST(SimulatorControl, RefusesWhatItCannotDo) {
    auto sim = SimulatorProcess::Start();
    // ControlledClock is false by default, so AdvanceClock has no clock to move.
    EXPECT_FALSE(sim->description()["ControlledClock"].get<bool>());
    // The real clock is never moved.
    EXPECT_THROW(sim->AdvanceClock(std::chrono::seconds(1)), std::runtime_error);
    // A restart that would stay down longer than ten minutes.
    EXPECT_THROW(sim->Restart(std::chrono::hours(1)), std::runtime_error);
    // Malformed specs: missing parts, a lowercase method, a status out of range, a path without a
    // slash, a negative delay, a zero count, an unknown setting, an empty or space-containing
    // redirect, and drop combined with status or redirect, or a non-redirect status with a
    // redirect.
    for (const char* fault :
         {"", "GET", "GET /x", "get /x:drop", "GET /x:status=600", "GET /x:drop:status=500",
          "GET x:drop", "GET /x:delay=-1", "GET /x:count=0:drop", "GET /x:slow",
          "GET /x:redirect=", "GET /x:status=500:redirect=http://a/", "GET /x:drop:redirect=/y",
          "GET /x:redirect=http://a/ b"}) {
        SCOPED_TRACE(fault);
        EXPECT_THROW(sim->AddFault(fault), std::runtime_error);
    }
    EXPECT_EQ(sim->Stop(), 0);
}

TEST(SimulatorControl, TheControlledClockMovesOnlyWhenAdvanced) {
    SimulatorOptions options;
    options.controlledClock = true;
    // Tokens live 60 seconds.
    options.args = {"--token-lifetime", "60"};
    auto sim = SimulatorProcess::Start(options);
    EXPECT_TRUE(sim->description()["ControlledClock"].get<bool>());
    Session s = SignedIn(*sim);
    // Two tokens issued on the same still clock expire at the same written instant.
    json again = SignIn(*s.client, "ana.garcia", sim->User("ana.garcia")["Password"]);
    // The clock does not move between the two sign-ins, so both expiry times are equal.
    EXPECT_EQ(again["ExpiresAtUtc"], s.token["ExpiresAtUtc"]);
    sim->AdvanceClock(std::chrono::seconds(30));
    EXPECT_EQ(Status(s.client->Get("/v1/auth/me", s.bearer)), 200);
    // 30 plus 31 is 61 seconds, past the 60-second lifetime, so the token is now refused.
    sim->AdvanceClock(std::chrono::seconds(31));
    EXPECT_EQ(Status(s.client->Get("/v1/auth/me", s.bearer)), 401);
    json later = SignIn(*s.client, "ana.garcia", sim->User("ana.garcia")["Password"]);
    // A token issued after the advance expires later, compared as strings.
    EXPECT_GT(later["ExpiresAtUtc"].get<std::string>(), s.token["ExpiresAtUtc"].get<std::string>());
}

}  // namespace
}  // namespace zentrika::test
