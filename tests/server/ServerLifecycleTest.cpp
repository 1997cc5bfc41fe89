// Start, Stop, the pipe name held by one server and the peer check of the real server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "platform/DataProtection.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "tests/server/ServerFixture.h"

namespace zentrika::test {
namespace {

const std::u16string kName = u"cert-Ñandú-1";

using ServerLifecycleTest = ServerFixture;

TEST_F(ServerLifecycleTest, StartTwiceFailsAndChangesNothing) {
    server::Server& server = StartServer();
    try {
        server.Start();
        FAIL() << "a second Start succeeded";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::InvalidState);
        EXPECT_EQ(error.message(), "El servidor ya está iniciado");
    }
    EXPECT_EQ(Exchange(1, Utf16Le(kName)).status, 0u);
    EXPECT_TRUE(Reports().empty());
}

TEST_F(ServerLifecycleTest, StopWhileWaitingEndsTheLoopWithoutAReportAndStartServesAgain) {
    server::Server& server = StartServer();
    const auto socket = platform::PipeSocketPath(pipeName_);
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(socket); }, kWaitLimit));
    server.Stop();
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(socket); }, kWaitLimit));
    EXPECT_FALSE(TestPipeClient::TryConnect(pipeName_).has_value());
    server.Stop();  // a second Stop does nothing

    server.Start();
    EXPECT_EQ(Exchange(1, Utf16Le(kName)).status, 0u);
    server.Stop();
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(socket); }, kWaitLimit));
    EXPECT_TRUE(Reports().empty());
}

TEST_F(ServerLifecycleTest, ARenewedProtectionKeyIsReportedOnceAndTheNewSecretServes) {
    // A key that is there but damaged: a server made now renews it and a new secret.
    (void)platform::ProtectData(AsBytes("made the key"));
    std::filesystem::resize_file(platform::ConfigFolder() / "zentrika" / "protection.key", 5);
    server::Server& server = StartServer();
    EXPECT_EQ(Exchange(1, Utf16Le(kName)).status, 0u);
    // Raised before the first client was accepted.
    auto reports = Reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].Context, "ServerLoop");
    EXPECT_EQ(reports[0].Message,
              "The data protection key was damaged: a new key and a new pipe secret were made");
    try {
        std::rethrow_exception(reports[0].Error);
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::Cryptographic);
    }
    // Started again: not reported again.
    server.Stop();
    server.Start();
    EXPECT_EQ(Exchange(1, Utf16Le(kName)).status, 0u);
    EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(ServerLifecycleTest, StopWhileServingBreaksTheConnectionWithoutAReport) {
    server::Server& server = StartServer();
    TestPipeClient client = Connect();
    client.ReadHello();
    server.Stop();
    EXPECT_TRUE(client.ClosedWithoutData());
    server_.reset();  // joins the worker thread
    EXPECT_TRUE(Reports().empty());
}

TEST_F(ServerLifecycleTest, DestroyingAStartedServerEndsItsThread) {
    StartServer();
    EXPECT_EQ(Exchange(1, Utf16Le(kName)).status, 0u);
    server_.reset();
    EXPECT_FALSE(TestPipeClient::TryConnect(pipeName_).has_value());
}

TEST_F(ServerLifecycleTest, ClientOfAnotherUserIsDisconnectedAfterItsNonce) {
    server::ServerOptions options = DefaultOptions();
    options.authorizedUser = platform::UserId{std::to_string(::getuid() + 1)};
    StartServer(options);
    TestPipeClient client = Connect();
    const Hello hello = client.ReadHello();
    const Bytes clientNonce(32, 9);
    const ClientKeys keys = DeriveClientKeys(ReadBootstrapSecret(), hello.nonce, clientNonce);
    client.Write(Concat({U32(32), clientNonce, U32(32), ProofFor(keys, hello.nonce),
                         SealedWire(Seal(keys, RequestPlaintext(1, Utf16Le(kName))))}));
    EXPECT_TRUE(client.ClosedWithoutData());
    EXPECT_TRUE(services_.cert.Calls().empty());
    // The loop goes on: the next client is greeted and refused the same way, silently.
    TestPipeClient next = Connect();
    next.ReadHello();
    next.Write(Concat({U32(32), clientNonce}));
    EXPECT_TRUE(next.ClosedWithoutData());
    EXPECT_TRUE(Reports().empty());
}

// A listening instance holds one caller until it is accepted; a second caller arriving
// meanwhile must fail at once rather than connect and then be reset.
TEST(PipeInstanceQueueTest, ASecondCallerWaitingToBeAcceptedIsRefused) {
    platform::PipeServerEndpoint endpoint("QueueTestPipe");
    auto instance = endpoint.CreateInstance();
    auto first = platform::ConnectPipe("QueueTestPipe");
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(platform::ConnectPipe("QueueTestPipe").has_value());
    ASSERT_TRUE(instance->WaitForClient());
    EXPECT_EQ(instance->Connection().WriteAll(Bytes{7}, 1s), platform::IoStatus::Ok);
    std::uint8_t byte[1];
    EXPECT_EQ(first->ReadExact(byte, 1s), platform::IoStatus::Ok);
}

// The listener stays open: a client that connects again the instant it has its answer always
// finds the pipe, one attempt each.
TEST_F(ServerLifecycleTest, ManyClientsBackToBackNeverFindTheGap) {
    StartServer();
    EXPECT_EQ(Exchange(1, Utf16Le(kName)).status, 0u);
    for (int i = 0; i < 200; ++i) {
        auto client = TestPipeClient::TryConnect(pipeName_);
        ASSERT_TRUE(client.has_value()) << "connection " << i << " found no pipe";
        ASSERT_EQ(client->Exchange(1, Utf16Le(kName)).status, 0u) << i;
    }
    EXPECT_TRUE(Reports().empty());
}

TEST_F(ServerLifecycleTest, SecondServerOnTheSameNameFailsToStartUntilTheNameIsFree) {
    StartServer();
    EXPECT_EQ(Exchange(1, Utf16Le(kName)).status, 0u);

    server::ServerOptions options = DefaultOptions();
    options.pipeName = pipeName_;
    TestServices otherServices;
    server::Server second(otherServices.sign, otherServices.cert, otherServices.decrypt, options);
    try {
        second.Start();
        FAIL() << "a second server started on a name that is held";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::Platform);
        EXPECT_NE(error.message().find("held by another server"), std::string::npos);
    }
    // The first server is untouched.
    EXPECT_EQ(Exchange(1, Utf16Le(kName)).status, 0u);
    EXPECT_EQ(otherServices.cert.Calls().size(), 0u);

    server_.reset();  // frees the name; the second can take it
    second.Start();
    EXPECT_EQ(Exchange(1, Utf16Le(kName)).status, 0u);
    EXPECT_EQ(otherServices.cert.Calls().size(), 1u);
}

}  // namespace
}  // namespace zentrika::test
