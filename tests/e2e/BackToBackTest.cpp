// Applications open a key and sign at once, over and over: the provider loaded in this process
// (dlopen, as a host application's key storage router does) against the agent's pipe server.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/Crypto.h"
#include "tests/support/E2eRig.h"
#include "tools/keytool/KeyToolError.h"
#include "tools/keytool/ProviderLibrary.h"
#include "tests/support/WaitUntil.h"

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

TEST_F(BackToBackTest, CallsWhileOneIsHeldAreServedSideBySide) {
    const auto key = session_->OpenKey(certificate_->record.Id);
    const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes("primera"));

    agent_->Gate().HoldNextCall();
    auto first = std::async(std::launch::async,
                            [&] { return key.SignHash(hash, crypto::HashAlgorithm::Sha256); });
    ASSERT_TRUE(agent_->Gate().WaitUntilHeld(std::chrono::seconds(60)));

    // Another application signs and opens keys while the first call is held.
    const Bytes other = crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes("segunda"));
    const Bytes signature = session_->OpenKey(certificate_->record.Id)
                                .SignHash(other, crypto::HashAlgorithm::Sha256);
    EXPECT_TRUE(publicKey_->VerifyHash(other, signature, crypto::HashAlgorithm::Sha256,
                                       crypto::SignaturePadding::Pkcs1()));

    agent_->Gate().Release();
    EXPECT_TRUE(publicKey_->VerifyHash(hash, first.get(), crypto::HashAlgorithm::Sha256,
                                       crypto::SignaturePadding::Pkcs1()));
}

// Applications keep signing on several threads while the user's session is cleared under
// them: every call either succeeds with a valid signature or fails with a clean status.
TEST_F(BackToBackTest, ClearSessionDuringOperationsGivesCleanAnswers) {
    constexpr int kThreads = 4;
    std::atomic<bool> running{true};
    std::atomic<int> succeeded{0}, failedCleanly{0}, unexpected{0};
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto session = library_->OpenProvider();
            for (int i = 0; running; ++i) {
                const Bytes hash = crypto::Digest(
                    crypto::HashAlgorithm::Sha256,
                    AsBytes("borrar " + std::to_string(t) + " " + std::to_string(i)));
                try {
                    const Bytes signature = session->OpenKey(certificate_->record.Id)
                                                .SignHash(hash, crypto::HashAlgorithm::Sha256);
                    if (publicKey_->VerifyHash(hash, signature, crypto::HashAlgorithm::Sha256,
                                               crypto::SignaturePadding::Pkcs1())) {
                        ++succeeded;
                    } else {
                        ++unexpected;
                    }
                } catch (const keytool::ProviderCallError& e) {
                    if (e.status() == NTE_INTERNAL_ERROR || e.status() == NTE_BAD_KEYSET ||
                        e.status() == NTE_BAD_KEY) {
                        ++failedCleanly;
                    } else {
                        ++unexpected;
                    }
                }
            }
        });
    }
    // Let a few signatures through, then clear the session while calls are in flight.
    WaitUntil([&] { return succeeded >= kThreads; }, std::chrono::seconds(120));
    agent_->Context().ClearSession();
    const int failedBefore = failedCleanly;
    WaitUntil([&] { return failedCleanly >= failedBefore + kThreads; }, std::chrono::seconds(120));
    running = false;
    threads.clear();
    EXPECT_GE(succeeded.load(), kThreads);
    EXPECT_GE(failedCleanly.load(), kThreads);
    EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
}  // namespace zentrika::test::e2e
