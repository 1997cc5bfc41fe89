// The loopback listener that receives the browser's redirect: one callback, 404 for anything
// else, a bounded wait, a clean failure on a busy port, and a port that is free once stopped.

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/api/OidcTestSupport.h"
#include "agent/api/BrowserResultPage.h"
#include "agent/api/LoopbackRedirectListener.h"
#include "platform/Error.h"
#include "tests/support/WaitUntil.h"

namespace zentrika::agent::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives the redirect listener with plain HTTP GETs through Fetch and checks which requests it
// takes, what it answers and whether the port is released afterwards. Fetch returns an Answer
// whose status stays 0 when no HTTP response came back at all, which tells a closed port apart
// from a live listener answering 404. A request the listener takes blocks until the test writes a
// page to the handed-over Response, so such requests run on a second thread through std::async
// while this thread calls WaitForRedirect. The tests keep the order Start, WaitForRedirect,
// WriteBrowserResult, Stop, PortIsFree.
struct Answer {
    int status = 0;  // 0: no answer at all
    std::string contentType;
    std::string body;
};

Answer Fetch(const std::string& host, int port, const std::string& target) {
    httplib::Client client(host, port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    client.set_url_encode(false);  // sent exactly as written, as a browser does
    auto result = client.Get(target);
    // A missing result means the connection failed or timed out; the empty Answer keeps status at
    // 0.
    if (!result) return {};
    return {result->status, result->get_header_value("Content-Type"), result->body};
}

// Members initialise in declaration order, so port is picked before the listener is built on it;
// each test gets its own port and a listener for the path "/callback/".
class LoopbackRedirectListenerTest : public ::testing::Test {
protected:
    int port = PickCallbackPort();
    LoopbackRedirectListener listener{port, "/callback/"};
};

TEST_F(LoopbackRedirectListenerTest, ServesExactlyOneCallbackAndAnswersTheRestWith404) {
    listener.Start();
    // Only the exact path is taken: another path, the path without its trailing slash and a path
    // below it all get 404, whichever loopback host name is used.
    EXPECT_EQ(Fetch("127.0.0.1", port, "/other/?code=x").status, 404);
    EXPECT_EQ(Fetch("localhost", port, "/callback?code=x").status, 404);
    EXPECT_EQ(Fetch("127.0.0.1", port, "/callback/x?code=x").status, 404);

    auto browser = std::async(std::launch::async, [this] {
        return Fetch("localhost", port, "/callback/?code=a%20b+c%26&state=S%C3%B3&error=");
    });
    const auto redirect = listener.WaitForRedirect(Clock::now() + 10s);
    ASSERT_TRUE(redirect);
    // Query values are decoded: %20 and + both give a space and %26 gives &, so "a%20b+c%26"
    // becomes "a b c&".
    EXPECT_EQ(redirect->Code, "a b c&");
    EXPECT_EQ(redirect->State, "S\xC3\xB3");
    // A parameter sent with no value is present and empty, unlike an absent one, which gives no
    // value at all.
    EXPECT_EQ(redirect->Error, "");  // present, empty
    // Writing the page is what completes the pending browser request; its bytes match what
    // ExpectedPage builds for kPageFailed.
    WriteBrowserResult(redirect->Response, kPageFailed);
    const Answer page = browser.get();
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.contentType, "text/html");
    EXPECT_EQ(page.body,
              "\xEF\xBB\xBF<html><body><h3>No se pudo completar el inicio de sesi&#243;n. Puede "
              "cerrar esta ventana.</h3></body></html>");

    // Only one callback is served.
    EXPECT_EQ(Fetch("127.0.0.1", port, "/callback/?code=again").status, 404);
    listener.Stop();
    // Once stopped nothing accepts connections, so Fetch gets no response and status stays 0
    // rather than 404.
    EXPECT_EQ(Fetch("127.0.0.1", port, "/callback/?code=late").status, 0);
    EXPECT_TRUE(PortIsFree(port));
}

TEST_F(LoopbackRedirectListenerTest, MissingValuesAreAbsentAndARepeatedValueGivesTheFirst) {
    listener.Start();
    auto browser = std::async(std::launch::async, [this] {
        return Fetch("127.0.0.1", port, "/callback/?code=1&code=2");
    });
    const auto redirect = listener.WaitForRedirect(Clock::now() + 10s);
    ASSERT_TRUE(redirect);
    // Of two values for the same name the first wins; names never sent give empty optionals.
    EXPECT_EQ(redirect->Code, "1");
    EXPECT_FALSE(redirect->State.has_value());
    EXPECT_FALSE(redirect->Error.has_value());
    WriteBrowserResult(redirect->Response, kPageCompleted);
    EXPECT_EQ(browser.get().body, ExpectedPage(kPageCompleted));
}

TEST_F(LoopbackRedirectListenerTest, AnswersOnTheIpv6LoopbackToo) {
    if (!HasIpv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this machine";
    listener.Start();
    auto browser =
        std::async(std::launch::async, [this] { return Fetch("::1", port, "/callback/?code=6"); });
    const auto redirect = listener.WaitForRedirect(Clock::now() + 10s);
    ASSERT_TRUE(redirect);
    EXPECT_EQ(redirect->Code, "6");
    WriteBrowserResult(redirect->Response, kPageCompleted);
    EXPECT_EQ(browser.get().status, 200);
}

TEST_F(LoopbackRedirectListenerTest, WaitEndsAtTheDeadlineAndLaterRequestsFindNoOne) {
    listener.Start();
    const auto started = Clock::now();
    EXPECT_FALSE(listener.WaitForRedirect(started + 300ms));
    // The wait must not return before its deadline.
    EXPECT_GE(Clock::now() - started, 300ms);
    // The wait is over: a late redirect is not taken.
    EXPECT_EQ(Fetch("127.0.0.1", port, "/callback/?code=late").status, 404);
    listener.Stop();
    EXPECT_TRUE(PortIsFree(port));
}

TEST_F(LoopbackRedirectListenerTest, AbandonedWaitRethrowsTheReason) {
    listener.Start();
    // The handle is taken before the wait so another thread can end it by passing an exception.
    auto abandon = listener.AbandonHandle();
    // Abandoned once this thread really waits.
    std::thread other([&, waiter = ::gettid()] {
        EXPECT_TRUE(zentrika::test::WaitUntil([&] { return zentrika::test::ThreadSleeps(waiter); }, 30s));
        abandon(std::make_exception_ptr(Error::Platform("no browser", 3)));
    });
    try {
        // The exception given to abandon is rethrown from WaitForRedirect; a normal return falls
        // through to ADD_FAILURE.
        listener.WaitForRedirect(Clock::now() + 10s);
        ADD_FAILURE() << "the wait was not abandoned";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Platform);
        EXPECT_EQ(e.message(), "no browser");
    }
    other.join();
    // After an abandoned wait the callback is no longer taken.
    EXPECT_EQ(Fetch("127.0.0.1", port, "/callback/?code=late").status, 404);
    // The handle outlives the listener harmlessly.
    listener.Stop();
    abandon(std::make_exception_ptr(Error::Platform("late", 1)));
}

TEST_F(LoopbackRedirectListenerTest, StopAnswersACallbackStillWaitingForItsPage) {
    listener.Start();
    auto browser = std::async(std::launch::async,
                              [this] { return Fetch("127.0.0.1", port, "/callback/?code=1"); });
    // The redirect is taken but its Response is never written, so Stop itself must answer the
    // browser, here with 500, before releasing the port.
    ASSERT_TRUE(listener.WaitForRedirect(Clock::now() + 10s));
    listener.Stop();
    EXPECT_EQ(browser.get().status, 500);
    EXPECT_TRUE(PortIsFree(port));
}

TEST_F(LoopbackRedirectListenerTest, BusyPortFailsWithAPlatformErrorAndLeavesNothingListening) {
    struct Case {
        std::string takenAddress;
        std::string expectedWhere;
    };
    std::vector<Case> cases = {{"127.0.0.1", "http://127.0.0.1:"}};
    if (HasIpv6Loopback()) cases.push_back({"::1", "http://[::1]:"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.takenAddress);
        int taken = -1;
        // taken keeps the socket open and listening, bound with SO_REUSEADDR like the listener, so
        // the listener's Start must fail on that address.
        ASSERT_TRUE(CanListen(c.takenAddress, port, &taken));
        LoopbackRedirectListener second(port, "/callback/");
        try {
            second.Start();
            ADD_FAILURE() << "a busy port was taken";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Platform);
            EXPECT_EQ(e.platformCode(), EADDRINUSE);
            EXPECT_EQ(e.message(), "No se pudo escuchar en " + c.expectedWhere +
                                       std::to_string(port) + ": el puerto " +
                                       std::to_string(port) + " ya está en uso.");
        }
        ::close(taken);
        // Whatever the failed start had bound is released again.
        EXPECT_TRUE(PortIsFree(port));
    }

    // A second redirect listener on the port of a running one fails the same way.
    listener.Start();
    LoopbackRedirectListener second(port, "/callback/");
    // The failed start of a second listener must leave the first one serving: it still answers an
    // unknown path with 404.
    EXPECT_THROW(second.Start(), Error);
    EXPECT_EQ(Fetch("127.0.0.1", port, "/other/").status, 404);  // the first one still serves
}

}  // namespace
}  // namespace zentrika::agent::test
