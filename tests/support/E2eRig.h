#pragma once

// The parts of the road of one signature that the end-to-end tests and the benchmark set up:
// the certificate service simulator as a child process, and the agent's core in this process
// (composition root, sign-in, master password, certificates of chosen companies in the store
// and the registry, the pipe server). Applications then reach the agent through the provider,
// either as separate key tool processes or with the provider loaded here.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/ClientRuntimeContext.h"
#include "agent/app/AgentSession.h"
#include "server/Server.h"
#include "server/ServiceInterfaces.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SimulatorProcess.h"

namespace zentrika::test::e2e {

class SimulatorRig {
public:
    // Starts the simulator on an ephemeral loopback port, through the shared launcher.
    explicit SimulatorRig(const std::vector<std::string>& extraArgs = {});
    explicit SimulatorRig(const SimulatorOptions& options);

    std::string BaseUrl() const { return process_->BaseUrl(); }
    const nlohmann::json& Description() const { return process_->description(); }
    const nlohmann::json& User(const std::string& userName) const;
    const nlohmann::json& Certificate(const std::string& id) const;
    // Ids of the user's companies, in the description's order.
    std::vector<std::string> CompaniesOf(const std::string& userName) const;
    // The running simulator: its control channel (faults, clock, tokens) and its output.
    SimulatorProcess& Process() { return *process_; }
    const SimulatorProcess& Process() const { return *process_; }

private:
    std::unique_ptr<SimulatorProcess> process_;
};

// A signing service that can hold one call at its start, so that a test can act while the
// agent is busy serving it, and can time each call for a benchmark. Otherwise it passes every
// call to the real service.
class GatedSignService : public server::ISignService {
public:
    using CallTimer = std::function<void(std::chrono::steady_clock::duration)>;

    explicit GatedSignService(server::ISignService& inner) : inner_(inner) {}
    Bytes SignHash(ByteView hash, const std::string& keyName,
                   const crypto::SignaturePadding& padding) override;

    // Reports how long the real service took for each later call (a held call's wait not
    // counted), on the serving thread; null stops it.
    void TimeCalls(CallTimer timer);

    void HoldNextCall();
    // True once the held call has arrived.
    bool WaitUntilHeld(std::chrono::milliseconds timeout);
    void Release();

private:
    server::ISignService& inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool holdNext_ = false, held_ = false, released_ = false;
    CallTimer timer_;
};

// One loaded certificate and the thumbprint of its store entry.
struct LoadedCertificate {
    agent::CertificateWithPublicDto record;
    std::string thumbprint;
};

// The agent's core in this process, driven through the application layer as the window and
// the demo agent drive it. The pipe server is the rig's own, built from the session's services
// with a gate in front of the signing service.
class AgentRig {
public:
    // Signs `userName` in with the simulator's demo credentials, sets the master password and
    // loads the certificates of `companyIds` (all of the user's companies when empty).
    AgentRig(const SimulatorRig& simulator, const std::string& userName,
             const std::vector<std::string>& companyIds = {});
    ~AgentRig();

    agent::AgentSession& Session() { return *session_; }
    agent::ClientRuntimeContext& Context() { return session_->Context(); }
    const std::vector<LoadedCertificate>& Loaded() const { return loaded_; }
    const LoadedCertificate& LoadedOfKind(agent::CertificateKind kind,
                                          const std::string& companyId) const;
    GatedSignService& Gate() { return gate_; }

    void StartServer();
    void StopServer();
    bool ServerRunning() const { return server_ != nullptr; }

    // The window's close: server stopped, bound certificates removed, session cleared.
    std::size_t Close();

    // The certificate's private key, unwrapped here through the agent's key hierarchy, as
    // PKCS#8 DER (for tests that look for its bytes where they must not be).
    SecureBytes UnwrapPrivateKeyDer(const std::string& keyName);

private:
    std::unique_ptr<agent::AgentSession> session_;
    GatedSignService gate_;
    std::vector<LoadedCertificate> loaded_;
    std::unique_ptr<server::Server> server_;
};

}  // namespace zentrika::test::e2e
