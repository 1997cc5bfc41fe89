// What the session does when the service stops accepting its token, which HTTP status an
// error carries, and how a transfer in progress is cancelled.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <memory>
#include <thread>

#include "ApiTestSupport.h"
#include "InMemoryCredentialStore.h"
#include "StubServer.h"
#include "agent/api/HttpClient.h"
#include "agent/api/ZentrikaApiSessionService.h"
#include "tests/support/SilentPort.h"

namespace zentrika::agent::test {
namespace {

using namespace std::chrono_literals;
using zentrika::test::SilentPort;
using Reply = StubServer::Reply;

// Every test gets a fresh stub server, an in-memory credential store that the session service also
// holds, and a count of session-ended calls. Members are built in declaration order, so stub and
// store exist before service receives stub.BaseUrl() and store.
class RenewalTest : public ::testing::Test {
protected:
    RenewalTest()
        : store(std::make_shared<InMemoryCredentialStore>()), service(stub.BaseUrl(), store) {
        // Tests expect this count to stay 0 when renewal works and to reach exactly 1 when the
        // session is dropped.
        service.SetSessionEndedHandler([this] { ++sessionEnded; });
        // These replies stay in place for every later request. A test can still put a one-off
        // answer ahead of the companies reply with OnNext.
        stub.On("GET", "/v1/auth/keys", {200, kUserKeysJson});
        stub.On("GET", "/v1/companies", {200, R"([{"Id":"c1","Name":"Acme"}])"});
    }

    StubServer stub;
    std::shared_ptr<InMemoryCredentialStore> store;
    ZentrikaApiSessionService service;
    std::atomic<int> sessionEnded{0};
};

// Traced: the companies call with acc-revoked gets 401. The remembered ref-1 is posted to refresh,
// which answers acc-2/ref-2. The companies call is sent again with acc-2, and the fixture's 200
// reply supplies c1.
TEST_F(RenewalTest, ATokenRejectedWithARememberedSessionIsRenewedOnceAndTheRequestRepeated) {
    store->Put("ref-1");
    service.SetCurrentToken(MakeToken("acc-revoked", 1h));
    // Keys are present going in, so a renewal that works must leave them alone. The next test
    // checks that a failed one clears them.
    service.SetCurrentUserKeys(std::make_shared<UserKeys>());
    // Only the first companies request is rejected. The repeated one falls through to the
    // fixture's 200 reply, which is how the test can see a single retry succeed.
    stub.OnNext("GET", "/v1/companies", {401, R"({"Message":"token desconocido"})"});
    stub.On("POST", "/v1/auth/refresh", {200, TokenJson("acc-2", "ref-2")});

    const auto companies = service.GetCompanies();
    ASSERT_EQ(companies.size(), 1u);
    EXPECT_EQ(companies[0].Id, "c1");
    const auto sent = stub.RequestsTo("/v1/companies");
    // Exactly two requests: the rejected one and one repeat. A second rejection would not lead to
    // a third attempt.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].authorization, "Bearer acc-revoked");
    EXPECT_EQ(sent[1].authorization, "Bearer acc-2");
    EXPECT_EQ(stub.RequestsTo("/v1/auth/refresh").size(), 1u);
    // The rotated refresh token replaces the remembered one.
    EXPECT_EQ(store->Stored(), std::optional<std::string>("ref-2"));
    EXPECT_EQ(sessionEnded, 0);
}

// Two ways renewal can be impossible. With nothing remembered, refresh is never posted, so its
// reply is never used. With a remembered token, the refresh itself is refused with 401. Both end
// with no token, no keys and one session-ended call.
TEST_F(RenewalTest, ARejectionThatCannotBeRenewedSignsOutAndIsReportedOnce) {
    const struct {
        const char* what;
        std::optional<std::string> remembered;
        Reply refresh;
        std::size_t refreshes;
    } cases[] = {
        {"nothing remembered", std::nullopt, {200, TokenJson("unused", "")}, 0},
        {"renewal refused", "ref-old", {401, R"({"Message":"caducado"})"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case builds its own stub, store and session, so request counts and remembered
        // tokens cannot carry over. The fixture's members are not used here.
        StubServer stub2;
        auto store2 = std::make_shared<InMemoryCredentialStore>();
        if (c.remembered) store2->Put(*c.remembered);
        ZentrikaApiSessionService session(stub2.BaseUrl(), store2);
        std::atomic<int> ended{0};
        session.SetSessionEndedHandler([&] { ++ended; });
        session.SetCurrentToken(MakeToken("acc-revoked", 1h));
        session.SetCurrentUserKeys(std::make_shared<UserKeys>());
        stub2.On("GET", "/v1/companies", {401, R"({"Message":"no"})"});
        stub2.On("POST", "/v1/auth/refresh", c.refresh);

        // The reported message comes from the companies 401 body, not from the refresh reply.
        const Failure failure = FailureOf([&] { (void)session.GetCompanies(); });
        ExpectFailure(failure, ErrorKind::InvalidState,
                      R"(No se pudieron obtener las compañías. {"Message":"no"})");
        EXPECT_FALSE(session.CurrentToken());
        EXPECT_FALSE(session.CurrentUserKeys());
        EXPECT_EQ(ended, 1);
        // The companies request is never repeated when renewal fails.
        EXPECT_EQ(stub2.RequestsTo("/v1/companies").size(), 1u);
        EXPECT_EQ(stub2.RequestsTo("/v1/auth/refresh").size(), c.refreshes);
    }
}

// Each status maps to a ServiceFault: 500 and 503 both give ServiceFailure, and 400 gives
// Rejected. The plain-text body is added after the message prefix. The same route is scripted
// again for each case.
TEST_F(RenewalTest, ErrorsCarryTheServiceStatus) {
    const struct {
        int status;
        ServiceFault fault;
    } cases[] = {
        {401, ServiceFault::Unauthenticated}, {403, ServiceFault::Forbidden},
        {404, ServiceFault::NotFound},        {503, ServiceFault::ServiceFailure},
        {500, ServiceFault::ServiceFailure},  {400, ServiceFault::Rejected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        stub.On("POST", "/v1/auth/token", {c.status, "motivo", "text/plain"});
        try {
            service.Login("ana", "pw", false);
            ADD_FAILURE() << "sign-in succeeded";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::InvalidState);
            EXPECT_EQ(e.message(), "No se pudo iniciar sesión: motivo");
            EXPECT_EQ(e.httpStatus(), c.status);
            EXPECT_EQ(ServiceFaultName(e.serviceFault()), ServiceFaultName(c.fault));
        }
    }
    // A failure without an answer carries no status.
    ZentrikaApiSessionService unreachable("http://127.0.0.1:1", store);
    try {
        unreachable.Login("ana", "pw", false);
        ADD_FAILURE() << "sign-in succeeded";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::HttpTransport);
        EXPECT_EQ(e.serviceFault(), ServiceFault::None);
    }
}

// The silent port accepts the connection and never answers, so only the stop token can end the
// transfer. The thread records when it finished through the promise.
TEST(HttpClientCancellationTest, ACancelledTransferStopsAtOnce) {
    SilentPort silent;
    std::stop_source source;
    HttpClientOptions options;
    // The token is carried in the options, so every client built from them shares one stop source,
    // including `late` below.
    options.stop = source.get_token();
    std::promise<std::chrono::steady_clock::time_point> ended;
    std::thread transfer([&] {
        HttpClient client(options);
        try {
            client.Get(silent.BaseUrl() + "/slow");
            ADD_FAILURE() << "the transfer completed";
        } catch (const Error& e) {
            EXPECT_EQ(ErrorKindName(e.kind()), ErrorKindName(ErrorKind::Cancelled));
        }
        ended.set_value(std::chrono::steady_clock::now());
    });
    // The stop is requested only once the client has connected, so it cancels a transfer that is
    // already waiting rather than one not yet started.
    ASSERT_TRUE(silent.WaitForClient());
    const auto cancelled = std::chrono::steady_clock::now();
    source.request_stop();
    // Blocks until the thread has recorded its end time, then joins it.
    const auto stopped = ended.get_future().get();
    transfer.join();
    // The Cancelled kind above shows the transfer did not run to a time-out; this only
    // guards against a hang, far below the 100 s request time-out.
    EXPECT_LT(stopped - cancelled, 20s);

    // Once cancelled, nothing more is sent.
    StubServer stub;
    // Built from options whose token is already stopped, so Get throws before anything is sent.
    // The empty request log proves it.
    HttpClient late(options);
    EXPECT_THROW(late.Get(stub.BaseUrl() + "/v1/companies"), Error);
    EXPECT_TRUE(stub.Requests().empty());
}

// Close ends a Login that is blocked on the silent port as Cancelled. Later Logins are refused the
// same way.
TEST(HttpClientCancellationTest, ClosingTheSessionServiceEndsItsRequestsAndRefusesNewOnes) {
    SilentPort silent;
    auto store = std::make_shared<InMemoryCredentialStore>();
    ZentrikaApiSessionService service(silent.BaseUrl(), store);
    // std::launch::async runs Login on its own thread, so it blocks there while this thread calls
    // Close.
    std::future<Failure> login = std::async(std::launch::async, [&] {
        return FailureOf([&] { (void)service.Login("ana", "pw", false); });
    });
    ASSERT_TRUE(silent.WaitForClient());
    const auto started = std::chrono::steady_clock::now();
    service.Close();
    const Failure failure = login.get();
    // A hang guard only, far below the 100 s request time-out; the kind is the proof.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(ErrorKindName(failure.kind), ErrorKindName(ErrorKind::Cancelled));

    // Once closed, nothing more is sent.
    StubServer stub;
    // The service now points at a stub that would answer, so any refusal can only come from the
    // closed state.
    service.SetApiBaseUrl(stub.BaseUrl());
    EXPECT_EQ(ErrorKindName(FailureOf([&] { (void)service.Login("ana", "pw", false); }).kind),
              ErrorKindName(ErrorKind::Cancelled));
    EXPECT_TRUE(stub.Requests().empty());
}

}  // namespace
}  // namespace zentrika::agent::test
