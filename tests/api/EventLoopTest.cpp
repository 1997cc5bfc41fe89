// Operations awaited from a Qt event loop (as the UI does) never block it, resume on the loop's
// thread and deliver their errors intact.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>
#include <QThread>
#include <QTimer>
#include <memory>

#include "ApiTestSupport.h"
#include "InMemoryCredentialStore.h"
#include "StubServer.h"
#include "agent/api/ZentrikaApiSessionService.h"

namespace zentrika::agent::test {
namespace {

using namespace std::chrono_literals;

// The coroutine fills this in, and the test checks it after the loop ends. error stays empty if
// the bad request does not throw.
struct Outcome {
    std::size_t companies = 0;
    int ticksWhenAnswered = -1;
    bool resumedOnLoopThread = false;
    std::string error;
    ErrorKind errorKind = ErrorKind::InvalidState;
};

// ticks is a reference, so its value is read when the companies arrive, not when the coroutine
// starts. Quitting the application at the end is what makes exec return 0.
QCoro::Task<> SignInAndQuery(ZentrikaApiSessionService& service, const int& ticks,
                             Outcome& outcome) {
    const TokenResponse token = co_await service.LoginAsync("ana", "pw", false);
    (void)token;
    const auto companies = co_await service.GetCompaniesAsync();
    outcome.companies = companies.size();
    outcome.ticksWhenAnswered = ticks;
    outcome.resumedOnLoopThread =
        QThread::currentThread() == QCoreApplication::instance()->thread();
    try {
        // The stub answers this path with status 500 and body sin claves. The expected message is
        // the service's own text followed by that body.
        co_await service.GetCompanyKeysAsync("broken");
    } catch (const Error& e) {
        outcome.error = e.message();
        outcome.errorKind = e.kind();
    }
    QCoreApplication::quit();
}

TEST(EventLoopTest, AwaitingASlowAnswerKeepsTheLoopRunning) {
    StubServer stub;
    // Two answers are delayed by 300 ms each, the token and the company list, so the loop has time
    // to tick while they are awaited.
    stub.On("POST", "/v1/auth/token", {200, TokenJson("acc", ""), "application/json", 300ms});
    stub.On("GET", "/v1/auth/keys", {200, kUserKeysJson});
    stub.On("GET", "/v1/companies",
            {200, R"([{"Id":"c1"},{"Id":"c2"}])", "application/json", 300ms});
    stub.On("GET", "/v1/auth/company-keys/broken", {500, "sin claves"});
    ZentrikaApiSessionService service(stub.BaseUrl(), std::make_shared<InMemoryCredentialStore>());

    // QCoreApplication keeps argc and argv by reference, so they must outlive app.
    int argc = 1;
    char name[] = "api_session_tests";
    char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
    timer.start(20);
    // If the coroutine never quits, the watchdog ends the loop after 10 seconds with code 1, which
    // fails the ASSERT below.
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    watchdog.start(10000);

    Outcome outcome;
    // A zero-delay timer starts the coroutine only once exec is running the loop.
    QTimer::singleShot(0, [&] { SignInAndQuery(service, ticks, outcome); });
    ASSERT_EQ(app.exec(), 0) << "the operations did not finish";

    EXPECT_EQ(outcome.companies, 2u);
    // About 600 ms of answers: a blocked loop would not have ticked in between.
    EXPECT_GE(outcome.ticksWhenAnswered, 5);
    EXPECT_TRUE(outcome.resumedOnLoopThread);
    EXPECT_EQ(ErrorKindName(outcome.errorKind), ErrorKindName(ErrorKind::InvalidState));
    EXPECT_EQ(outcome.error, "No se pudieron obtener las claves de la compañía. sin claves");
}

}  // namespace
}  // namespace zentrika::agent::test
