#include "server/Server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>

#include "platform/Crypto.h"
#include "platform/Endian.h"
#include "platform/Error.h"
#include "server/BootstrapSecret.h"
#include "server/ClientChannel.h"
#include "server/PipeProtocol.h"

namespace zentrika::server {
namespace {

constexpr char kLoopContext[] = "ServerLoop";

std::string FailureMessage(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error& error) {
        return error.message();
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "Unknown failure";
    }
}

}  // namespace

// The state one Start shares with the loop it starts. Instances are created and recorded
// under the same lock that Stop takes, so no instance appears after Stop has cancelled them.
struct Server::Run {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopRequested = false;
    std::vector<std::shared_ptr<platform::PipeInstance>> instances;
    std::atomic<bool> finished{false};

    bool StopRequested() {
        std::lock_guard lock(mutex);
        return stopRequested;
    }

    // A new listening instance, or none when the loop is stopping.
    std::shared_ptr<platform::PipeInstance> CreateInstance(platform::PipeServerEndpoint& endpoint) {
        std::lock_guard lock(mutex);
        if (stopRequested) return nullptr;
        auto instance = endpoint.CreateInstance();
        instances.push_back(instance);
        return instance;
    }

    // Forgets and closes an instance (its last owner closes the sockets).
    void Dispose(std::shared_ptr<platform::PipeInstance>& instance) {
        if (!instance) return;
        {
            std::lock_guard lock(mutex);
            std::erase(instances, instance);
        }
        instance.reset();
    }

    // Sets the stop request and cancels every instance, which ends a pending wait for a client
    // and every read or write of a connection in progress. Each instance is taken out of the
    // list exactly once, by this or by Dispose.
    void RequestStop() {
        std::vector<std::shared_ptr<platform::PipeInstance>> taken;
        {
            std::lock_guard lock(mutex);
            stopRequested = true;
            taken.swap(instances);
        }
        for (const auto& instance : taken) instance->Cancel();
        wake.notify_all();
    }

    // Waits `delay`, or less when a stop is requested meanwhile.
    void Pause(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, delay, [this] { return stopRequested; });
    }
};

Server::Server(ISignService& signService, ICertService& certService,
               IDecryptService& decryptService, ServerOptions options)
    : bootstrapSecret_(LoadOrCreateBootstrapSecret()),
      options_(std::move(options)),
      processor_(signService, certService, decryptService) {}

Server::~Server() {
    Stop();
    JoinFinishedRuns(true);
}

void Server::Start() {
    std::lock_guard lock(mutex_);
    if (run_) throw Error::InvalidState("El servidor ya está iniciado");
    JoinFinishedRuns(false);
    auto run = std::make_shared<Run>();
    std::thread worker([this, run] {
        try {
            ServerLoop(*run);
        } catch (...) {
            // The loop reports its own failures; nothing may escape the thread.
        }
        run->finished = true;
    });
    workers_.emplace_back(run, std::move(worker));
    run_ = std::move(run);
}

void Server::Stop() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        run = std::move(run_);
    }
    if (run) run->RequestStop();
}

// Joins the threads of earlier runs: all of them (destruction) or those already finished
// (a new Start). Called with mutex_ held only when `all` is false.
void Server::JoinFinishedRuns(bool all) {
    std::vector<std::pair<std::shared_ptr<Run>, std::thread>> joining;
    if (all) {
        std::lock_guard lock(mutex_);
        joining.swap(workers_);
    } else {
        auto done = std::partition(workers_.begin(), workers_.end(),
                                   [](const auto& worker) { return !worker.first->finished; });
        std::move(done, workers_.end(), std::back_inserter(joining));
        workers_.erase(done, workers_.end());
    }
    for (auto& [run, thread] : joining) {
        if (thread.joinable()) thread.join();
    }
}

platform::PipeServerEndpoint& Server::Endpoint() {
    std::lock_guard lock(mutex_);
    // Kept for the server's life: its lock on the pipe name then spans Stop and Start.
    if (!endpoint_) endpoint_ = std::make_unique<platform::PipeServerEndpoint>(options_.pipeName);
    return *endpoint_;
}

void Server::ServerLoop(Run& run) {
    // The instance created just before the previous response was finished, so that a client
    // that connects again at once never finds the pipe missing.
    std::shared_ptr<platform::PipeInstance> ahead;
    while (!run.StopRequested()) {
        std::shared_ptr<platform::PipeInstance> instance = std::move(ahead);
        std::exception_ptr failure;
        std::exception_ptr aheadFailure;
        bool serving = false;
        try {
            if (!instance) instance = run.CreateInstance(Endpoint());
            if (!instance) break;
            if (!instance->WaitForClient() || run.StopRequested()) {
                run.Dispose(instance);
                break;
            }
            serving = true;
            HandleClient(instance->Connection(), [&] {
                try {
                    ahead = run.CreateInstance(Endpoint());
                } catch (...) {
                    aheadFailure = std::current_exception();
                }
            });
        } catch (...) {
            failure = std::current_exception();
        }
        run.Dispose(instance);
        if (run.StopRequested()) break;
        if (failure) OnServerError(failure, kLoopContext);
        if (aheadFailure) OnServerError(aheadFailure, kLoopContext);
        // Creating or waiting on an instance failed: try again after a short pause rather than
        // spinning while, say, another server holds the name.
        if ((failure && !serving) || aheadFailure) run.Pause(options_.retryDelay);
    }
    run.Dispose(ahead);
}

void Server::HandleClient(platform::PipeConnection& connection,
                          const std::function<void()>& beforeLastByte) {
    ClientChannel channel(connection, options_.readTimeout, options_.writeTimeout);

    // Greeting: version, nonce length, server nonce.
    const SecureBytes serverNonce = crypto::RandomBytes(kServerNonceLength);
    SecureBytes hello;
    AppendU32LE(hello, kProtocolVersion);
    AppendU32LE(hello, static_cast<std::uint32_t>(serverNonce.size()));
    hello.insert(hello.end(), serverNonce.begin(), serverNonce.end());
    if (!channel.Write(hello)) return;

    // Every check below that fails ends the connection without a word.
    const auto nonceLength = channel.ReadInt32();
    if (!nonceLength || *nonceLength < 1 || *nonceLength > kMaxClientNonceLength) return;
    SecureBytes clientNonce;
    if (!channel.ReadBytes(static_cast<std::size_t>(*nonceLength), clientNonce)) return;

    if (!IsAuthorizedClient(connection)) return;

    const SessionKeys keys = DeriveSessionKeys(bootstrapSecret_, serverNonce, clientNonce);

    const auto proofLength = channel.ReadInt32();
    if (!proofLength || *proofLength < 1 || *proofLength > kMaxProofLength) return;
    SecureBytes proof;
    if (!channel.ReadBytes(static_cast<std::size_t>(*proofLength), proof)) return;
    if (!crypto::ConstantTimeEquals(proof, crypto::HmacSha256(keys.macKey, serverNonce))) return;

    const auto ivLength = channel.ReadInt32();
    if (!ivLength || *ivLength != kIvLength) return;
    SecureBytes iv;
    if (!channel.ReadBytes(kIvLength, iv)) return;

    const auto ciphertextLength = channel.ReadInt32();
    if (!ciphertextLength || *ciphertextLength < 1 || *ciphertextLength > kMaxCiphertextLength) {
        return;
    }
    SecureBytes ciphertext;
    if (!channel.ReadBytes(static_cast<std::size_t>(*ciphertextLength), ciphertext)) return;

    const auto macLength = channel.ReadInt32();
    if (!macLength || *macLength < 1 || *macLength > kMaxMacLength) return;
    SecureBytes mac;
    if (!channel.ReadBytes(static_cast<std::size_t>(*macLength), mac)) return;
    if (!crypto::ConstantTimeEquals(mac, crypto::HmacSha256(keys.macKey, ciphertext))) return;

    // From here on a failure (bad padding, malformed plaintext) leaves and is reported.
    const SecureBytes plaintext = crypto::AesCbcDecrypt(keys.encryptionKey, iv, ciphertext);
    const RequestMessage request = DeserializeMessage(plaintext);
    const ProcessResult result = processor_.ProcessMessage(request.type, request.payload);
    const SecureBytes response = SerializeMessage(result.status, result.payload);
    SendEncryptedResponse(channel, keys, response, beforeLastByte);
}

bool Server::SendEncryptedResponse(ClientChannel& channel, const SessionKeys& keys,
                                   ByteView plaintext,
                                   const std::function<void()>& beforeLastByte) {
    const Bytes sealed = SealMessage(keys, plaintext);
    const ByteView wire(sealed);
    // The next instance must listen before the client holds its whole answer.
    if (!channel.Write(wire.first(wire.size() - 1))) return false;
    beforeLastByte();
    return channel.Write(wire.last(1));
}

bool Server::IsAuthorizedClient(const platform::PipeConnection& connection) const {
    const uid_t expected = options_.authorizedUid.value_or(::getuid());
    const std::optional<uid_t> peer = connection.PeerUid();
    return peer.has_value() && *peer == expected;
}

void Server::OnServerError(std::exception_ptr failure, const std::string& context) {
    if (!ServerError.HasHandlers()) return;
    try {
        ServerErrorEventArgs args{context, FailureMessage(failure), failure,
                                  std::chrono::system_clock::now()};
        ServerError.Raise(*this, args);
    } catch (...) {
        // Reporting must never end the loop.
    }
}

}  // namespace zentrika::server
