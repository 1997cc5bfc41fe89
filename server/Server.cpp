#include "server/Server.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>
#include <vector>

#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/Error.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "protocol/BootstrapSecret.h"
#include "protocol/Framing.h"
#include "protocol/Messages.h"
#include "protocol/Protocol.h"
#include "protocol/Sealing.h"
#include "server/ClientChannel.h"

namespace zentrika::server {

using namespace protocol;

namespace {

constexpr char kLoopContext[] = "ServerLoop";
constexpr char kRenewedKeyMessage[] =
    "The data protection key was damaged: a new key and a new pipe secret were made";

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

std::size_t DefaultWorkerCount() {
    return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// A client waiting for a worker, with the nonce of the greeting it was sent (empty: not greeted
// yet).
struct Server::Greeted {
    platform::PipeConnection connection;
    SecureBytes serverNonce;
};

// The state one Start shares with the threads it starts. The cancellation eventfd, once
// signalled, stays readable: it ends the acceptor's wait and every wait of every connection
// of this run.
struct Server::Run {
    explicit Run(int cancel) : cancelFd(cancel) {}

    platform::UniqueFd cancelFd;
    std::unique_ptr<platform::PipeListener> listener;
    std::thread acceptor;
    std::vector<std::thread> workers;

    std::mutex mutex;  // guards the fields below
    std::condition_variable wake;
    std::deque<Greeted> queue;
    std::size_t busy = 0;  // workers serving a connection
    bool stopping = false;

    bool Stopping() {
        std::lock_guard lock(mutex);
        return stopping;
    }

    // Sets the stop request, refuses the queued clients and cancels every wait.
    void RequestStop() {
        std::deque<Greeted> refused;
        {
            std::lock_guard lock(mutex);
            stopping = true;
            refused.swap(queue);
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(cancelFd.get(), &one, sizeof one);
        wake.notify_all();
    }

    bool IsOwnThread() const {
        const auto self = std::this_thread::get_id();
        if (acceptor.get_id() == self) return true;
        return std::any_of(workers.begin(), workers.end(),
                           [&](const std::thread& t) { return t.get_id() == self; });
    }

    void Join() {
        if (acceptor.joinable()) acceptor.join();
        // The acceptor is gone: nobody accepts any more, and the socket file goes.
        if (listener) listener->Close();
        for (auto& worker : workers) {
            if (worker.joinable()) worker.join();
        }
    }

    // Waits `delay`, or less when a stop is requested meanwhile.
    void Pause(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        wake.wait_for(lock, delay, [this] { return stopping; });
    }
};

Server::Server(ISignService& signService, ICertService& certService,
               IDecryptService& decryptService, ServerOptions options)
    : renewedKeyToReport_(
          (platform::RenewDamagedProtectionKey(), platform::TakeProtectionKeyRenewal())),
      bootstrapSecret_(
          LoadOrCreateBootstrapSecret(platform::ZentrikaDataFolder(), UnusableSecret::Replace)
              .value),
      options_(std::move(options)),
      processor_(signService, certService, decryptService) {}

Server::~Server() {
    Stop();
    JoinRetired();
}

void Server::Start() {
    std::lock_guard lock(mutex_);
    if (run_) throw Error::InvalidState("El servidor ya está iniciado");
    JoinRetired();

    const int cancel = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancel < 0) throw Error::FromErrno("eventfd");
    auto run = std::make_shared<Run>(cancel);
    // Kept for the server's life: its lock on the pipe name then spans Stop and Start.
    if (!endpoint_) endpoint_ = std::make_unique<platform::PipeServerEndpoint>(options_.pipeName);
    // Listening before Start returns, so a caller that comes right after Start is served.
    const std::size_t workers = std::max<std::size_t>(1, options_.workerCount);
    run->listener = endpoint_->Listen(static_cast<int>(
        std::min<std::size_t>(4096, workers + options_.queueCapacity + 16)));

    try {
        for (std::size_t i = 0; i < workers; ++i) {
            run->workers.emplace_back([this, r = run.get()] { WorkerLoop(*r); });
        }
        run->acceptor = std::thread([this, r = run.get()] { AcceptLoop(*r); });
    } catch (...) {
        run->RequestStop();
        run->Join();
        throw;
    }
    run_ = std::move(run);
}

void Server::Stop() {
    std::shared_ptr<Run> run;
    {
        std::lock_guard lock(mutex_);
        run = std::move(run_);
    }
    if (!run) return;
    run->RequestStop();
    if (run->IsOwnThread()) {
        // A worker cannot wait for itself: the next Start or the destructor joins this run.
        std::lock_guard lock(mutex_);
        retired_.push_back(std::move(run));
        return;
    }
    run->Join();
}

void Server::JoinRetired() {
    std::vector<std::shared_ptr<Run>> joining;
    {
        // Called from Start with mutex_ held; from the destructor without.
        std::unique_lock lock(mutex_, std::try_to_lock);
        joining.swap(retired_);
    }
    for (auto& run : joining) run->Join();
}

void Server::AcceptLoop(Run& run) {
    if (renewedKeyToReport_.exchange(false)) {
        OnServerError(std::make_exception_ptr(Error::Cryptographic(kRenewedKeyMessage)),
                      kLoopContext);
    }
    const std::size_t workers = std::max<std::size_t>(1, options_.workerCount);
    const std::size_t capacity = workers + options_.queueCapacity;
    while (!run.Stopping()) {
        std::optional<platform::PipeConnection> connection;
        try {
            connection = run.listener->Accept(run.cancelFd.get());
        } catch (...) {
            if (run.Stopping()) break;
            OnServerError(std::current_exception(), kLoopContext);
            // Accepting failed (say, out of descriptors): try again after a short pause rather
            // than spinning.
            run.Pause(options_.retryDelay);
            continue;
        }
        if (!connection) break;  // stopping
        bool workerIdle = false;
        {
            std::lock_guard lock(run.mutex);
            if (run.stopping) break;
            // Every worker busy and the queue full: refused at once, without a word. Only this
            // thread adds to the queue, so the room seen here is still there below.
            if (run.busy + run.queue.size() >= capacity) continue;
            workerIdle = run.busy + run.queue.size() < workers;
        }
        // A client that will wait in the queue hears nothing until a worker takes it (so a
        // stop refuses it without a word); one that a worker takes at once is greeted here.
        Greeted client{std::move(*connection), {}};
        if (workerIdle) {
            try {
                std::optional<SecureBytes> serverNonce = Greet(client.connection);
                if (!serverNonce) break;  // stopping
                client.serverNonce = std::move(*serverNonce);
            } catch (...) {
                if (run.Stopping()) break;
                OnServerError(std::current_exception(), kLoopContext);
                continue;
            }
        }
        std::lock_guard lock(run.mutex);
        if (run.stopping) break;
        run.queue.push_back(std::move(client));
        run.wake.notify_one();
    }
}

std::optional<SecureBytes> Server::Greet(platform::PipeConnection& connection) {
    // A new connection's send buffer is empty, so this write does not wait; a client already
    // gone is a failure reported like any other.
    SecureBytes serverNonce = crypto::RandomBytes(kServerNonceLength);
    const SecureBytes hello = EncodeGreeting(serverNonce);
    ClientChannel channel(connection, options_.readTimeout, options_.writeTimeout,
                          std::chrono::steady_clock::now() + options_.connectionTimeout);
    if (!channel.Write(hello)) return std::nullopt;
    return serverNonce;
}

void Server::WorkerLoop(Run& run) {
    for (;;) {
        Greeted client{platform::PipeConnection{-1}, {}};
        {
            std::unique_lock lock(run.mutex);
            run.wake.wait(lock, [&] { return run.stopping || !run.queue.empty(); });
            if (run.stopping) return;
            client = std::move(run.queue.front());
            run.queue.pop_front();
            ++run.busy;
        }
        std::exception_ptr failure;
        try {
            HandleClient(client);
        } catch (...) {
            failure = std::current_exception();
        }
        // A failure caused by Stop cutting the connection is not reported. The report comes
        // before the close, so a client that sees its connection end finds the failure told.
        if (failure && !run.Stopping()) OnServerError(failure, kLoopContext);
        client.connection.Close();
        {
            std::lock_guard lock(run.mutex);
            --run.busy;
        }
    }
}

void Server::HandleClient(Greeted& client) {
    platform::PipeConnection& connection = client.connection;
    if (client.serverNonce.empty()) {
        std::optional<SecureBytes> serverNonce = Greet(connection);
        if (!serverNonce) return;  // stopping
        client.serverNonce = std::move(*serverNonce);
    }
    const SecureBytes& serverNonce = client.serverNonce;
    ClientChannel channel(connection, options_.readTimeout, options_.writeTimeout,
                          std::chrono::steady_clock::now() + options_.connectionTimeout);

    // Every check below that fails ends the connection without a word.
    SecureBytes clientNonce;
    if (!ReadField(channel, AcceptsClientNonceLength, clientNonce)) return;

    if (!IsAuthorizedClient(connection)) return;

    const SessionKeys keys = DeriveSessionKeys(bootstrapSecret_, serverNonce, clientNonce);

    SecureBytes proof;
    if (!ReadField(channel, AcceptsProofLength, proof)) return;
    if (!VerifyProof(keys, serverNonce, proof)) return;

    const std::optional<SealedMessage> sealed = ReadSealedMessage(channel, Receiver::Server);
    if (!sealed) return;
    // From here on a failure (bad padding, malformed plaintext) leaves and is reported.
    const std::optional<SecureBytes> plaintext = OpenMessage(keys, *sealed, Receiver::Server);
    if (!plaintext) return;
    const RequestMessage request = DeserializeRequest(*plaintext);
    const ProcessResult result = processor_.ProcessMessage(request.type, request.payload);
    Report(connection, request.type, result);
    const SecureBytes response = SerializeResponse(result.status, result.payload);
    SendEncryptedResponse(channel, keys, response);
}

void Server::SendEncryptedResponse(ClientChannel& channel, const SessionKeys& keys,
                                   ByteView plaintext) {
    Bytes sealed = SealMessage(keys, plaintext);
    // Once sealed, the answer goes out whole even when Stop comes meanwhile.
    try {
        channel.WriteFinal(sealed);
    } catch (...) {
        WipeContainer(sealed);
        throw;
    }
    WipeContainer(sealed);
}

void Server::Report(const platform::PipeConnection& connection, std::uint32_t type,
                    const ProcessResult& result) const noexcept {
    if (!options_.operationObserver) return;
    switch (static_cast<MessageType>(type)) {
        case MessageType::PublicKeyRequest:
        case MessageType::SignHashRequest:
        case MessageType::DecryptRequest:
            break;
        default:
            return;
    }
    try {
        OperationReport report;
        report.peerPid = connection.PeerProcessId();
        // The client still waits for its answer, so its process is still there to be named.
        // Named by its executable and pid: a command name or command line is whatever the
        // process set.
        if (report.peerPid) {
            const std::string executable = platform::ProcessExecutable(*report.peerPid);
            if (!executable.empty())
                report.program = executable + " (" + std::to_string(*report.peerPid) + ")";
        }
        report.type = static_cast<MessageType>(type);
        report.keyName = result.keyName;
        report.outcome = result.outcome;
        options_.operationObserver(report);
    } catch (...) {
        // A report must never cost the client its answer.
    }
}

bool Server::IsAuthorizedClient(const platform::PipeConnection& connection) const {
    const platform::UserId expected = options_.authorizedUser.value_or(platform::CurrentUserId());
    const std::optional<platform::UserId> peer = connection.PeerUser();
    return peer.has_value() && *peer == expected;
}

void Server::OnServerError(std::exception_ptr failure, const std::string& context) {
    if (!ServerError.HasHandlers()) return;
    try {
        ServerErrorEventArgs args{context, FailureMessage(failure), failure,
                                  std::chrono::system_clock::now()};
        ServerError.Raise(*this, args);
    } catch (...) {
        // Reporting must never end a worker.
    }
}

}  // namespace zentrika::server
