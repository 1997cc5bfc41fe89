// Applications open a key and sign at once, over and over: the provider loaded in this process
// (dlopen, as a host application's key storage router does) against the agent's pipe server.

#include <gtest/gtest.h>

#include <future>

#include "platform/Crypto.h"
#include "tests/support/E2eRig.h"
#include "tools/keytool/KeyToolError.h"
#include "tools/keytool/ProviderLibrary.h"

namespace zentrika::test::e2e {
namespace {

constexpr char kUser[] = "ana.garcia";
constexpr char kProviderName[] = "Zentrika Key Storage Provider";

class BackToBackTest : public ::testing::Test {
protected:
    void SetUp() override {
        simulator_ = std::make_unique<SimulatorRig>();
        const auto companies = simulator_->CompaniesOf(kUser);
        agent_ = std::make_unique<AgentRig>(*simulator_, kUser,
                                            std::vector<std::string>{companies.front()});
        agent_->StartServer();
        library_ = keytool::ProviderLibrary::Load(ZENTRIKA_KSP_PATH, kProviderName);
        session_ = library_->OpenProvider();
        certificate_ =
            &agent_->LoadedOfKind(agent::CertificateKind::CompanyUser, companies.front());
        publicKey_.emplace(crypto::X509Certificate::FromPem(
                               simulator_->Certificate(certificate_->record.Id)["CertificatePem"]
                                   .get<std::string>())
                               .PublicKey());
    }
    void TearDown() override {
        session_.reset();
        library_.reset();
        agent_.reset();
        simulator_.reset();
    }

    std::unique_ptr<SimulatorRig> simulator_;
    std::unique_ptr<AgentRig> agent_;
    std::shared_ptr<keytool::ProviderLibrary> library_;
    std::unique_ptr<keytool::ProviderSession> session_;
    const LoadedCertificate* certificate_ = nullptr;
    std::optional<crypto::RsaPublicKey> publicKey_;
};

TEST_F(BackToBackTest, AThousandOpenThenSignSequencesInARowAllSucceed) {
    // Open, size query, sign, free: the next OpenKey arrives right after the previous answer,
    // so the server's next listening instance must already exist when an answer is read.
    constexpr int kSequences = 1000;
    int failures = 0;
    for (int i = 0; i < kSequences; ++i) {
        const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256,
                                          AsBytes("secuencia " + std::to_string(i)));
        try {
            const auto key = session_->OpenKey(certificate_->record.Id);
            const Bytes signature = key.SignHash(hash, crypto::HashAlgorithm::Sha256);
            if (i % 100 == 0 || i == kSequences - 1) {
                EXPECT_TRUE(publicKey_->VerifyHash(hash, signature, crypto::HashAlgorithm::Sha256,
                                                   crypto::SignaturePadding::Pkcs1()))
                    << "sequence " << i;
            }
        } catch (const keytool::KeyToolError& e) {
            ADD_FAILURE() << "sequence " << i << ": " << e.what();
            if (++failures > 5) return;
        }
    }
}

TEST_F(BackToBackTest, ASecondCallWhileOneIsServedFailsAtOnce) {
    const auto key = session_->OpenKey(certificate_->record.Id);
    const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes("primera"));

    agent_->Gate().HoldNextCall();
    auto first = std::async(std::launch::async,
                            [&] { return key.SignHash(hash, crypto::HashAlgorithm::Sha256); });
    ASSERT_TRUE(agent_->Gate().WaitUntilHeld(std::chrono::seconds(60)));

    // The agent's only instance is busy: no queue, no wait for a time-out.
    const auto start = std::chrono::steady_clock::now();
    try {
        key.SignHash(hash, crypto::HashAlgorithm::Sha256);
        ADD_FAILURE() << "a second call was served while the first one was";
    } catch (const keytool::ProviderCallError& e) {
        EXPECT_EQ(e.status(), NTE_INTERNAL_ERROR) << e.what();
    }
    try {
        session_->OpenKey(certificate_->record.Id);
        ADD_FAILURE() << "a key was opened while the agent was busy";
    } catch (const keytool::ProviderCallError& e) {
        EXPECT_EQ(e.status(), NTE_BAD_KEYSET) << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

    agent_->Gate().Release();
    const Bytes signature = first.get();
    EXPECT_TRUE(publicKey_->VerifyHash(hash, signature, crypto::HashAlgorithm::Sha256,
                                       crypto::SignaturePadding::Pkcs1()));
}

}  // namespace
}  // namespace zentrika::test::e2e
