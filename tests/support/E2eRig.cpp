/*
 * Implements the end-to-end rigs. SimulatorRig starts the simulator process and looks up demo
 * users and certificates in the JSON description it exposes. GatedSignService wraps the agent's
 * signing service with a one-shot hold and an optional per-call timer, guarded by one mutex and
 * condition variable. AgentRig builds an AgentSession aimed at the simulator, signs in, unlocks,
 * loads the offered certificates and can run a pipe server whose signing calls pass through the
 * gate, while certificate and decryption calls go straight to the session's services.
 */
#include "tests/support/E2eRig.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "agent/certificates/CertUtil.h"
#include "agent/certificates/CertificateImporter.h"
#include "agent/keys/CertificateKeyUnwrapper.h"

namespace zentrika::test::e2e {

// ---- SimulatorRig

SimulatorRig::SimulatorRig(const std::vector<std::string>& extraArgs)
    : process_(SimulatorProcess::Start(extraArgs)) {}

SimulatorRig::SimulatorRig(const SimulatorOptions& options)
    : process_(SimulatorProcess::Start(options)) {}

// Linear search of the "Users" array by "UserName". The returned reference points into the
// description, and out_of_range is thrown when no user matches.
const nlohmann::json& SimulatorRig::User(const std::string& userName) const {
    for (const auto& user : Description()["Users"])
        if (user["UserName"] == userName) return user;
    throw std::out_of_range("no demo user " + userName);
}

const nlohmann::json& SimulatorRig::Certificate(const std::string& id) const {
    for (const auto& certificate : Description()["Certificates"])
        if (certificate["Id"] == id) return certificate;
    throw std::out_of_range("no demo certificate " + id);
}

// The conversion of each "CompanyId" to std::string throws if it is not a JSON string.
std::vector<std::string> SimulatorRig::CompaniesOf(const std::string& userName) const {
    std::vector<std::string> ids;
    for (const auto& membership : User(userName)["Companies"])
        ids.push_back(membership["CompanyId"]);
    return ids;
}

// ---- GatedSignService

Bytes GatedSignService::SignHash(ByteView hash, const std::string& keyName,
                                 const crypto::SignaturePadding& padding) {
    // The timer is copied under the lock so that TimeCalls can replace it while a call runs.
    CallTimer timer;
    {
        std::unique_lock lock(mutex_);
        // Only the first call after HoldNextCall is held, because holdNext_ is cleared under the
        // lock and concurrent calls pass straight through. The held call blocks, with no time
        // limit, until Release.
        if (holdNext_) {
            holdNext_ = false;
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
        timer = timer_;
    }
    // Timing covers only the inner call, so a held call's wait is not counted.
    if (!timer) return inner_.SignHash(hash, keyName, padding);
    const auto start = std::chrono::steady_clock::now();
    Bytes signature = inner_.SignHash(hash, keyName, padding);
    timer(std::chrono::steady_clock::now() - start);
    return signature;
}

void GatedSignService::TimeCalls(CallTimer timer) {
    std::lock_guard lock(mutex_);
    timer_ = std::move(timer);
}

// Resets held_ and released_ so that an earlier Release does not let the new held call through.
void GatedSignService::HoldNextCall() {
    std::lock_guard lock(mutex_);
    holdNext_ = true;
    held_ = released_ = false;
}

bool GatedSignService::WaitUntilHeld(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_; });
}

// Clearing holdNext_ means that when no call has arrived yet, the next one passes unheld;
// released_ stays true until the next HoldNextCall.
void GatedSignService::Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    holdNext_ = false;
    changed_.notify_all();
}

// ---- AgentRig

namespace {
// Over HTTPS the agent trusts the simulator's demo authority, as ExtraTrustedCaFile makes it.
agent::AgentSessionOptions SessionOptions(const SimulatorRig& simulator) {
    agent::AgentSessionOptions options;
    options.apiBaseUrl = simulator.BaseUrl();
    if (simulator.Process().Tls()) options.http.caBundlePath = simulator.Process().CaFile();
    return options;
}
}  // namespace

// session_ is declared before gate_, so it is built first and gate_ can wrap its signing service.
// An unlock refused by the session throws before any certificate is loaded.
AgentRig::AgentRig(const SimulatorRig& simulator, const std::string& userName,
                   const std::vector<std::string>& companyIds)
    : session_(std::make_unique<agent::AgentSession>(SessionOptions(simulator))),
      gate_(session_->Context().SignService()) {
    const auto& user = simulator.User(userName);
    session_->SignInWithPasswordAsync(userName, SecretString(user["Password"].get<std::string>()), false)
        .waitForFinished();
    if (!session_->UnlockAsync(SecretString(user["MasterPassword"].get<std::string>()), false).result())
        throw std::runtime_error("the demo master password was refused");
    const auto offered = session_->OfferedCertificatesAsync(companyIds).result();
    for (const auto& record : session_->LoadCertificatesAsync(offered).result()) {
        loaded_.push_back(
            {*record, agent::CertificateImporter::ReadPublicPart(record->Id, record->PublicPart)
                          .Thumbprint()});
    }
}

// Releasing first lets a serving thread held in the gate finish before Close stops the server.
AgentRig::~AgentRig() {
    gate_.Release();
    Close();
}

const LoadedCertificate& AgentRig::LoadedOfKind(agent::CertificateKind kind,
                                                const std::string& companyId) const {
    for (const auto& loaded : loaded_)
        if (loaded.record.Kind == kind && loaded.record.CompanyId == companyId) return loaded;
    throw std::out_of_range("no loaded certificate of that kind in company " + companyId);
}

// Calling it again while a server runs does nothing. Only signing passes through gate_.
void AgentRig::StartServer() {
    if (server_) return;
    server_ = std::make_unique<server::Server>(gate_, Context().CertService(),
                                               Context().DecryptService());
    server_->Start();
}

void AgentRig::StopServer() {
    if (!server_) return;
    server_->Stop();
    server_.reset();
}

// The server is stopped before the session shuts down, so no request reaches services that are
// being cleared.
std::size_t AgentRig::Close() {
    StopServer();
    return session_->Shutdown();
}

// der is filled inside the callback that receives the unwrapped key, and the key object does not
// leave that callback.
SecureBytes AgentRig::UnwrapPrivateKeyDer(const std::string& keyName) {
    SecureBytes der;
    Context().KeyUnwrapper().UseCertificateKey(keyName, agent::UserKeysCheck::BeforeCertificateKeyRequest,
                                [&](const crypto::RsaPrivateKey& key) { der = key.ToPkcs8Der(); });
    return der;
}

}  // namespace zentrika::test::e2e
