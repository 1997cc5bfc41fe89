/*
 * Starts a simulator process for end-to-end tests and drives an agent against it. SimulatorRig
 * looks up demo users, certificates and company memberships in the simulator's JSON description.
 * AgentRig builds a client runtime context for the simulator, logs in, sets the master password
 * and loads the demo certificates, and can serve them through a server whose signing passes
 * through a GatedSignService. The gate lets a test park one signing call mid-flight: HoldNextCall
 * arms it, WaitUntilHeld sees the call parked, and Release lets it go on.
 */
#include "tests/e2e/E2eRig.h"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include "agent/certificates/CertUtil.h"
#include "agent/keys/CertificateKeyUnwrapper.h"

namespace zentrika::test::e2e {

// ---- SimulatorRig

SimulatorRig::SimulatorRig(const std::vector<std::string>& extraArgs)
    : process_(SimulatorProcess::Start(extraArgs)) {}

SimulatorRig::SimulatorRig(const SimulatorOptions& options)
    : process_(SimulatorProcess::Start(options)) {}

// Linear search where the first entry with a matching UserName wins; an unknown name throws
// out_of_range instead of returning an empty object.
const nlohmann::json& SimulatorRig::User(const std::string& userName) const {
    for (const auto& user : Description()["Users"])
        if (user["UserName"] == userName) return user;
    throw std::out_of_range("no demo user " + userName);
}

// Same search over the certificates, matched on Id.
const nlohmann::json& SimulatorRig::Certificate(const std::string& id) const {
    for (const auto& certificate : Description()["Certificates"])
        if (certificate["Id"] == id) return certificate;
    throw std::out_of_range("no demo certificate " + id);
}

// Keeps the order of the user's memberships; an unknown user throws from User.
std::vector<std::string> SimulatorRig::CompaniesOf(const std::string& userName) const {
    std::vector<std::string> ids;
    for (const auto& membership : User(userName)["Companies"])
        ids.push_back(membership["CompanyId"]);
    return ids;
}

// ---- GatedSignService

Bytes GatedSignService::SignHash(ByteView hash, const std::string& keyName,
                                 const crypto::SignaturePadding& padding) {
    {
        // The scope ends before inner_ is called, so the real signing runs without mutex_ held and
        // the gate's other methods don't wait on it.
        std::unique_lock lock(mutex_);
        // The flag is cleared before waiting, so only one call parks per HoldNextCall; concurrent
        // and later calls pass straight through.
        if (holdNext_) {
            holdNext_ = false;
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        }
    }
    return inner_.SignHash(hash, keyName, padding);
}

// Resets released_ so an earlier Release can't satisfy the next parked call's wait at once.
void GatedSignService::HoldNextCall() {
    std::lock_guard lock(mutex_);
    holdNext_ = true;
    held_ = released_ = false;
}

// Returns false if no call reached the gate within timeout; the predicate also covers a call that
// parked before this wait began.
bool GatedSignService::WaitUntilHeld(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return held_; });
}

// Clearing holdNext_ means that, if no call has arrived yet, the next call is not parked at all.
void GatedSignService::Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    holdNext_ = false;
    changed_.notify_all();
}

// ---- AgentRig

namespace {
// Over HTTPS the agent trusts the simulator's demo authority, as ExtraTrustedCaFile makes it.
agent::ZentrikaApiSessionOptions SessionOptions(const SimulatorRig& simulator) {
    agent::ZentrikaApiSessionOptions options;
    // The CA bundle is set only when the simulator serves TLS.
    if (simulator.Process().Tls()) options.http.caBundlePath = simulator.Process().CaFile();
    return options;
}
}  // namespace

AgentRig::AgentRig(const SimulatorRig& simulator, const std::string& userName,
                   const std::vector<std::string>& companyIds)
    : context_(std::make_unique<agent::ClientRuntimeContext>(simulator.BaseUrl(), nullptr,
                                                             SessionOptions(simulator))),
      gate_(context_->SignService()) {
    const auto& user = simulator.User(userName);
    // result() blocks until login completes; the master password and certificate loading below
    // need the session.
    context_->SessionService()
        .LoginAsync(userName, user["Password"].get<std::string>(), false)
        .result();
    if (!context_->MasterPasswordService().TrySetFromPlainText(
            user["MasterPassword"].get<std::string>()))
        throw std::runtime_error("the demo master password was refused");
    demoagent::DemoCertificateLoader loader(context_->SessionService(), context_->CertService());
    loaded_ = loader.Load(companyIds);
}

// Releases first so a call parked in the gate can finish before Close stops the server.
AgentRig::~AgentRig() {
    gate_.Release();
    Close();
}

const demoagent::LoadedCertificate& AgentRig::LoadedOfKind(agent::CertificateKind kind,
                                                           const std::string& companyId) const {
    // First certificate matching both kind and company; none throws out_of_range.
    for (const auto& loaded : loaded_)
        if (loaded.record.Kind == kind && loaded.record.CompanyId == companyId) return loaded;
    throw std::out_of_range("no loaded certificate of that kind in company " + companyId);
}

void AgentRig::StartServer() {
    // Repeat calls are no-ops while a server exists.
    if (server_) return;
    server_ = std::make_unique<server::Server>(gate_, context_->CertService(),
                                               context_->DecryptService());
    server_->Start();
}

void AgentRig::StopServer() {
    if (!server_) return;
    server_->Stop();
    server_.reset();
}

// Returns how many certificates naming the provider were removed from the platform store.
std::size_t AgentRig::Close() {
    StopServer();
    const std::size_t removed =
        agent::CertUtil::RemoveCertificatesByKspProvider(agent::kZentrikaKspProviderName);
    context_->ClearSession();
    return removed;
}

SecureBytes AgentRig::UnwrapPrivateKeyDer(const std::string& keyName) {
    agent::CertificateKeyUnwrapper unwrapper(
        context_->SessionService(), context_->MasterPasswordService(), context_->CertService());
    // Filled only inside the callback; if the callback is never invoked, an empty value is
    // returned.
    SecureBytes der;
    unwrapper.UseCertificateKey(keyName, agent::UserKeysCheck::BeforeCertificateKeyRequest,
                                [&](const crypto::RsaPrivateKey& key) { der = key.ToPkcs8Der(); });
    return der;
}

}  // namespace zentrika::test::e2e
