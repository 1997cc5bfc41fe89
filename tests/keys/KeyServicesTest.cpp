// Signing and decryption through the whole key hierarchy, against the certificate service
// simulator: its keys were wrapped by the simulator, never by the agent.

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>

#include "agent/keys/IntermediateSecrets.h"
#include "tests/keys/KeysTestSupport.h"

namespace zentrika::agent::test {
namespace {

constexpr const char* kUserKeysNotLoaded = "No se han cargado las claves del usuario en memoria.";

Bytes HashOf(HashAlgorithm algorithm, const std::string& text = "factura 2025-0042") {
    return crypto::Digest(algorithm, AsBytes(text));
}

class KeyServicesTest : public SimulatorBackedTest {
protected:
    void SetUp() override {
        SimulatorBackedTest::SetUp();
        SignIn(kAna);
        certificates = LoadCertificatesOf(kAna);
    }

    Bytes Sign(const std::string& keyName, HashAlgorithm algorithm = HashAlgorithm::Sha256) {
        return Context().SignService().SignHash(HashOf(algorithm), keyName,
                                                SignaturePadding::Pkcs1());
    }

    std::vector<CertificateWithPublicDto> certificates;
};

// ---- The key hierarchy, end to end

TEST_F(KeyServicesTest, SignaturesOfEveryCertificateVerifyWithItsPublicKey) {
    // Company certificates unwrap through levels 1 to 6 (one of them ends in PEM "RSA PRIVATE
    // KEY"), the user's own certificate through the user key.
    ASSERT_EQ(simulator->Certificate(kAcmeLegacyPkcs1Pem)["PrivateKeyFormat"], "pkcs1-pem");
    ASSERT_EQ(certificates.size(), 6u);
    const HashAlgorithm algorithms[] = {HashAlgorithm::Sha256, HashAlgorithm::Sha384,
                                        HashAlgorithm::Sha512};
    for (const auto& certificate : certificates) {
        SCOPED_TRACE(certificate.Alias);
        const crypto::RsaPublicKey publicKey = PublicKeyOf(certificate.Id);
        for (const HashAlgorithm algorithm : algorithms) {
            const Bytes hash = HashOf(algorithm, certificate.Id);
            std::vector<SignaturePadding> paddings = {SignaturePadding::Pkcs1()};
            // PSS, salt as long as the hash, on one certificate of each kind.
            if (certificate.Id == kAcmeSeal || certificate.Id == kAnaUserCertificate) {
                paddings.push_back(SignaturePadding::Pss(static_cast<int>(hash.size())));
            }
            for (const auto& padding : paddings) {
                const Bytes signature =
                    Context().SignService().SignHash(hash, certificate.Id, padding);
                EXPECT_EQ(signature.size(), publicKey.Size());
                EXPECT_TRUE(publicKey.VerifyHash(hash, signature, algorithm, padding))
                    << "hash " << hash.size() << " pss " << (padding != SignaturePadding::Pkcs1());
            }
        }
    }
}

TEST_F(KeyServicesTest, DecryptionGivesBackWhatWasEncryptedToEveryCertificate) {
    for (const auto& certificate : certificates) {
        SCOPED_TRACE(certificate.Alias);
        const crypto::RsaPublicKey publicKey = PublicKeyOf(certificate.Id);
        for (const auto& padding :
             {EncryptionPadding::Pkcs1(), EncryptionPadding::Oaep(HashAlgorithm::Sha1)}) {
            const SecureBytes secret = crypto::RandomBytes(32);
            const Bytes cipherText = publicKey.Encrypt(secret, padding);
            EXPECT_EQ(Context().DecryptService().Decrypt(cipherText, certificate.Id, padding),
                      secret);
        }
    }
}

TEST_F(KeyServicesTest, UserCertificateEndingInPkcs8PemNeedsNoCompanyKeys) {
    // Bruno's master password has a non-ASCII letter: the derivation runs over its UTF-8.
    context->ClearSession();
    SignIn(kBruno);
    LoadCertificatesOf(kBruno);
    ASSERT_EQ(simulator->Certificate(kBrunoUserPkcs8Pem)["PrivateKeyFormat"], "pkcs8-pem");
    const crypto::RsaPublicKey publicKey = PublicKeyOf(kBrunoUserPkcs8Pem);

    const Bytes hash = HashOf(HashAlgorithm::Sha384);
    const Bytes signature =
        Context().SignService().SignHash(hash, kBrunoUserPkcs8Pem, SignaturePadding::Pkcs1());
    EXPECT_TRUE(
        publicKey.VerifyHash(hash, signature, HashAlgorithm::Sha384, SignaturePadding::Pkcs1()));
    const Bytes cipherText = publicKey.Encrypt(AsBytes("hola"), EncryptionPadding::Pkcs1());
    EXPECT_EQ(Context().DecryptService().Decrypt(cipherText, kBrunoUserPkcs8Pem,
                                                 EncryptionPadding::Pkcs1()),
              ToSecure(AsBytes("hola")));
    EXPECT_EQ(proxy->CountEndingWith("/key"), 2);
    EXPECT_EQ(proxy->Total() - proxy->CountEndingWith("/key") - proxy->Count("/v1/auth/token") -
                  proxy->Count("/v1/auth/keys"),
              0);
}

// ---- The order of the checks

TEST_F(KeyServicesTest, SessionCheckComesFirstAndArgumentChecksMakeNoRequest) {
    const Bytes hash = HashOf(HashAlgorithm::Sha256);
    const Bytes none;
    const int requestsBefore = proxy->Total();
    struct Case {
        const char* name;
        std::function<void()> operation;
        ErrorKind kind;
        std::string message;
        std::string argument;
    };
    auto sign = [&](ByteView h, std::string key) {
        return [&, h, key] { Context().SignService().SignHash(h, key, SignaturePadding::Pkcs1()); };
    };
    auto decrypt = [&](ByteView data, std::string key,
                       std::optional<EncryptionPadding> padding = EncryptionPadding::Pkcs1()) {
        return [&, data, key, padding] { Context().DecryptService().Decrypt(data, key, padding); };
    };
    const std::vector<Case> cases = {
        {"empty hash", sign(none, kAcmeSeal), ErrorKind::Argument,
         "El hash a firmar es obligatorio.", "hash"},
        {"blank key name", sign(hash, " \t"), ErrorKind::Argument,
         "El identificador de la clave es obligatorio.", "keyName"},
        {"empty cipher text", decrypt(none, kAcmeSeal), ErrorKind::Argument,
         "El texto cifrado es obligatorio.", "cipherText"},
        {"empty key name", decrypt(hash, ""), ErrorKind::Argument,
         "El identificador de la clave es obligatorio.", "keyName"},
        {"absent padding", decrypt(hash, kAcmeSeal, std::nullopt), ErrorKind::MissingArgument,
         "Value cannot be null. (Parameter 'padding')", "padding"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = OutcomeOf(c.operation);
        ExpectError(outcome, c.kind, c.message);
        EXPECT_EQ(outcome.argumentName, c.argument);
    }
    EXPECT_EQ(proxy->Total(), requestsBefore);

    // Without a token, or without a master password, that error wins over the arguments.
    Context().MasterPasswordService().Clear();
    ExpectError(OutcomeOf(sign(none, "")), ErrorKind::InvalidState, kNoSession);
    ExpectError(OutcomeOf(decrypt(none, "", std::nullopt)), ErrorKind::InvalidState, kNoSession);
    SignIn(kAna);
    Context().SessionService().SetCurrentToken(nullptr);
    ExpectError(OutcomeOf(sign(none, "")), ErrorKind::InvalidState, kNoSession);
    ExpectError(OutcomeOf(decrypt(none, "", std::nullopt)), ErrorKind::InvalidState, kNoSession);
}

TEST_F(KeyServicesTest, MissingUserKeysStopSigningBeforeAndDecryptionAfterTheKeyRequest) {
    const auto keys = Context().SessionService().CurrentUserKeys();
    const Bytes cipherText =
        PublicKeyOf(kAcmeSeal).Encrypt(AsBytes("x"), EncryptionPadding::Pkcs1());
    auto decrypt = [&] {
        return Context().DecryptService().Decrypt(cipherText, kAcmeSeal,
                                                  EncryptionPadding::Pkcs1());
    };

    // Incomplete keys: signing refuses before any request, decryption after the key request.
    auto withoutSalt = std::make_shared<UserKeys>(*keys);
    withoutSalt->Salt.clear();
    Context().SessionService().SetCurrentUserKeys(withoutSalt);
    const int keyRequests = proxy->CountEndingWith("/key");
    ExpectError(OutcomeOf([&] { Sign(kAcmeSeal); }), ErrorKind::InvalidState, kUserKeysNotLoaded);
    EXPECT_EQ(proxy->CountEndingWith("/key"), keyRequests);
    ExpectError(OutcomeOf(decrypt), ErrorKind::InvalidState, kUserKeysNotLoaded);
    EXPECT_EQ(proxy->CountEndingWith("/key"), keyRequests + 1);

    // No keys at all: signing refuses at once; decryption's key request loads them again
    // (the API client does so for a valid token), and the decryption goes through.
    Context().SessionService().SetCurrentUserKeys(nullptr);
    ExpectError(OutcomeOf([&] { Sign(kAcmeSeal); }), ErrorKind::InvalidState, kUserKeysNotLoaded);
    EXPECT_EQ(proxy->CountEndingWith("/key"), keyRequests + 1);
    const int userKeyLoads = proxy->Count("/v1/auth/keys");
    EXPECT_EQ(decrypt(), ToSecure(AsBytes("x")));
    EXPECT_EQ(proxy->CountEndingWith("/key"), keyRequests + 2);
    EXPECT_EQ(proxy->Count("/v1/auth/keys"), userKeyLoads + 1);
}

TEST_F(KeyServicesTest, UnknownKeyNameFailsBeforeAnyRequest) {
    const int requestsBefore = proxy->Total();
    ExpectError(OutcomeOf([&] { Sign("no-such-certificate"); }), ErrorKind::Cryptographic,
                "No se pudo resolver el certificado cargado para obtener su clave privada.");
    // Key names are compared exactly.
    std::string upper = kAcmeSeal;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ExpectError(OutcomeOf([&] {
                    Context().DecryptService().Decrypt(AsBytes("x"), upper,
                                                       EncryptionPadding::Pkcs1());
                }),
                ErrorKind::Cryptographic,
                "No se pudo resolver el certificado cargado para obtener su clave privada.");
    EXPECT_EQ(proxy->Total(), requestsBefore);
}

// ---- The company-key cache

TEST_F(KeyServicesTest, CompanyKeysAreRequestedOncePerCompanyForBothServicesUntilCleared) {
    const std::string acmeKeys = CompanyKeysPath(kAcmeCompany);
    const Bytes cipherText =
        PublicKeyOf(kAcmeSeal).Encrypt(AsBytes("x"), EncryptionPadding::Pkcs1());
    auto decrypt = [&] {
        Context().DecryptService().Decrypt(cipherText, kAcmeSeal, EncryptionPadding::Pkcs1());
    };

    Sign(kAcmeSeal);
    Sign(kAcmeSeal);
    Sign(kAcmeLegacyPkcs1Pem);  // same company
    EXPECT_EQ(proxy->Count(acmeKeys), 1);
    EXPECT_EQ(proxy->CountEndingWith("/key"), 3);  // the certificate key, every time

    Sign(kAnaUserCertificate);  // user path: no company keys at all
    EXPECT_EQ(proxy->Count(acmeKeys), 1);

    decrypt();  // one cache for both services: what signing fetched serves decryption
    EXPECT_EQ(proxy->Count(acmeKeys), 1);

    // Clearing through either service empties the one cache.
    const std::vector<std::pair<const char*, std::function<void()>>> clears = {
        {"signing", [&] { Context().SignService().ClearCachedKeys(); }},
        {"decryption", [&] { Context().DecryptService().ClearCachedKeys(); }},
    };
    int expected = 1;
    for (const auto& [name, clear] : clears) {
        SCOPED_TRACE(name);
        clear();
        decrypt();
        EXPECT_EQ(proxy->Count(acmeKeys), ++expected);
        Sign(kAcmeSeal);
        EXPECT_EQ(proxy->Count(acmeKeys), expected);
    }
}

// ---- Answers the simulator never gives, rewritten on their way to the agent

std::string RewriteMember(const std::string& body, const std::string& member,
                          const nlohmann::json& value) {
    auto json = nlohmann::ordered_json::parse(body);
    if (value.is_null()) {
        json.erase(member);
    } else {
        json[member] = value;
    }
    return json.dump();
}

TEST_F(KeyServicesTest, CompanyKeyAnswersThatAreMissingOrIncompleteAreRefusedAndNotCached) {
    const std::string acmeKeys = CompanyKeysPath(kAcmeCompany);
    struct Case {
        const char* name;
        std::function<void(CountingProxy::Answer&)> rewrite;
        ErrorKind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no record", [](auto& a) { a.body = "null"; }, ErrorKind::Cryptographic,
         "No se pudieron obtener las claves de la compañía desde la API."},
        {"no IV", [](auto& a) { a.body = RewriteMember(a.body, "IV", nullptr); },
         ErrorKind::Cryptographic, "Las claves de la compañía en memoria no son válidas."},
        {"no AES key", [](auto& a) { a.body = RewriteMember(a.body, "EncryptedAesKey", ""); },
         ErrorKind::Cryptographic, "Las claves de la compañía en memoria no son válidas."},
        {"refused", [](auto& a) { a.status = 403, a.body = "prohibido"; }, ErrorKind::InvalidState,
         "No se pudieron obtener las claves de la compañía. prohibido"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy->SetRewriter([&](const std::string& path, CountingProxy::Answer& answer) {
            if (path == acmeKeys) c.rewrite(answer);
        });
        const int before = proxy->Count(acmeKeys);
        ExpectError(OutcomeOf([&] { Sign(kAcmeSeal); }), c.kind, c.message);
        EXPECT_EQ(proxy->Count(acmeKeys), before + 1);
    }
    // Only complete records are cached: the faithful answer is fetched, used and cached now.
    proxy->SetRewriter(nullptr);
    const int before = proxy->Count(acmeKeys);
    Sign(kAcmeSeal);
    Sign(kAcmeSeal);
    EXPECT_EQ(proxy->Count(acmeKeys), before + 1);

    // A complete record whose payload is too short is cached like any other and fails when
    // it is opened.
    Context().SignService().ClearCachedKeys();
    proxy->SetRewriter([&](const std::string& path, CountingProxy::Answer& answer) {
        if (path == acmeKeys) {
            answer.body = RewriteMember(answer.body, "EncryptedPrivateKey",
                                        crypto::Base64Encode(Bytes(16, 0x41)));
        }
    });
    for (int i = 0; i < 2; ++i) {
        ExpectError(OutcomeOf([&] { Sign(kAcmeSeal); }), ErrorKind::Cryptographic,
                    "Payload cifrado AES-GCM invalido.");
    }
    EXPECT_EQ(proxy->Count(acmeKeys), before + 2);
}

// A wrapped certificate key made here the way the service wraps one for a user certificate.
nlohmann::json WrapForUser(const crypto::RsaPublicKey& userKey, ByteView keyPlaintext,
                           std::size_t nonceLength = 12) {
    const SecureBytes aesKey = crypto::RandomBytes(32);
    const SecureBytes nonce = crypto::RandomBytes(nonceLength);
    const crypto::GcmSealed sealed = crypto::AesGcmEncrypt(aesKey, nonce, keyPlaintext);
    Bytes payload = sealed.ciphertext;
    payload.insert(payload.end(), sealed.tag.begin(), sealed.tag.end());
    return {{"EncryptedPrivateKey", crypto::Base64Encode(payload)},
            {"RsaEncryptedKey", crypto::Base64Encode(userKey.Encrypt(
                                    aesKey, EncryptionPadding::Oaep(HashAlgorithm::Sha256)))},
            {"Iv", crypto::Base64Encode(nonce)}};
}

TEST_F(KeyServicesTest, CertificateKeyAnswersAreCheckedAtEveryLevel) {
    const auto anaKey = crypto::RsaPublicKey::FromPem(User(kAna)["PublicKey"].get<std::string>());
    const auto fresh = crypto::RsaPrivateKey::Generate(2048);
    SecureBytes withTrailingBytes = fresh.ToPkcs8Der();
    withTrailingBytes.insert(withTrailingBytes.end(), {0x00, 0x01, 0x02});
    const std::string encryptedPem =
        "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIBvTBXBgkqhkiG9w0BBQ0wSjApBgkqhkiG9w0BBQww\n"
        "-----END ENCRYPTED PRIVATE KEY-----\n";
    const std::string encryptedPkcs1Pem =
        "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
        "DEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\nAAAA\n"
        "-----END RSA PRIVATE KEY-----\n";
    constexpr const char* kCannotImport = "No se pudo importar la clave privada RSA descifrada.";

    struct Case {
        const char* name;
        nlohmann::json answer;
        bool signs;  // with `fresh`
        ErrorKind kind = ErrorKind::Cryptographic;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"no record", nullptr, false, ErrorKind::Cryptographic,
         "No se pudo obtener la clave privada cifrada desde la API."},
        {"white-space key",
         {{"EncryptedPrivateKey", " \t "}, {"RsaEncryptedKey", "AAAA"}, {"Iv", "AAAA"}},
         false,
         ErrorKind::Cryptographic,
         "No se pudo obtener la clave privada cifrada desde la API."},
        {"malformed Base64",
         {{"EncryptedPrivateKey", "not base64!"}, {"RsaEncryptedKey", "AAAA"}, {"Iv", "AAAA"}},
         false,
         ErrorKind::Format,
         "The input is not a valid Base64 string."},
        {"short payload",
         [&] {
             auto json = WrapForUser(anaKey, fresh.ToPkcs8Der());
             json["EncryptedPrivateKey"] = crypto::Base64Encode(Bytes(16, 7));
             return json;
         }(),
         false, ErrorKind::Cryptographic, "Payload cifrado AES-GCM invalido."},
        {"plaintext that is no key", WrapForUser(anaKey, AsBytes("hola, mundo")), false,
         ErrorKind::Cryptographic, kCannotImport},
        {"encrypted PEM", WrapForUser(anaKey, AsBytes(encryptedPem)), false,
         ErrorKind::Cryptographic, kCannotImport},
        {"PEM with an encryption header", WrapForUser(anaKey, AsBytes(encryptedPkcs1Pem)), false,
         ErrorKind::Cryptographic, kCannotImport},
        {"PKCS#8 followed by other bytes", WrapForUser(anaKey, withTrailingBytes), true, {}, {}},
        {"PKCS#1 PEM", WrapForUser(anaKey, fresh.ToPkcs1Pem()), true, {}, {}},
        {"11-byte nonce", WrapForUser(anaKey, fresh.ToPkcs8Der(), 11), false, ErrorKind::Argument,
         "The specified nonce is not a valid size for this algorithm."},
    };
    const std::string keyPath =
        "/v1/company-user-certificates/" + std::string(kAnaUserCertificate) + "/key";
    const Bytes hash = HashOf(HashAlgorithm::Sha256);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        proxy->SetRewriter([&](const std::string& path, CountingProxy::Answer& answer) {
            if (path == keyPath) answer.body = c.answer.dump();
        });
        Bytes signature;
        const Outcome outcome = OutcomeOf([&] {
            signature = Context().SignService().SignHash(hash, kAnaUserCertificate,
                                                         SignaturePadding::Pkcs1());
        });
        if (c.signs) {
            EXPECT_FALSE(outcome.failed) << outcome.message;
            EXPECT_TRUE(fresh.PublicKey().VerifyHash(hash, signature, HashAlgorithm::Sha256,
                                                     SignaturePadding::Pkcs1()));
        } else {
            ExpectError(outcome, c.kind, c.message);
        }
    }
    EXPECT_EQ(proxy->Count(keyPath), static_cast<int>(cases.size()));
}

// ---- Hash length and clean-up

struct WipeRecord {
    std::map<IntermediateSecret, bool> wipedToZero;
    int passwordCopiesReleased = 0;
};

SecretCleanupObserver Recording(WipeRecord& record) {
    return {[&record](IntermediateSecret secret, ByteView bytes) {
                bool allZero = true;
                for (auto b : bytes) allZero = allZero && b == 0;
                record.wipedToZero[secret] = allZero;
            },
            [&record](const ProtectedString& copy) {
                if (copy.IsReleased()) ++record.passwordCopiesReleased;
            }};
}

std::set<IntermediateSecret> Secrets(const WipeRecord& record) {
    std::set<IntermediateSecret> names;
    for (const auto& [secret, zero] : record.wipedToZero) {
        EXPECT_TRUE(zero) << IntermediateSecretName(secret) << " was freed before it was wiped";
        names.insert(secret);
    }
    return names;
}

const std::set<IntermediateSecret> kAllSeven = {
    IntermediateSecret::PasswordUtf8,          IntermediateSecret::UserKeyEncryptionKey,
    IntermediateSecret::UserPrivateKey,        IntermediateSecret::CompanyAesKey,
    IntermediateSecret::CompanyPrivateKey,     IntermediateSecret::CertificateAesKey,
    IntermediateSecret::CertificatePrivateKey,
};
const std::set<IntermediateSecret> kUserPath = {
    IntermediateSecret::PasswordUtf8,          IntermediateSecret::UserKeyEncryptionKey,
    IntermediateSecret::UserPrivateKey,        IntermediateSecret::CertificateAesKey,
    IntermediateSecret::CertificatePrivateKey,
};

// The user's key is derived while the certificate's key is requested, from the password and
// user keys held then; what is held once the answer comes decides. Each change below is made
// while the request is in flight (the relay calls the rewriter before it answers), for a
// signature and a decryption. A signature takes the user keys it checked before its request,
// a decryption the ones it checks after.
TEST_F(KeyServicesTest, WhatChangesDuringTheKeyRequestIsWhatTheOperationUses) {
    const std::string masterPassword = User(kAna)["MasterPassword"].get<std::string>();
    const crypto::RsaPublicKey publicKey = PublicKeyOf(kAnaUserCertificate);
    const Bytes cipherText = publicKey.Encrypt(AsBytes("x"), EncryptionPadding::Pkcs1());
    struct Case {
        const char* name;
        std::function<void()> change;
        bool signatureFails;
        bool decryptionFails;
        ErrorKind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"the same password set again",
         [&] {
             EXPECT_TRUE(Context().MasterPasswordService().TrySetFromPlainText(masterPassword));
         },
         false, false, ErrorKind::InvalidState, ""},
        {"the user keys replaced by keys the password does not open",
         [&] {
             auto changed =
                 std::make_shared<UserKeys>(*Context().SessionService().CurrentUserKeys());
             changed->Salt[0] ^= 0xFF;
             Context().SessionService().SetCurrentUserKeys(changed);
         },
         false, true, ErrorKind::Cryptographic, ""},
        {"the master password released", [&] { Context().MasterPasswordService().Clear(); }, true,
         true, ErrorKind::InvalidState, "No se ha podido leer la contraseña maestra en memoria."},
    };
    const auto original = Context().SessionService().CurrentUserKeys();
    for (const auto& c : cases) {
        for (const bool decrypt : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (decrypt ? ", decryption" : ", signature"));
            Context().SessionService().SetCurrentUserKeys(original);
            ASSERT_TRUE(Context().MasterPasswordService().TrySetFromPlainText(masterPassword));
            std::atomic<bool> changed = false;
            proxy->SetRewriter([&](const std::string& path, CountingProxy::Answer&) {
                if (path.ends_with("/key") && !changed.exchange(true)) c.change();
            });
            Bytes signature;
            const Bytes hash = HashOf(HashAlgorithm::Sha256);
            const Outcome outcome = OutcomeOf([&] {
                if (decrypt) {
                    EXPECT_EQ(Context().DecryptService().Decrypt(cipherText, kAnaUserCertificate,
                                                                 EncryptionPadding::Pkcs1()),
                              ToSecure(AsBytes("x")));
                } else {
                    signature = Context().SignService().SignHash(hash, kAnaUserCertificate,
                                                                 SignaturePadding::Pkcs1());
                }
            });
            proxy->SetRewriter(nullptr);
            EXPECT_TRUE(changed);
            const bool fails = decrypt ? c.decryptionFails : c.signatureFails;
            EXPECT_EQ(outcome.failed, fails) << outcome.message;
            if (fails) {
                EXPECT_EQ(ErrorKindName(outcome.kind), ErrorKindName(c.kind));
                if (!c.message.empty()) {
                    EXPECT_EQ(outcome.message, c.message);
                }
            } else if (!decrypt) {
                EXPECT_TRUE(publicKey.VerifyHash(hash, signature, HashAlgorithm::Sha256,
                                                 SignaturePadding::Pkcs1()));
            }
        }
    }
}

TEST_F(KeyServicesTest, UnsupportedHashLengthFailsOnlyAfterTheWholeUnwrapping) {
    WipeRecord record;
    Context().KeyUnwrapper().SetSecretCleanupObserver(Recording(record));
    const int keyRequests = proxy->CountEndingWith("/key");

    ExpectError(OutcomeOf([&] { Sign(kAcmeSeal, HashAlgorithm::Sha1); }), ErrorKind::Cryptographic,
                "Hash no soportado");

    EXPECT_EQ(proxy->CountEndingWith("/key"), keyRequests + 1);
    EXPECT_EQ(proxy->Count(CompanyKeysPath(kAcmeCompany)), 1);
    EXPECT_EQ(Secrets(record), kAllSeven);
    EXPECT_EQ(record.passwordCopiesReleased, 1);
}

TEST_F(KeyServicesTest, EveryIntermediateSecretIsWipedBeforeItIsFreed) {
    struct Case {
        const char* name;
        std::function<void()> operation;
        std::set<IntermediateSecret> produced;
    };
    const Bytes cipherText =
        PublicKeyOf(kAnaUserCertificate).Encrypt(AsBytes("x"), EncryptionPadding::Pkcs1());
    const std::vector<Case> cases = {
        {"company certificate", [&] { Sign(kAcmeSeal); }, kAllSeven},
        {"user certificate", [&] { Sign(kAnaUserCertificate, HashAlgorithm::Sha512); }, kUserPath},
        {"decryption",
         [&] {
             Context().DecryptService().Decrypt(cipherText, kAnaUserCertificate,
                                                EncryptionPadding::Pkcs1());
         },
         kUserPath},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WipeRecord record;
        Context().KeyUnwrapper().SetSecretCleanupObserver(Recording(record));
        const Outcome outcome = OutcomeOf(c.operation);
        EXPECT_FALSE(outcome.failed) << outcome.message;
        EXPECT_EQ(Secrets(record), c.produced);
        EXPECT_EQ(record.passwordCopiesReleased, 1);
    }
}

TEST_F(KeyServicesTest, WrongHeldPasswordFailsAtTheUserKeyAndWipesWhatWasMade) {
    // The user keys changed after the password was proven: it no longer opens them.
    auto changed = std::make_shared<UserKeys>(*Context().SessionService().CurrentUserKeys());
    changed->Salt[0] ^= 0xFF;
    Context().SessionService().SetCurrentUserKeys(changed);
    WipeRecord record;
    Context().KeyUnwrapper().SetSecretCleanupObserver(Recording(record));

    const Outcome outcome = OutcomeOf([&] { Sign(kAcmeSeal); });

    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(ErrorKindName(outcome.kind), ErrorKindName(ErrorKind::Cryptographic));
    EXPECT_EQ(Secrets(record),
              (std::set<IntermediateSecret>{IntermediateSecret::PasswordUtf8,
                                            IntermediateSecret::UserKeyEncryptionKey}));
    EXPECT_EQ(record.passwordCopiesReleased, 1);
    EXPECT_EQ(proxy->Count(CompanyKeysPath(kAcmeCompany)), 0);
}

}  // namespace
}  // namespace zentrika::agent::test
