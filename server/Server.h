#pragma once

// The agent's end of the key-operation pipe. The listening socket stays open while the server
// runs; an acceptor thread hands each client to a bounded pool of workers, which serve
// connections side by side, each from greeting to answer: the client must run as the same
// user, then the server half of the protocol runs and the opened request goes to the message
// processor. When a worker is idle, the acceptor sends the greeting itself, so that the client
// works on its request while the worker wakes up instead of after. A client that arrives while every worker is busy waits in a bounded queue; beyond
// it the client is refused at once (its connection is closed without a word).

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/LocalPipe.h"
#include "platform/SecureBuffer.h"
#include "protocol/SessionKeys.h"
#include "server/MessageProcessor.h"
#include "server/ServerError.h"
#include "server/ServiceInterfaces.h"

namespace zentrika::server {

class ClientChannel;

// The number of hardware threads, at least 2.
std::size_t DefaultWorkerCount();

// One request the server answered, for an observer that tells the user what the keys did.
// Nothing secret: no hash, no data, no answer.
struct OperationReport {
    std::optional<platform::ProcessId> peerPid;  // the client process as it connected
    std::string program;  // its executable and pid, "/usr/bin/ssh (4242)"; empty when the
                          // executable could not be read
    protocol::MessageType type = protocol::MessageType::SignHashRequest;
    std::string keyName;  // as the request named it; empty when unreadable
    OperationOutcome outcome = OperationOutcome::Served;
};

// Called on the worker that served the request, before the answer goes out, for each request
// of a known type from an authorised client. Must be quick and must not throw (a throw is
// ignored); several workers may call it at once.
using OperationObserver = std::function<void(const OperationReport&)>;

struct ServerOptions {
    std::string pipeName = platform::kPipeName;
    // Workers that serve connections side by side.
    std::size_t workerCount = DefaultWorkerCount();
    // Clients that may wait for a worker; one more is refused at once.
    std::size_t queueCapacity = 32;
    // Bound on the wait for each field a connected client sends; a field that does not arrive
    // in time ends the connection silently, like a short field.
    std::chrono::milliseconds readTimeout{5000};
    // Bound on the whole request of one connection, from the greeting to the last byte of the
    // sealed request, so that a client that sends each field just in time cannot hold a worker
    // for long. Ends the connection silently, like a short field.
    std::chrono::milliseconds connectionTimeout{10000};
    // Bound on writing the greeting and the response to a client that does not read.
    std::chrono::milliseconds writeTimeout{5000};
    // Pause before accepting again after accepting failed (for example out of descriptors).
    // Stop ends the pause.
    std::chrono::milliseconds retryDelay{100};
    // The account a client must run as; none means this process's own.
    std::optional<platform::UserId> authorizedUser;
    // Told about every answered request; none: nobody is told, and the peer's process is not
    // looked up.
    OperationObserver operationObserver;
};

class Server {
public:
    // Renews the user's data protection key when it is damaged (a new key, so that the new
    // secret below can be protected and both ends can read it), loads or creates the bootstrap
    // secret (a failure propagates) and builds the message processor. A key renewed in this
    // process and not reported yet (here, or by the program before it wrote other protected
    // files) is reported once on ServerError, when the server is first started. The services are
    // borrowed: they are owned by the composition root and must outlive the server, and they
    // are called from several workers at once.
    Server(ISignService& signService, ICertService& certService, IDecryptService& decryptService,
           ServerOptions options = {});
    // Stops the server and waits for its threads to end.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts listening and the workers; returns once a client can connect. The first start
    // after the data protection key was renewed raises ServerError (context "ServerLoop") on
    // the acceptor thread before the first client is accepted. Throws an
    // invalid-state error "El servidor ya está iniciado" when it is started already, and the
    // platform error when the pipe cannot be created (name held by another server, folder
    // unusable).
    void Start();
    // Closes the listener, refuses the queued clients, cuts every wait of the connections in
    // progress and waits for the workers to end. An answer already being written goes out
    // whole (bounded by the write time-out); a request still being processed finishes first.
    // Called from a worker (a ServerError handler), it does not wait for the workers.
    void Stop();

    ServerErrorEvent ServerError;

private:
    struct Run;
    struct Greeted;

    void AcceptLoop(Run& run);
    // Sends the greeting; the server nonce it carries, or none when the server is stopping.
    // Throws a platform error when the client is gone.
    std::optional<SecureBytes> Greet(platform::PipeConnection& connection);
    void WorkerLoop(Run& run);
    void HandleClient(Greeted& client);
    void Report(const platform::PipeConnection& connection, std::uint32_t type,
                const ProcessResult& result) const noexcept;
    bool IsAuthorizedClient(const platform::PipeConnection& connection) const;
    void SendEncryptedResponse(ClientChannel& channel, const protocol::SessionKeys& keys,
                               ByteView plaintext);
    void OnServerError(std::exception_ptr failure, const std::string& context);
    void JoinRetired();

    // Set when the data protection key was renewed and not yet reported; before the secret,
    // which is loaded under the renewed key.
    std::atomic<bool> renewedKeyToReport_;
    const SecureBytes bootstrapSecret_;
    const ServerOptions options_;
    MessageProcessor processor_;

    std::mutex mutex_;  // guards the fields below
    std::shared_ptr<Run> run_;
    std::vector<std::shared_ptr<Run>> retired_;  // stopped from one of their own workers
    std::unique_ptr<platform::PipeServerEndpoint> endpoint_;
};

}  // namespace zentrika::server
