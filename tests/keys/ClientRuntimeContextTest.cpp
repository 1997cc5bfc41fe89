// The composition root: one set of services, wired to one another, returned to the signed-out
// state by ClearSession — also while a key operation runs on another thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/storage/ClientAppSettings.h"
#include "platform/FileUtil.h"
#include "tests/keys/KeysTestSupport.h"

namespace zentrika::agent::test {
namespace {

using crypto::EncryptionPadding;
using crypto::HashAlgorithm;
using crypto::SignaturePadding;

constexpr const char* kNoSession = "No hay una sesion autenticada y contraseña maestra disponible.";

TEST(ClientRuntimeContextTest, ProcessWideContextUsesTheSettingsAddressAndIsCreatedOnce) {
    const auto settings = ClientAppSettings::LocalSettingsPath();
    std::filesystem::create_directories(settings.parent_path());
    const std::string json = R"({"DefaultApiBaseUrl": "  http://127.0.0.1:9/api/  "})";
    platform::WriteFileAtomic(settings, AsBytes(json), 0600);

    ClientRuntimeContext& context = ClientRuntimeContext::Current();

    EXPECT_EQ(&ClientRuntimeContext::Current(), &context);
    EXPECT_EQ(context.SessionService().ApiBaseUrl(), "http://127.0.0.1:9/api/");
    EXPECT_FALSE(context.SessionService().CurrentToken());
    EXPECT_FALSE(context.MasterPasswordService().HasMasterPassword());
    EXPECT_TRUE(context.CertService().GetCertificateIds().empty());
}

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
    ASSERT_EQ(proxy->Count(CompanyKeysPath(kAcmeCompany)), 2);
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

    // Signed in again, both caches start empty: the company keys are requested anew.
    SignIn(kAna);
    LoadCertificatesOf(kAna);
    sign();
    decrypt();
    EXPECT_EQ(proxy->Count(CompanyKeysPath(kAcmeCompany)), 4);
}

bool IsExpectedRaceFailure(const Outcome& outcome) {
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

TEST_F(ClientRuntimeContextSessionTest, ClearSessionDuringKeyOperationsNeverBreaksThem) {
    SignIn(kAna);
    const auto certificates = LoadCertificatesOf(kAna);
    const auto token = Context().SessionService().CurrentToken();
    const auto userKeys = Context().SessionService().CurrentUserKeys();
    const std::string masterPassword = User(kAna)["MasterPassword"];
    const Bytes hash = crypto::Digest(HashAlgorithm::Sha256, AsBytes("albarán"));
    const crypto::RsaPublicKey companyKey = PublicKeyOf(kAcmeSeal);
    const crypto::RsaPublicKey userKey = PublicKeyOf(kAnaUserCertificate);
    const Bytes cipherText = userKey.Encrypt(AsBytes("secreto"), EncryptionPadding::Pkcs1());

    int succeeded = 0;
    int failed = 0;
    constexpr int kIterations = 50;
    for (int i = 0; i < kIterations; ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            Context().SessionService().SetCurrentToken(token);
            Context().SessionService().SetCurrentUserKeys(userKeys);
            ASSERT_TRUE(Context().MasterPasswordService().TrySetFromPlainText(masterPassword));
            Context().CertService().UpdateCertificates(certificates);
        }
        std::atomic<bool> started = false;
        Outcome outcome;
        const bool signing = i % 2 == 0;
        std::thread worker([&] {
            started = true;
            outcome = OutcomeOf([&] {
                if (signing) {
                    const Bytes signature = Context().SignService().SignHash(
                        hash, kAcmeSeal, SignaturePadding::Pkcs1());
                    EXPECT_TRUE(companyKey.VerifyHash(hash, signature, HashAlgorithm::Sha256,
                                                      SignaturePadding::Pkcs1()));
                } else {
                    EXPECT_EQ(Context().DecryptService().Decrypt(cipherText, kAnaUserCertificate,
                                                                 EncryptionPadding::Pkcs1()),
                              ToSecure(AsBytes("secreto")));
                }
            });
        });
        while (!started) std::this_thread::yield();
        // Spread the clearing over the operation's stages, from its first check to its end.
        std::this_thread::sleep_for(std::chrono::milliseconds((i * 7) % 120));
        Context().ClearSession();
        worker.join();
        if (outcome.failed) {
            ++failed;
            EXPECT_TRUE(IsExpectedRaceFailure(outcome))
                << ErrorKindName(outcome.kind) << ": " << outcome.message;
        } else {
            ++succeeded;
        }
    }
    RecordProperty("succeeded", succeeded);
    RecordProperty("failed", failed);
    EXPECT_EQ(succeeded + failed, kIterations);
    EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace zentrika::agent::test
