// Requests through the real server over the real socket: what each message type answers and
// what reaches the key services.

#include <gtest/gtest.h>

#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/Endian.h"
#include "tests/server/ServerFixture.h"
#include "tests/support/TestCertificates.h"

namespace zentrika::test {
namespace {

// The name the client sends, in UTF-16; the certificate service is asked for kTestKeyName instead,
// as the checks below show.
const std::u16string kName = u"cert-Ñandú-1";
// The fixed 17-byte message every error answer carries.
const Bytes kOperationFailed =
    Bytes(AsBytes("Operation failed.").begin(), AsBytes("Operation failed.").end());

// Error payload layout: a 4-byte code, a 4-byte message length of 17, then the message, 25 bytes
// in all.
Bytes ErrorPayload(std::uint32_t code) {
    return Concat({U32(code), U32(17), kOperationFailed});
}

class ServerRequestTest : public ServerFixture {
protected:
    // Each test starts its own server; services_ records the calls that server makes to the key
    // services.
    void SetUp() override { StartServer(); }
};

TEST_F(ServerRequestTest, PublicKeyRequestAnswersTheBlobOfTheLoadedCertificate) {
    // Type 1 asks for the public key of the named certificate.
    const Response response = Exchange(1, Utf16Le(kName));
    ASSERT_EQ(response.status, 0u);
    // 283 bytes: a 27-byte header and then, from offset 27 to the end, the 256-byte modulus of the
    // shared key.
    ASSERT_EQ(response.payload.size(), 283u);
    // The first four bytes, read little-endian, must equal this fixed value.
    EXPECT_EQ(LoadU32LE(response.payload.data()), 0x31415352u);
    EXPECT_EQ(Bytes(response.payload.begin() + 27, response.payload.end()),
              SharedKeyMaterial().key.PublicKey().Modulus());
    // Exactly one certificate lookup, under the fixture's key name rather than the name the client
    // sent.
    EXPECT_EQ(services_.cert.Calls(), std::vector<std::string>{kTestKeyName});
}

TEST_F(ServerRequestTest, SignHashPaddingFollowsThePssFlag) {
    struct Case {
        const char* name;
        crypto::HashAlgorithm hash;
        // nullopt means the sign payload has no flags word at all.
        std::optional<std::uint32_t> flags;
        crypto::SignaturePadding expected;
    };
    // Flag 0x2 and a missing flags word both give PKCS#1; 0x8 gives PSS with a salt as long as the
    // hash, 32 bytes for SHA-256 and 48 for SHA-384; 0x48 shows that the extra 0x40 bit leaves PSS
    // in force.
    const Case cases[] = {
        {"PKCS#1 flag", crypto::HashAlgorithm::Sha256, 0x2, crypto::SignaturePadding::Pkcs1()},
        {"no flags word", crypto::HashAlgorithm::Sha256, std::nullopt,
         crypto::SignaturePadding::Pkcs1()},
        {"PSS, SHA-256", crypto::HashAlgorithm::Sha256, 0x8, crypto::SignaturePadding::Pss(32)},
        {"PSS, SHA-384, silent", crypto::HashAlgorithm::Sha384, 0x48,
         crypto::SignaturePadding::Pss(48)},
        {"PKCS#1, SHA-1", crypto::HashAlgorithm::Sha1, 0x2, crypto::SignaturePadding::Pkcs1()},
    };
    const auto publicKey = SharedKeyMaterial().key.PublicKey();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hash is taken over the case name, so each case signs a different value and
        // Calls().back() can only match the call this case made.
        const Bytes hash = crypto::Digest(c.hash, AsBytes(c.name));
        // Type 2 is a signature over an already computed hash.
        const Response response = Exchange(2, SignPayload(hash, kName, c.flags));
        ASSERT_EQ(response.status, 0u);
        // The signature must verify under the expected padding, so a wrong padding choice fails
        // here as well as in the recorded call.
        EXPECT_TRUE(publicKey.VerifyHash(hash, response.payload, c.hash, c.expected));
        const SignCall call = services_.sign.Calls().back();
        EXPECT_EQ(call.hash, hash);
        EXPECT_EQ(call.keyName, kTestKeyName);
        EXPECT_EQ(call.padding, c.expected);
    }
}

TEST_F(ServerRequestTest, DecryptAcceptsExactlyPkcs1OrOaepSha1) {
    const auto publicKey = SharedKeyMaterial().key.PublicKey();
    const Bytes secret = {'p', 'l', 'a', 'i', 'n'};
    struct Case {
        std::uint32_t flags;
        crypto::EncryptionPadding padding;
    };
    // Flag 2 selects PKCS#1 and flag 4 selects OAEP with SHA-1; these are the only accepted
    // decrypt modes.
    for (const Case& c : {Case{2, crypto::EncryptionPadding::Pkcs1()},
                          Case{4, crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha1)}}) {
        // Real ciphertext from the shared public key, so a successful answer returns the original
        // five bytes.
        const Bytes data = publicKey.Encrypt(secret, c.padding);
        const Response response = Exchange(3, DecryptPayload(data, kName, c.flags));
        ASSERT_EQ(response.status, 0u) << c.flags;
        EXPECT_EQ(response.payload, secret);
        EXPECT_EQ(services_.decrypt.Calls().back().padding, c.padding);
    }
    // Rejected flags must not reach the decrypt service: the call count stays where it was.
    const std::size_t callsBefore = services_.decrypt.Calls().size();
    // 0x1 and 0x0 name no supported mode, 0x6 names both, 0x42 and 0x40 carry an extra bit, and
    // 0x8 is the PSS flag of signing; each is answered with code 1500.
    for (std::uint32_t flags : {0x1u, 0x0u, 0x6u, 0x42u, 0x8u, 0x40u}) {
        const Response response = Exchange(3, DecryptPayload(Bytes(256, 1), kName, flags));
        EXPECT_EQ(response.status, 0xFFFFFFFFu) << flags;
        EXPECT_EQ(response.payload, ErrorPayload(1500)) << flags;
    }
    EXPECT_EQ(services_.decrypt.Calls().size(), callsBefore);
}

TEST_F(ServerRequestTest, ErrorAnswersCarryOnlyTheCode) {
    struct Case {
        const char* name;
        std::uint32_t type;
        Bytes payload;
        std::uint32_t code;
    };
    // 32 bytes, a hash length the sign cases accept, unlike the 31 in the case below.
    const Bytes hash(32, 7);
    // 1002 answers an unknown type, 1001 a name with no loaded certificate on a public-key
    // request, and 1500 any failure while processing a known type, including a missing key on a
    // sign request.
    const Case cases[] = {
        {"unknown type 9", 9, Utf16Le(kName), 1002},
        {"unknown type 0", 0, {}, 1002},
        {"name not loaded", 1, Utf16Le(u"cert-2"), 1001},
        {"empty name", 1, {}, 1001},
        {"hash length beyond the payload", 2, Concat({U32(1000), hash}), 1500},
        {"sign payload ends in the name count", 2, Concat({U32(32), hash, Bytes{1, 0}}), 1500},
        {"sign with a key that is not loaded", 2, SignPayload(hash, u"cert-2", 2), 1500},
        {"unsupported hash length", 2, SignPayload(Bytes(31, 1), kName, 2), 1500},
        {"decrypt without flags", 3, Concat({U32(1), Bytes{1}, U32(0)}), 1500},
        {"huge declared length", 3, Concat({U32(0x80000000), Bytes{1}}), 1500},
    };
    for (const auto& c : cases) {
        // Stderr is captured around each exchange so the trace line, if any, can be inspected.
        testing::internal::CaptureStderr();
        const Response response = Exchange(c.type, c.payload);
        const std::string trace = testing::internal::GetCapturedStderr();
        EXPECT_EQ(response.status, 0xFFFFFFFFu) << c.name;
        EXPECT_EQ(response.payload, ErrorPayload(c.code)) << c.name;
        // 25 bytes: 4 for the code, 4 for the length and 17 for the message, so nothing beyond the
        // code varies between error answers.
        EXPECT_EQ(response.payload.size(), 25u) << c.name;
        // Only a failure while processing a known type leaves a trace line.
        EXPECT_EQ(trace.find("MessageProcessor error. Type=") != std::string::npos, c.code == 1500)
            << c.name << ": " << trace;
    }
}

TEST_F(ServerRequestTest, TraceLineNamesTheTypeAndTheCauseButNoData) {
    testing::internal::CaptureStderr();
    // A payload of 0xEE bytes with the rejected flags 0x42; the exact match below shows none of
    // those bytes appears in the trace.
    const Response response = Exchange(3, DecryptPayload(Bytes(256, 0xEE), kName, 0x42));
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.payload, ErrorPayload(1500));
    // The whole captured text must be exactly this one line, naming type 3 and the flags in eight
    // hex digits.
    EXPECT_EQ(trace,
              "MessageProcessor error. Type=3. NotSupported: Decrypt flags no soportados: "
              "0x00000042\n");
}

TEST_F(ServerRequestTest, NonRsaCertificateFailsToProcess) {
    // Registers an elliptic-curve certificate under the name ec, so the lookup succeeds but no RSA
    // blob can be built from it.
    services_.cert.Register("ec", MakeEcCertificate());
    testing::internal::CaptureStderr();
    const Response response = Exchange(1, Utf16Le(u"ec"));
    const std::string trace = testing::internal::GetCapturedStderr();
    EXPECT_EQ(response.payload, ErrorPayload(1500));
    EXPECT_NE(trace.find("MessageProcessor error. Type=1. NotSupported: "), std::string::npos);
}

// The request's payload length field may promise more than the plaintext holds: the bytes
// present are processed.
TEST_F(ServerRequestTest, PayloadShorterThanDeclaredIsProcessedAsPresent) {
    TestPipeClient client = Connect();
    const Hello hello = client.ReadHello();
    const Bytes clientNonce(32, 0x11);
    const ClientKeys keys = DeriveClientKeys(ReadBootstrapSecret(), hello.nonce, clientNonce);
    // The whole authenticated request in one write: nonce field, proof field, then a sealed type-1
    // request whose length field declares 4096 bytes.
    client.Write(Concat({U32(32), clientNonce, U32(32), ProofFor(keys, hello.nonce),
                         SealedWire(Seal(keys, RequestPlaintext(1, Utf16Le(kName), 4096)))}));
    const Response response = client.ReadResponse(keys);
    EXPECT_EQ(response.status, 0u);
    // The same 283-byte blob a request with an exact length gets.
    EXPECT_EQ(response.payload.size(), 283u);
}

TEST_F(ServerRequestTest, ClientNonceOfAnyLengthFrom1To64EntersTheKeys) {
    // 1 and 64 are the bounds the protocol test brackets with 0 and 65; 32 is the length used
    // elsewhere.
    for (std::size_t length : {1u, 32u, 64u}) {
        // Each length runs on a new connection, through that client's own exchange.
        const Response response = Connect().Exchange(1, Utf16Le(kName), length);
        EXPECT_EQ(response.status, 0u) << length;
    }
}

}  // namespace
// The observer hears of every request of a known type: who asked (this test process, named
// as its command line names it), for which key, and how it ended; an unknown type is not told.
class ServerReportTest : public ServerFixture {
protected:
    // The observer runs when the server calls it, so reports_ is guarded by reportsMutex_, and
    // OperationReports returns a copy taken under the same lock.
    void SetUp() override {
        server::ServerOptions options = DefaultOptions();
        options.operationObserver = [this](const server::OperationReport& report) {
            std::lock_guard lock(reportsMutex_);
            reports_.push_back(report);
        };
        StartServer(options);
    }
    std::vector<server::OperationReport> OperationReports() {
        std::lock_guard lock(reportsMutex_);
        return reports_;
    }

private:
    std::mutex reportsMutex_;
    std::vector<server::OperationReport> reports_;
};

// This test program as the server names a peer: its executable and pid.
std::string OwnProgramName() {
    // Built from /proc/self/exe and getpid(), giving a string such as /path/to/test (1234).
    return std::filesystem::read_symlink("/proc/self/exe").string() + " (" +
           std::to_string(::getpid()) + ")";
}

TEST_F(ServerReportTest, EachAnsweredRequestIsReportedWithItsProgramKeyAndOutcome) {
    using server::OperationOutcome;
    const auto publicKey = SharedKeyMaterial().key.PublicKey();
    const Bytes hash(32, 7);
    struct Case {
        const char* name;
        std::uint32_t type;
        Bytes payload;
        std::string keyName;
        OperationOutcome outcome;
    };
    const Case cases[] = {
        {"public key", 1, Utf16Le(kName), kTestKeyName, OperationOutcome::Served},
        {"public key not loaded", 1, Utf16Le(u"cert-2"), "cert-2", OperationOutcome::Refused},
        {"signature", 2, SignPayload(hash, kName, 2), kTestKeyName, OperationOutcome::Served},
        {"signature without a key", 2, SignPayload(hash, u"cert-2", 2), "cert-2",
         OperationOutcome::Refused},
        {"decryption", 3,
         DecryptPayload(publicKey.Encrypt(AsBytes("plain"), crypto::EncryptionPadding::Pkcs1()),
                        kName, 2),
         kTestKeyName, OperationOutcome::Served},
        {"decryption with unsupported flags", 3, DecryptPayload(Bytes(256, 1), kName, 0x42),
         kTestKeyName, OperationOutcome::Refused},
        {"decryption of damaged data", 3, DecryptPayload(Bytes(256, 1), kName, 2), kTestKeyName,
         OperationOutcome::Failed},
        {"malformed signature request", 2, Concat({U32(1000), hash}), "",
         OperationOutcome::Refused},
    };
    // Taken before the rename below, which it must not be affected by.
    const std::string program = OwnProgramName();
    // The name a process gives itself is not what it is called by.
    char ownName[17] = {};
    ::prctl(PR_GET_NAME, ownName);
    ::prctl(PR_SET_NAME, "firefox");
    // The zero-filled 17-byte buffer holds the name PR_GET_NAME returns, at most 16 bytes with its
    // terminator; RestoreName puts it back on scope exit, including when an ASSERT returns early.
    struct RestoreName {
        const char* name;
        ~RestoreName() { ::prctl(PR_SET_NAME, name); }
    } restore{ownName};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        // The count before this exchange, so each case must add exactly one report.
        const std::size_t before = OperationReports().size();
        Exchange(c.type, c.payload);
        // The captured text is discarded; capturing keeps the trace lines of failing cases out of
        // the test log.
        testing::internal::GetCapturedStderr();
        // Reported before the answer went out: there by the time the client has it.
        const auto reports = OperationReports();
        ASSERT_EQ(reports.size(), before + 1);
        const server::OperationReport& report = reports.back();
        EXPECT_EQ(report.peerPid, static_cast<platform::ProcessId>(::getpid()));
        EXPECT_EQ(report.program, program);
        EXPECT_EQ(static_cast<std::uint32_t>(report.type), c.type);
        // The malformed request reports an empty key name, since its name is never read.
        EXPECT_EQ(report.keyName, c.keyName);
        EXPECT_EQ(report.outcome, c.outcome);
    }
    {
        SCOPED_TRACE("signature while the certificate service answers an error");
        // The sign service throws an HTTP 503 error on its next call; it is reset afterwards so no
        // later call inherits the failure.
        services_.sign.FailWith(std::make_exception_ptr(Error::HttpStatus("unavailable", 503)));
        testing::internal::CaptureStderr();
        Exchange(2, SignPayload(hash, kName, 2));
        testing::internal::GetCapturedStderr();
        services_.sign.FailWith(nullptr);
        ASSERT_FALSE(OperationReports().empty());
        EXPECT_EQ(OperationReports().back().keyName, kTestKeyName);
        // A service error counts as Failed, unlike the Refused given for a missing key.
        EXPECT_EQ(OperationReports().back().outcome, OperationOutcome::Failed);
    }
    const std::size_t before = OperationReports().size();
    // Type 9 is unknown, so no report is added.
    Exchange(9, Utf16Le(kName));
    EXPECT_EQ(OperationReports().size(), before);
}

}  // namespace zentrika::test
