// The master password is proven against user key material wrapped here the way the
// certificate service wraps it; the simulator's own material is used by the service tests.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/api/ZentrikaApiSessionService.h"
#include "agent/keys/MasterPasswordService.h"
#include "agent/storage/SecureCredentialStore.h"
#include "agent/keys/KeyHierarchy.h"
#include "platform/Crypto.h"
#include "platform/Error.h"
#include "tests/api/InMemoryCredentialStore.h"

namespace zentrika::agent::test {
namespace {

// The password mixes accented letters with a four-byte UTF-8 character, so the held length and the
// derivation are checked on multi-byte text. The "wrong password" case differs from it only in the
// case of its first letter.
constexpr std::string_view kPassword = "Contraseña-Maestra-😀";

// A single 2048-bit key is generated on the first call and reused by every test after that, so RSA
// generation runs once per process. Each wrapping in this file covers this key unless a
// `plaintext` is given.
const crypto::RsaPrivateKey& UserKey() {
    static const crypto::RsaPrivateKey key = crypto::RsaPrivateKey::Generate(2048);
    return key;
}

// Lays out the AES-GCM result as the ciphertext followed by the tag, as one payload. That payload
// is what WrapUserKeys stores in EncryptedPrivateKey and what the table's cases truncate or
// damage.
Bytes Seal(ByteView key, ByteView nonce, ByteView plaintext) {
    const crypto::GcmSealed sealed = crypto::AesGcmEncrypt(key, nonce, plaintext);
    Bytes payload = sealed.ciphertext;
    payload.insert(payload.end(), sealed.tag.begin(), sealed.tag.end());
    return payload;
}

// The user's private key (or `plaintext`) under PBKDF2-HMAC-SHA256(password) and AES-256-GCM.
std::shared_ptr<UserKeys> WrapUserKeys(std::string_view password,
                                       std::optional<SecureBytes> plaintext = std::nullopt,
                                       std::size_t nonceLength = 12) {
    auto keys = std::make_shared<UserKeys>();
    keys->PublicKey = UserKey().PublicKey().ToPem();
    // Each call draws a fresh random 16-byte salt and a fresh nonce, so two wrappings of the same
    // password never share their material. The nonce is 12 bytes by default, and the nonce test
    // passes 16.
    keys->Salt = ToBytes(crypto::RandomBytes(16));
    keys->Iv = ToBytes(crypto::RandomBytes(nonceLength));
    // The 100000 iterations and the 32-byte output are the parameters the remembered-password test
    // feeds to the OpenSSL routine when it compares derivations.
    const SecureBytes kek = crypto::Pbkdf2HmacSha256(AsBytes(password), keys->Salt, 100000, 32);
    keys->EncryptedPrivateKey =
        Seal(kek, keys->Iv, plaintext ? *plaintext : UserKey().ToPkcs8Der());
    return keys;
}

// Copies the held buffer's UTF-8 bytes into a std::string so they can be compared with the
// expected text.
std::string Plain(const ProtectedString& text) {
    const SecureBytes utf8 = text.ReadUtf8();
    return std::string(utf8.begin(), utf8.end());
}

class MasterPasswordServiceTest : public ::testing::Test {
protected:
    // The session is built with a loopback address and an in-memory credential store. The tests
    // give it user keys directly through SetCurrentUserKeys.
    MasterPasswordServiceTest()
        : session("http://127.0.0.1:9", std::make_shared<InMemoryCredentialStore>()),
          service(session) {
        // The observer receives each intermediate secret the service wipes, together with its
        // bytes at that moment. It records whether every byte was zero. A later report of the same
        // secret overwrites the earlier entry.
        service.SetSecretCleanupObserver({[this](IntermediateSecret secret, ByteView bytes) {
                                              bool zero = true;
                                              for (auto b : bytes) zero = zero && b == 0;
                                              wiped[secret] = zero;
                                          },
                                          nullptr});
    }

    // The key-encryption key is reported only when PBKDF2 actually ran. So this tells whether the
    // service got past its input checks to a derivation.
    bool Derived() const { return wiped.count(IntermediateSecret::UserKeyEncryptionKey) != 0; }

    ZentrikaApiSessionService session;
    MasterPasswordService service;
    // Entries accumulate across calls until a test clears the map.
    std::map<IntermediateSecret, bool> wiped;
};

TEST_F(MasterPasswordServiceTest, OnlyTheRightPasswordOverCompleteKeysIsHeld) {
    // Each wrapping costs a derivation: the variants below copy one of these four.
    const auto right = WrapUserKeys(kPassword);
    // This is a valid PKCS#8 DER with one zero byte appended. The table expects it to be accepted,
    // so the key parse must tolerate trailing bytes.
    SecureBytes withTrailingBytes = UserKey().ToPkcs8Der();
    withTrailingBytes.push_back(0);
    // Copies `right` and applies one change. The variant keeps `right`'s salt, nonce and payload
    // without paying for a new derivation.
    auto keysWith = [&](std::function<void(UserKeys&)> change) {
        auto keys = std::make_shared<UserKeys>(*right);
        change(*keys);
        return std::shared_ptr<const UserKeys>(keys);
    };
    struct Case {
        const char* name;
        std::optional<std::string_view> text;
        std::shared_ptr<const UserKeys> keys;
        bool valid;
        bool derives;
    };
    // `valid` means the password ends up held, and `derives` means PBKDF2 ran. Missing, empty or
    // white-space text, and keys lacking a salt, a nonce, a payload or the whole UserKeys, are
    // refused before any derivation. White space here includes a tab and an ideographic space.
    // Damaged payloads and bad plaintexts are caught only after the key is derived.
    const std::vector<Case> cases = {
        {"right password", kPassword, right, true, true},
        {"wrong password", "contraseña-maestra-😀", right, false, true},
        {"absent text", std::nullopt, right, false, false},
        {"empty text", "", right, false, false},
        {"white space", " \t\u3000 ", right, false, false},
        {"no user keys", kPassword, nullptr, false, false},
        {"no wrapped key", kPassword, keysWith([](UserKeys& k) { k.EncryptedPrivateKey.clear(); }),
         false, false},
        {"no salt", kPassword, keysWith([](UserKeys& k) { k.Salt.clear(); }), false, false},
        {"no nonce", kPassword, keysWith([](UserKeys& k) { k.Iv.clear(); }), false, false},
        {"payload of 16 bytes", kPassword,
         keysWith([](UserKeys& k) { k.EncryptedPrivateKey.resize(16); }), false, true},
        {"damaged payload", kPassword, keysWith([](UserKeys& k) { k.EncryptedPrivateKey[3] ^= 1; }),
         false, true},
        {"plaintext is no PKCS#8 key", kPassword,
         WrapUserKeys(kPassword, ToSecure(AsBytes("not a private key"))), false, true},
        {"PEM instead of DER", kPassword, WrapUserKeys(kPassword, UserKey().ToPkcs1Pem()), false,
         true},
        {"PKCS#8 followed by other bytes", kPassword, WrapUserKeys(kPassword, withTrailingBytes),
         true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both resets isolate the cases. A password held since "right password" would survive
        // later failed attempts and make HasMasterPassword true for them.
        service.Clear();
        wiped.clear();
        session.SetCurrentUserKeys(c.keys);

        EXPECT_EQ(service.TrySetFromPlainText(c.text), c.valid);

        EXPECT_EQ(service.HasMasterPassword(), c.valid);
        EXPECT_EQ(service.SecurePassword() != nullptr, c.valid);
        EXPECT_EQ(Derived(), c.derives);
        // Every secret reported during the attempt must have been all zeros, whether the attempt
        // succeeded or failed.
        for (const auto& [secret, zero] : wiped) {
            EXPECT_TRUE(zero) << IntermediateSecretName(secret);
        }
        // IsMasterPasswordValid must give the same verdict as TrySetFromPlainText for the same
        // text and keys. It is skipped for absent text because it takes a plain value.
        if (c.text) {
            wiped.clear();
            EXPECT_EQ(service.IsMasterPasswordValid(*c.text), c.valid);
        }
    }
}

TEST_F(MasterPasswordServiceTest, HeldPasswordIsTheTypedTextAndItsSecretsAreWiped) {
    session.SetCurrentUserKeys(WrapUserKeys(kPassword));

    ASSERT_TRUE(service.TrySetFromPlainText(kPassword));

    const auto held = service.SecurePassword();
    ASSERT_TRUE(held);
    EXPECT_EQ(Plain(*held), kPassword);
    // kPassword.size() counts UTF-8 bytes, so Length reports bytes rather than characters.
    EXPECT_EQ(held->Length(), kPassword.size());
    // Exactly three intermediates are reported on success: the password's UTF-8 copy, the
    // key-encryption key and the decrypted private key. All three were zeroed.
    EXPECT_EQ(wiped,
              (std::map<IntermediateSecret, bool>{{IntermediateSecret::PasswordUtf8, true},
                                                  {IntermediateSecret::UserKeyEncryptionKey, true},
                                                  {IntermediateSecret::UserPrivateKey, true}}));
}

TEST_F(MasterPasswordServiceTest, FailedAttemptKeepsThePasswordHeld) {
    session.SetCurrentUserKeys(WrapUserKeys(kPassword));
    ASSERT_TRUE(service.TrySetFromPlainText(kPassword));
    const auto held = service.SecurePassword();

    // Neither a wrong password nor white-space text touches what is held. The same buffer stays in
    // place and is not released.
    EXPECT_FALSE(service.TrySetFromPlainText("otra"));
    EXPECT_FALSE(service.TrySetFromPlainText("   "));

    EXPECT_TRUE(service.HasMasterPassword());
    EXPECT_EQ(service.SecurePassword(), held);
    EXPECT_FALSE(held->IsReleased());
}

TEST_F(MasterPasswordServiceTest, ReplacingOrClearingReleasesTheHeldBuffer) {
    session.SetCurrentUserKeys(WrapUserKeys(kPassword));
    ASSERT_TRUE(service.TrySetFromPlainText(kPassword));
    const auto first = service.SecurePassword();

    // Setting even the same text again creates a new buffer and releases the old one. Anyone still
    // holding `first` then finds it released.
    ASSERT_TRUE(service.TrySetFromPlainText(kPassword));
    const auto second = service.SecurePassword();
    EXPECT_NE(first, second);
    EXPECT_TRUE(first->IsReleased());

    service.Clear();
    EXPECT_FALSE(service.HasMasterPassword());
    EXPECT_EQ(service.SecurePassword(), nullptr);
    EXPECT_TRUE(second->IsReleased());
    service.Clear();  // nothing held: no error
    EXPECT_FALSE(service.HasMasterPassword());
}

// A nonce of a different length is reported as an exception rather than as a false result. This
// holds for both validation and setting.
TEST_F(MasterPasswordServiceTest, NonceOfAnotherLengthIsAnArgumentErrorNotAWrongPassword) {
    session.SetCurrentUserKeys(WrapUserKeys(kPassword));
    ASSERT_TRUE(service.TrySetFromPlainText(kPassword));
    const auto held = service.SecurePassword();
    // The keys are replaced only after a password is held. This checks that the exception leaves
    // the held buffer unreleased and in place.
    session.SetCurrentUserKeys(WrapUserKeys(kPassword, std::nullopt, 16));

    for (const auto& attempt :
         std::vector<std::function<void()>>{[&] { service.IsMasterPasswordValid(kPassword); },
                                            [&] { service.TrySetFromPlainText(kPassword); }}) {
        try {
            attempt();
            ADD_FAILURE() << "a 16-byte nonce was accepted";
        } catch (const Error& e) {
            EXPECT_EQ(ErrorKindName(e.kind()), ErrorKindName(ErrorKind::Argument));
            // The error names the offending argument as "nonce".
            EXPECT_EQ(e.argumentName(), "nonce");
        }
    }
    EXPECT_EQ(service.SecurePassword(), held);
    EXPECT_FALSE(held->IsReleased());
    for (const auto& [secret, zero] : wiped) EXPECT_TRUE(zero) << IntermediateSecretName(secret);
}

// A master password remembered on disk derives, once held, the key-encryption key of PBKDF2
// over its UTF-8 bytes, so a file written by an earlier version opens the same keys.
TEST_F(MasterPasswordServiceTest, ARememberedPasswordDerivesTheSameKeyAsEver) {
    for (const std::string stored : {"Maestra-Ana-2025!", "Contrase\xC3\xB1" "a-\xF0\x9F\x98\x80"}) {
        SCOPED_TRACE(stored);
        // Each text is saved and loaded back through the credential store. The keys are then
        // wrapped under the original text, so success shows the round trip kept the bytes.
        SecureCredentialStore().SaveMasterPassword(stored);
        SecretString remembered;
        ASSERT_TRUE(SecureCredentialStore().TryLoadMasterPassword(remembered));
        const auto keys = WrapUserKeys(stored);
        session.SetCurrentUserKeys(keys);

        ASSERT_TRUE(service.TrySetFromPlainText(remembered.view()));

        const SecureBytes held = service.SecurePassword()->ReadUtf8();
        // The service's derivation over the held bytes must equal the OpenSSL-backed PBKDF2 over
        // the stored bytes. It uses the same salt, 100000 iterations and 32-byte length.
        EXPECT_EQ(key_hierarchy::DeriveUserKeyEncryptionKey(held, keys->Salt),
                  crypto::Pbkdf2HmacSha256OpenSsl(AsBytes(stored), keys->Salt, 100000, 32));
    }
}

// Malformed UTF-8 reads as it always has: each malformed sequence as U+FFFD, one per byte it
// skips. What is proven is what is held and derived from.
TEST_F(MasterPasswordServiceTest, MalformedTextIsHeldWithReplacementCharacters) {
    struct Case {
        std::string typed, held;
    };
    const std::vector<Case> cases = {
        {"clave\xC3", "clave\xEF\xBF\xBD"},                             // truncated
        {"a\xC0\xAF" "b", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},            // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.held);
        // The keys are wrapped under the replaced text, not the typed one. So the password is
        // accepted only if the derivation ran over the replaced bytes.
        session.SetCurrentUserKeys(WrapUserKeys(c.held));
        ASSERT_TRUE(service.TrySetFromPlainText(c.typed));
        EXPECT_EQ(Plain(*service.SecurePassword()), c.held);
    }
}

}  // namespace
}  // namespace zentrika::agent::test
