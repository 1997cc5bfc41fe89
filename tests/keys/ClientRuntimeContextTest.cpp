// The composition root: one set of services, wired to one another, returned to the signed-out
// state by ClearSession — also while a key operation runs on another thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "tests/keys/KeysTestSupport.h"

namespace zentrika::agent::test {
namespace {

TEST(ClientRuntimeContextTest, ClearSessionOnAFreshContextIsHarmless) {
    ClientRuntimeContext context("http://127.0.0.1:9");
    context.ClearSession();
    context.ClearSession();
    EXPECT_FALSE(context.SessionService().CurrentToken());
    EXPECT_FALSE(context.SessionService().CurrentUserKeys());
    EXPECT_FALSE(context.MasterPasswordService().HasMasterPassword());
}

class ClientRuntimeContextSessionTest : public SimulatorBackedTest {};

TEST_F(ClientRuntimeContextSessionTest, ClearSessionSignsOutEveryServiceAndKeepsTheObjects) {
    SignIn(kAna);
    LoadCertificatesOf(kAna);
    const Bytes hash = crypto::Digest(HashAlgorithm::Sha256, AsBytes("pedido"));
    const Bytes cipherText =
        PublicKeyOf(kAcmeSeal).Encrypt(AsBytes("x"), EncryptionPadding::Pkcs1());
    auto sign = [&] {
        return Context().SignService().SignHash(hash, kAcmeSeal, SignaturePadding::Pkcs1());
    };
    auto decrypt = [&] {
        return Context().DecryptService().Decrypt(cipherText, kAcmeSeal,
                                                  EncryptionPadding::Pkcs1());
    };
    sign();
    decrypt();
    ASSERT_EQ(proxy->Count(CompanyKeysPath(kAcmeCompany)), 1);  // one cache for both
    const void* services[] = {&Context().SessionService(), &Context().MasterPasswordService(),
                              &Context().SignService(), &Context().CertService(),
                              &Context().DecryptService()};

    Context().ClearSession();
    Context().ClearSession();

    const void* after[] = {&Context().SessionService(), &Context().MasterPasswordService(),
                           &Context().SignService(), &Context().CertService(),
                           &Context().DecryptService()};
    EXPECT_TRUE(std::equal(std::begin(services), std::end(services), std::begin(after)));
    EXPECT_FALSE(Context().SessionService().CurrentToken());
    EXPECT_FALSE(Context().SessionService().CurrentUserKeys());
    EXPECT_FALSE(Context().MasterPasswordService().HasMasterPassword());
    EXPECT_EQ(Context().MasterPasswordService().SecurePassword(), nullptr);
    EXPECT_TRUE(Context().CertService().GetCertificateIds().empty());
    ExpectError(OutcomeOf(sign), ErrorKind::InvalidState, kNoSession);
    ExpectError(OutcomeOf(decrypt), ErrorKind::InvalidState, kNoSession);

    // Signed in again, the cache starts empty: the company keys are requested anew.
    SignIn(kAna);
    LoadCertificatesOf(kAna);
    sign();
    decrypt();
    EXPECT_EQ(proxy->Count(CompanyKeysPath(kAcmeCompany)), 2);
}

bool IsExpectedClearingFailure(const Outcome& outcome) {
    // Each service fails by its own rules, depending on what was cleared when it looked.
    static const std::vector<std::pair<ErrorKind, std::string>> exact = {
        {ErrorKind::InvalidState, kNoSession},
        {ErrorKind::InvalidState, "No se han cargado las claves del usuario en memoria."},
        {ErrorKind::InvalidState, "No se ha podido leer la contraseña maestra en memoria."},
        {ErrorKind::Cryptographic,
         "No se pudo resolver el certificado cargado para obtener su clave privada."},
        {ErrorKind::Cryptographic,
         "No se pudo resolver el certificado cargado para obtener sus claves de "
         "desencriptación."},
        {ErrorKind::InvalidState, "No hay un token válido para obtener la clave del certificado."},
        {ErrorKind::InvalidState, "No hay un token válido para obtener las claves de la compañía."},
    };
    // The token may vanish between the API client's check and its request: the service then
    // answers 401 and the client reports the status with the answer's body.
    static const std::vector<std::string> prefixes = {
        "No se pudo obtener la clave del certificado.",
        "No se pudieron obtener las claves de la compañía.",
    };
    for (const auto& [kind, message] : exact) {
        if (outcome.kind == kind && outcome.message == message) return true;
    }
    for (const auto& prefix : prefixes) {
        if (outcome.kind == ErrorKind::InvalidState && outcome.message.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

// The session cleared at each stage of a key operation: before it starts, while one of its
// requests is in flight (from the relay's thread, which calls the rewriter before it answers),
// and after it ended. Each case has one outcome: a failure with one of the services' own
// messages, or a whole, verified result (a seal's signature cleared while its company keys are
// requested still completes) — never a wrong result.
TEST_F(ClientRuntimeContextSessionTest, ClearSessionAtEachStageOfAKeyOperation) {
    SignIn(kAna);
    const auto certificates = LoadCertificatesOf(kAna);
    const auto token = Context().SessionService().CurrentToken();
    const auto userKeys = Context().SessionService().CurrentUserKeys();
    const std::string masterPassword = User(kAna)["MasterPassword"];
    const Bytes hash = crypto::Digest(HashAlgorithm::Sha256, AsBytes("albarán"));
    const crypto::RsaPublicKey companyKey = PublicKeyOf(kAcmeSeal);
    const crypto::RsaPublicKey userKey = PublicKeyOf(kAnaUserCertificate);
    const Bytes cipherText = userKey.Encrypt(AsBytes("secreto"), EncryptionPadding::Pkcs1());

    enum class Stage { Before, DuringRequest, After };
    struct Case {
        const char* name;
        bool signing;  // a company seal's signature; otherwise a user certificate's decryption
        Stage stage;
        std::function<bool(const std::string& path)> request;  // DuringRequest: which one
        bool fails;
    };
    const auto companyKeys = [](const std::string& path) { return path == CompanyKeysPath(kAcmeCompany); };
    const auto certificateKey = [](const std::string& path) { return path.ends_with("/key"); };
    const std::vector<Case> cases = {
        {"signature, cleared before it starts", true, Stage::Before, nullptr, true},
        {"signature, cleared while the company keys are requested", true, Stage::DuringRequest,
         companyKeys, false},
        {"signature, cleared while the certificate key is requested", true, Stage::DuringRequest,
         certificateKey, true},
        {"signature, cleared after it ended", true, Stage::After, nullptr, false},
        {"decryption, cleared before it starts", false, Stage::Before, nullptr, true},
        {"decryption, cleared while the certificate key is requested", false, Stage::DuringRequest,
         certificateKey, true},
        {"decryption, cleared after it ended", false, Stage::After, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Context().SessionService().SetCurrentToken(token);
        Context().SessionService().SetCurrentUserKeys(userKeys);
        ASSERT_TRUE(Context().MasterPasswordService().TrySetFromPlainText(masterPassword));
        Context().CertService().UpdateCertificates(certificates);

        std::atomic<bool> cleared = false;
        if (c.stage == Stage::DuringRequest) {
            proxy->SetRewriter([&](const std::string& path, CountingProxy::Answer&) {
                if (c.request(path) && !cleared.exchange(true)) Context().ClearSession();
            });
        } else if (c.stage == Stage::Before) {
            Context().ClearSession();
        }
        const Outcome outcome = OutcomeOf([&] {
            if (c.signing) {
                const Bytes signature =
                    Context().SignService().SignHash(hash, kAcmeSeal, SignaturePadding::Pkcs1());
                EXPECT_TRUE(companyKey.VerifyHash(hash, signature, HashAlgorithm::Sha256,
                                                  SignaturePadding::Pkcs1()));
            } else {
                EXPECT_EQ(Context().DecryptService().Decrypt(cipherText, kAnaUserCertificate,
                                                             EncryptionPadding::Pkcs1()),
                          ToSecure(AsBytes("secreto")));
            }
        });
        proxy->SetRewriter(nullptr);

        if (c.stage == Stage::DuringRequest) {
            EXPECT_TRUE(cleared) << "the request was never made";
        }
        EXPECT_EQ(outcome.failed, c.fails) << outcome.message;
        if (c.stage == Stage::Before) {
            ExpectError(outcome, ErrorKind::InvalidState, kNoSession);
        } else if (outcome.failed) {
            EXPECT_TRUE(IsExpectedClearingFailure(outcome))
                << ErrorKindName(outcome.kind) << ": " << outcome.message;
        }
        if (c.stage == Stage::After) Context().ClearSession();
        EXPECT_FALSE(Context().SessionService().CurrentToken());
        EXPECT_FALSE(Context().MasterPasswordService().HasMasterPassword());
    }
}

}  // namespace
}  // namespace zentrika::agent::test
