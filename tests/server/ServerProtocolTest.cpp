// Protocol failures against the real server: each closes the connection without a response,
// is reported only when the server loop treats it as a failure, and the next client is served.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "platform/Crypto.h"
#include "server/PublicBlobCache.h"
#include "tests/server/ServerFixture.h"

namespace zentrika::test {
namespace {

// What a client knows right after the greeting.
struct Session {
    Bytes serverNonce;
    Bytes clientNonce;
    ClientKeys keys;

    // Length-prefixed client nonce: a 32-bit count followed by the nonce bytes, the first field
    // the server reads after the greeting; for the 32-byte nonce used here the count is 32.
    Bytes NonceField() const {
        return Concat({U32(static_cast<std::uint32_t>(clientNonce.size())), clientNonce});
    }
    // The proof always declares 32 bytes and carries the proof computed from the derived keys and
    // the server's nonce, so it passes only when both sides hold the same keys.
    Bytes ProofField() const { return Concat({U32(32), ProofFor(keys, serverNonce)}); }
    // Nonce and proof together get past authentication, so cases that start with this prefix reach
    // the sealed-request fields.
    Bytes Authenticated() const { return Concat({NonceField(), ProofField()}); }
    // A correctly sealed type-1 request for the loaded certificate name; several cases below
    // damage one field of it at a time.
    SealedParts Request() const {
        return Seal(keys, RequestPlaintext(1, Utf16Le(u"cert-Ñandú-1")));
    }
    // A sealed message with a correct MAC over any ciphertext.
    SealedParts WithValidMac(Bytes iv, Bytes ciphertext) const {
        // The MAC is computed with the session MAC key, so these messages pass the integrity check
        // and fail only later, while the content is opened.
        const SecureBytes mac = crypto::HmacSha256(keys.macKey, ciphertext);
        return {std::move(iv), std::move(ciphertext), Bytes(mac.begin(), mac.end())};
    }
    SealedParts SealRaw(ByteView plaintext) const { return Seal(keys, plaintext); }
};

// Toggles the lowest bit of one byte; at() throws if the index is past the end, so a case cannot
// silently flip nothing.
Bytes Flip(Bytes bytes, std::size_t index) {
    bytes.at(index) ^= 0x01;
    return bytes;
}

Bytes Repeat(std::size_t count, std::uint8_t value) {
    return Bytes(count, value);
}

// One malformed exchange: afterHello builds every byte the client sends after reading the
// greeting, and reported says whether the server loop should log a failure for it.
struct ProtocolCase {
    const char* name;
    std::function<Bytes(const Session&)> afterHello;
    bool reported;
};

const ProtocolCase kCases[] = {
    // Client nonce.
    {"nonce length 0", [](const Session&) { return U32(0); }, false},
    {"nonce length 65",
     [](const Session&) {
         // 65 is one past 64, the upper end of the nonce lengths the request test accepts.
         return Concat({U32(65), Repeat(65, 1)});
     },
     false},
    {"negative nonce length", [](const Session&) { return U32(0xFFFFFFFF); }, false},
    {"nonce shorter than declared",
     [](const Session&) {
         // Declares 32 but sends only 10; the remaining 22 bytes never arrive.
         return Concat({U32(32), Repeat(10, 1)});
     },
     false},
    {"nothing after the greeting", [](const Session&) { return Bytes{}; }, false},
    {"half a length field",
     [](const Session&) {
         // Two bytes of a four-byte length field; the client stays connected, so the server ends
         // the exchange itself and nothing is reported, unlike the mid-field close in the last
         // test of this file.
         return Bytes{32, 0};
     },
     false},
    // Proof.
    {"proof of 31 bytes",
     [](const Session& s) {
         const Bytes proof = ProofFor(s.keys, s.serverNonce);
         // first(31) cuts a valid proof to 31 bytes, so only its length is wrong.
         return Concat({s.NonceField(), U32(31), ByteView(proof).first(31)});
     },
     false},
    {"proof of 33 bytes",
     [](const Session& s) {
         // The full valid proof plus one trailing zero byte, declared as 33.
         return Concat({s.NonceField(), U32(33), ProofFor(s.keys, s.serverNonce), Bytes{0}});
     },
     false},
    {"wrong proof",
     [](const Session& s) {
         // Right length, wrong content: the last of the 32 bytes has one bit changed.
         return Concat({s.NonceField(), U32(32), Flip(ProofFor(s.keys, s.serverNonce), 31)});
     },
     false},
    {"proof length 0",
     [](const Session& s) {
         return Concat({s.NonceField(), U32(0)});
     },
     false},
    {"proof length 129",
     [](const Session& s) {
         return Concat({s.NonceField(), U32(129), Repeat(129, 1)});
     },
     false},
    {"proof shorter than declared",
     [](const Session& s) {
         return Concat({s.NonceField(), U32(32), Repeat(20, 1)});
     },
     false},
    // Sealed request.
    {"IV length 15",
     [](const Session& s) {
         // Shortens only the IV of a good request; the other fields stay as sealed.
         SealedParts parts = s.Request();
         parts.iv.resize(15);
         return Concat({s.Authenticated(), SealedWire(parts)});
     },
     false},
    {"IV length 17",
     [](const Session& s) {
         // Only the length and 17 filler bytes follow; the ciphertext and MAC fields are never
         // sent.
         return Concat({s.Authenticated(), U32(17), Repeat(17, 1)});
     },
     false},
    {"ciphertext length 0",
     [](const Session& s) {
         return Concat({s.Authenticated(), U32(16), Repeat(16, 1), U32(0)});
     },
     false},
    {"ciphertext length 1048577",
     [](const Session& s) {
         // 0x100001 is 1048577, one byte more than 1 MiB (1048576); no ciphertext bytes follow.
         return Concat({s.Authenticated(), U32(16), Repeat(16, 1), U32(0x100001)});
     },
     false},
    {"ciphertext shorter than declared",
     [](const Session& s) {
         // Declares 64 ciphertext bytes but sends 48.
         return Concat({s.Authenticated(), U32(16), Repeat(16, 1), U32(64), Repeat(48, 1)});
     },
     false},
    {"MAC length 0",
     [](const Session& s) {
         const SealedParts p = s.Request();
         // Built by hand rather than with SealedWire, so the MAC field can declare 0 while IV and
         // ciphertext stay valid.
         return Concat({s.Authenticated(), U32(16), p.iv,
                        U32(static_cast<std::uint32_t>(p.ciphertext.size())), p.ciphertext,
                        U32(0)});
     },
     false},
    {"MAC length 129",
     [](const Session& s) {
         SealedParts p = s.Request();
         // resize pads the MAC with zero bytes up to 129.
         p.mac.resize(129);
         return Concat({s.Authenticated(), SealedWire(p)});
     },
     false},
    {"MAC of 31 bytes",
     [](const Session& s) {
         SealedParts p = s.Request();
         p.mac.resize(31);
         return Concat({s.Authenticated(), SealedWire(p)});
     },
     false},
    {"flipped ciphertext bit",
     [](const Session& s) {
         SealedParts p = s.Request();
         // A one-bit change in the sixth ciphertext byte fails the MAC check, which ends the
         // connection like any other bad field, without a report.
         p.ciphertext = Flip(p.ciphertext, 5);
         return Concat({s.Authenticated(), SealedWire(p)});
     },
     false},
    {"flipped MAC bit",
     [](const Session& s) {
         SealedParts p = s.Request();
         p.mac = Flip(p.mac, 0);
         return Concat({s.Authenticated(), SealedWire(p)});
     },
     false},
    // Authenticated, but the content cannot be opened: a failure the loop reports.
    {"bad padding",
     [](const Session& s) {
         // The MAC is valid over 32 bytes of 0x77 under an IV of sixteen 3s, so the message
         // authenticates but its content cannot be opened.
         return Concat(
             {s.Authenticated(), SealedWire(s.WithValidMac(Repeat(16, 3), Repeat(32, 0x77)))});
     },
     true},
    {"ciphertext not whole blocks",
     [](const Session& s) {
         // 20 bytes is not a whole number of 16-byte blocks, the length the IV has here, yet the
         // MAC over them is correct.
         return Concat(
             {s.Authenticated(), SealedWire(s.WithValidMac(Repeat(16, 3), Repeat(20, 0x77)))});
     },
     true},
    {"negative payload length",
     [](const Session& s) {
         // A properly sealed plaintext of type 1 whose length field is 0xFFFFFFF0, -16 as a signed
         // 32-bit value, followed by only 2 bytes.
         return Concat({s.Authenticated(),
                        SealedWire(s.SealRaw(Concat({U32(1), U32(0xFFFFFFF0), Bytes{1, 2}})))});
     },
     true},
    {"plaintext shorter than type and length",
     [](const Session& s) {
         // Five bytes: a full type field and one byte of the length, three short of the eight that
         // type and length take together.
         return Concat({s.Authenticated(), SealedWire(s.SealRaw(Bytes{1, 0, 0, 0, 5}))});
     },
     true},
};

class ServerProtocolTest : public ServerFixture {
protected:
    // The server starts once per test, so Reports() accumulates over all the cases of a test.
    void SetUp() override { StartServer(); }
};

TEST_F(ServerProtocolTest, EveryProtocolFailureClosesWithoutAResponse) {
    const Bytes secret = ReadBootstrapSecret();
    // A running total because reports are never cleared between cases; each case checks that the
    // count grew by exactly its own share.
    std::size_t expectedReports = 0;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        {
            // The client lives in this block, so its end of the pipe is closed before the next
            // client connects.
            TestPipeClient client = Connect();
            const Hello hello = client.ReadHello();
            ASSERT_EQ(hello.version, 1u);
            ASSERT_EQ(hello.nonceLength, 32u);
            Session session;
            session.serverNonce = hello.nonce;
            // A fixed 32-byte client nonce; the keys depend on the bootstrap secret and both
            // nonces.
            session.clientNonce = Repeat(32, 0x42);
            session.keys = DeriveClientKeys(secret, session.serverNonce, session.clientNonce);
            // Everything after the greeting comes from the case, in one write.
            client.Write(c.afterHello(session));
            EXPECT_TRUE(client.ClosedWithoutData());
        }
        // The loop goes on: the next client is served.
        const Response next = Exchange(1, Utf16Le(u"cert-Ñandú-1"));
        EXPECT_EQ(next.status, 0u);
        if (c.reported) ++expectedReports;
        const auto reports = Reports();
        // ASSERT stops at the first case whose count is off, since every later total would be off
        // too.
        ASSERT_EQ(reports.size(), expectedReports);
        if (c.reported) {
            EXPECT_EQ(reports.back().Context, "ServerLoop");
            EXPECT_FALSE(reports.back().Message.empty());
            EXPECT_TRUE(reports.back().Error);
        }
    }
}

// The server reads whatever has arrived and cuts fields out of it: a request that arrives in
// pieces of any size, split anywhere, is served the same as one sent in one go.
TEST_F(ServerProtocolTest, ARequestArrivingInPiecesIsServed) {
    const Bytes secret = ReadBootstrapSecret();
    // Pieces of 1, 3 and 37 bytes put splits inside length fields and at varied offsets; each size
    // uses a new connection.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{37},
                                    std::size_t{100000}}) {
        SCOPED_TRACE(piece);
        TestPipeClient client = Connect();
        const Hello hello = client.ReadHello();
        Session session;
        session.serverNonce = hello.nonce;
        session.clientNonce = Repeat(32, 0x42);
        session.keys = DeriveClientKeys(secret, session.serverNonce, session.clientNonce);
        const Bytes request = Concat({session.Authenticated(), SealedWire(session.Request())});
        for (std::size_t at = 0; at < request.size(); at += piece) {
            // min clamps the last piece to what remains: with 37-byte pieces and a 100-byte
            // request, the write at offset 74 sends 26 bytes.
            client.Write(ByteView(request).subspan(at, std::min(piece, request.size() - at)));
            // Let the server read this piece on its own now and then.
            if (at % (7 * piece) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const Response response = client.ReadResponse(session.keys);
        EXPECT_EQ(response.status, 0u);
        // The payload must be the public blob of the shared certificate, the same answer a
        // single-write request gets.
        EXPECT_EQ(response.payload, server::PublicBlobOf(SharedKeyMaterial().certificate));
    }
    // Split delivery must not count as a failure of any kind.
    EXPECT_TRUE(Reports().empty());
}

TEST_F(ServerProtocolTest, SilentClientIsDroppedAfterTheReadTimeOut) {
    TestPipeClient client = Connect();
    client.ReadHello();
    client.Write(Concat({U32(32), Repeat(32, 1)}));  // then nothing: no proof
    // Timing starts only after the nonce is written, while the server's wait may have begun
    // earlier, hence the lower bound of 400 rather than 500.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(client.ClosedWithoutData());
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(400));  // the 500 ms setting, not earlier
    // A time-out ends the connection without a report.
    EXPECT_TRUE(Reports().empty());
}

// A pipe that closes in the middle of a length field is a failure the loop reports; one that
// closes in the middle of a byte field is a short field and ends silently.
TEST_F(ServerProtocolTest, ClientThatGoesAwayMidFieldIsReportedOnlyForALengthField) {
    struct Case {
        const char* name;
        Bytes sent;
        // Reports this case adds, 0 or 1.
        std::size_t reports;
    };
    const Case cases[] = {
        {"closes at once", {}, 1},
        {"closes inside the nonce length", {32, 0}, 1},
        {"closes inside the nonce", Concat({U32(32), Repeat(5, 1)}), 0},
    };
    // Cumulative, since reports persist for the server's lifetime.
    std::size_t expected = 0;
    for (const auto& c : cases) {
        {
            TestPipeClient client = Connect();
            // With nothing to send, the client closes without even reading the greeting; otherwise
            // it reads the greeting first, so its bytes arrive after the server's hello.
            if (!c.sent.empty()) {
                client.ReadHello();
                client.Write(c.sent);
            }
        }
        expected += c.reports;
        // A caller that arrives before the vanished client was even accepted may be refused as
        // busy; wait for the report first.
        EXPECT_TRUE(WaitUntil([&] { return Reports().size() >= expected; }, kWaitLimit)) << c.name;
        // The served exchange shows the loop went on after each vanished client.
        EXPECT_EQ(Exchange(1, Utf16Le(u"cert-Ñandú-1")).status, 0u) << c.name;
        const auto reports = Reports();
        ASSERT_EQ(reports.size(), expected) << c.name;
        if (c.reports != 0) {
            EXPECT_EQ(reports.back().Context, "ServerLoop");
            // The report's UTC timestamp must be recent and not in the future: between 0 and 60
            // seconds old.
            const auto age = std::chrono::system_clock::now() - reports.back().TimestampUtc;
            EXPECT_LT(age, std::chrono::seconds(60));
            EXPECT_GE(age, std::chrono::seconds(0));
        }
    }
}

}  // namespace
}  // namespace zentrika::test
