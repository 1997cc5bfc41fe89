/*
 * Gives the provider tests a process-wide provider library, a Gate that holds sign calls, and stub
 * sign and decrypt services that record their calls. It also gives them an Agent that runs the
 * real pipe server with those services. Agent::Start replaces any running server, subscribes to
 * its errors and blocks until its socket listens. Stop opens the sign gate before destroying the
 * server.
 */
#include "tests/support/ksp/KspHarness.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/Error.h"
#include "platform/LocalPipe.h"
#include "platform/Paths.h"

namespace zentrika::test::ksp {
namespace {

void Require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("Test harness: " + what);
}

}  // namespace

// ---- The provider library ----

const keytool::ProviderLibrary& SharedProvider() {
    // The function-local static loads the library once, on first use, and keeps it for the life of
    // the process.
    static const std::shared_ptr<keytool::ProviderLibrary> library =
        keytool::ProviderLibrary::Load(ZENTRIKA_KSP_PATH, "Zentrika Key Storage Provider");
    return *library;
}

// ---- Gate ----

void Gate::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void Gate::Open() {
    {
        std::lock_guard lock(mutex_);
        closed_ = false;
    }
    changed_.notify_all();
}

void Gate::PassThrough() {
    std::unique_lock lock(mutex_);
    // waiting_ counts the callers held here, so a test can poll Waiting() until a call is parked
    // before it opens the gate.
    ++waiting_;
    changed_.wait(lock, [&] { return !closed_; });
    --waiting_;
}

// ---- Services ----

Bytes SignServiceStub::SignHash(ByteView hash, const std::string& keyName,
                                const crypto::SignaturePadding& padding) {
    {
        std::lock_guard lock(mutex_);
        // The call is recorded before the gate, so a held call already shows in Calls().
        calls_.push_back({ToBytes(hash), keyName, padding});
    }
    gate_.PassThrough();
    if (keyName != kKeyNameUtf8) throw Error::InvalidState("No key under this name");
    // HashForLength picks the hash algorithm from the hash size.
    return key_.SignHash(hash, HashForLength(hash.size()), padding);
}

std::vector<SignCall> SignServiceStub::Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

SecureBytes DecryptServiceStub::Decrypt(ByteView data, const std::string& keyName,
                                        const crypto::EncryptionPadding& padding) {
    // The call is counted before the name check, so refused calls count too.
    ++calls_;
    if (keyName != kKeyNameUtf8) throw Error::InvalidState("No key under this name");
    return key_.Decrypt(data, padding);
}

// ---- Agent ----

Agent::Agent(const TestKeyMaterial& material) : sign(material.key), decrypt(material.key) {
    cert.Register(kKeyNameUtf8, material.certificate);
}

Agent::~Agent() {
    Stop();
}

void Agent::Start() {
    // Start also restarts: a running server is destroyed first.
    Stop();
    server_ = std::make_unique<server::Server>(sign, cert, decrypt);
    // The subscription is made before Start so that errors raised while starting are kept. Reports
    // from every server since construction accumulate.
    server_->ServerError.Subscribe(
        [this](const server::Server&, const server::ServerErrorEventArgs& args) {
            std::lock_guard lock(reportsMutex_);
            reports_.push_back(args);
        });
    server_->Start();
    WaitUntilListening();
}

std::vector<server::ServerErrorEventArgs> Agent::Reports() {
    std::lock_guard lock(reportsMutex_);
    return reports_;
}

namespace {

// True once a socket listens at `path`: its file exists before listen() is called, so the
// file alone does not tell. /proc/net/unix flags a listening socket with 00010000.
bool IsListening(const std::filesystem::path& path) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    // A line belongs to the socket when it ends with a space and the path. Its first four fields
    // are the slot, the reference count, the protocol and the flags.
    const std::string suffix = " " + path.string();
    while (std::getline(table, line)) {
        if (line.size() < suffix.size() ||
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        std::istringstream fields(line);
        std::string slot, refCount, protocol, flags;
        fields >> slot >> refCount >> protocol >> flags;
        if (flags == "00010000") return true;
    }
    return false;
}

}  // namespace

void Agent::WaitUntilListening() {
    const auto socket = platform::PipeSocketPath(platform::kPipeName);
    // Throws through Require when kWaitLimit passes first.
    Require(WaitUntil([&] { return IsListening(socket); }, kWaitLimit), "the server does not listen");
}

void Agent::Stop() {
    if (!server_) return;
    // The gate is opened first, so no sign call stays held in PassThrough while the server is
    // destroyed.
    sign.gate().Open();
    server_.reset();
}


// ---- Handles ----

ProviderHandle::ProviderHandle() : session_(SharedProvider().OpenProvider()) {}

OpenResult OpenKey(NCRYPT_PROV_HANDLE provider, const char16_t* name) {
    keytool::OpenedKey opened = keytool::TryOpenKey(SharedProvider(), provider, name);
    // Flattens the key tool's result into the status and the optional key.
    return {opened.status, std::move(opened.key)};
}

std::filesystem::path SecretFilePath() {
    // Both ends use this file name in the data folder.
    return platform::ZentrikaDataFolder() / "pipe.secret";
}

}  // namespace zentrika::test::ksp
