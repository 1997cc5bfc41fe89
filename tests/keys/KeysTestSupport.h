#pragma once

// What the key tests share: the certificate service simulator behind a counting relay, a
// composition root signed in to it with a demo user's master password, and the demo
// certificates loaded into the store and the registry.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/ClientRuntimeContext.h"
#include "platform/Crypto.h"
#include "platform/Error.h"
#include "tests/keys/CountingProxy.h"
#include "tests/support/SimulatorProcess.h"

namespace zentrika::agent::test {

inline constexpr const char* kAna = "ana.garcia";
inline constexpr const char* kBruno = "bruno.lopez";

// Demo certificates by their role in the tests.
inline constexpr const char* kAcmeSeal = "4b6e2f10-8c3d-4a5b-9e7f-10a1b2c3d4e1";
inline constexpr const char* kAcmeLegacyPkcs1Pem = "4b6e2f10-8c3d-4a5b-9e7f-10a1b2c3d4e3";
inline constexpr const char* kNorteSeal = "7c8d9e0f-1a2b-4c3d-8e4f-20b1c2d3e4f1";
inline constexpr const char* kAnaUserCertificate = "e1d2c3b4-a5f6-4789-9abc-30c1d2e3f4a1";
inline constexpr const char* kBrunoUserPkcs8Pem = "e1d2c3b4-a5f6-4789-9abc-30c1d2e3f4a2";
inline constexpr const char* kAcmeCompany = "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b";

using crypto::EncryptionPadding;
using crypto::HashAlgorithm;
using crypto::SignaturePadding;

// What either key service answers without a session or a master password.
inline constexpr const char* kNoSession =
    "No hay una sesion autenticada y contraseña maestra disponible.";

inline std::string CompanyKeysPath(const std::string& companyId) {
    return "/v1/auth/company-keys/" + companyId;
}

// The kind and message an operation failed with; `failed` is false when it succeeded.
struct Outcome {
    bool failed = false;
    ErrorKind kind = ErrorKind::InvalidState;
    std::string message;
    std::string argumentName;
};
Outcome OutcomeOf(const std::function<void()>& operation);
void ExpectError(const Outcome& outcome, ErrorKind kind, const std::string& message);

class SimulatorBackedTest : public ::testing::Test {
protected:
    void SetUp() override;

    // Signs in as the demo user and sets the master password.
    void SignIn(const std::string& userName);
    // Imports the certificates the demo user may use into the store and registers them.
    std::vector<CertificateWithPublicDto> LoadCertificatesOf(const std::string& userName);
    crypto::RsaPublicKey PublicKeyOf(const std::string& certificateId) const;
    const nlohmann::json& User(const std::string& userName) const {
        return simulator->User(userName);
    }

    ClientRuntimeContext& Context() { return *context; }

    std::unique_ptr<zentrika::test::SimulatorProcess> simulator;
    std::unique_ptr<CountingProxy> proxy;
    std::unique_ptr<ClientRuntimeContext> context;
};

}  // namespace zentrika::agent::test
