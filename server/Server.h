#pragma once

// The agent's end of the key-operation pipe. One worker thread accepts one client at a time
// on a single listening instance of the pipe, checks that the client runs as the same user,
// runs the server half of the protocol and hands the opened request to the message processor.
// While a client is served nothing listens, so a second caller fails at once.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/LocalPipe.h"
#include "platform/SecureBuffer.h"
#include "server/MessageProcessor.h"
#include "server/ServerError.h"
#include "server/ServiceInterfaces.h"

namespace zentrika::server {

class ClientChannel;

struct ServerOptions {
    std::string pipeName = platform::kPipeName;
    // Bound on the wait for each field a connected client sends; a field that does not arrive
    // in time ends the connection silently, like a short field.
    std::chrono::milliseconds readTimeout{5000};
    // Bound on writing the greeting and the response to a client that does not read.
    std::chrono::milliseconds writeTimeout{5000};
    // Pause before creating the listening instance again after that failed (for example while
    // another server holds the pipe name). Stop ends the pause.
    std::chrono::milliseconds retryDelay{100};
    // The uid a client must run as; none means this process's own uid.
    std::optional<uid_t> authorizedUid;
};

class Server {
public:
    // Loads or creates the bootstrap secret (a failure propagates) and builds the message
    // processor. The services are borrowed: they are owned by the composition root and must
    // outlive the server.
    Server(ISignService& signService, ICertService& certService, IDecryptService& decryptService,
           ServerOptions options = {});
    // Stops the server and waits for its worker thread(s) to end. Never call it from a
    // ServerError handler.
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Starts the worker thread and returns at once. Throws an invalid-state error
    // "El servidor ya está iniciado" when it is started already.
    void Start();
    // Asks the loop to end and closes the instance it waits on or serves, so that a pending
    // wait or a connection in progress ends without a report. Does not wait for the thread.
    void Stop();
    void Dispose() { Stop(); }

    ServerErrorEvent ServerError;

private:
    struct Run;

    void ServerLoop(Run& run);
    void HandleClient(platform::PipeConnection& connection,
                      const std::function<void()>& beforeLastByte);
    bool IsAuthorizedClient(const platform::PipeConnection& connection) const;
    bool SendEncryptedResponse(ClientChannel& channel, const SessionKeys& keys, ByteView plaintext,
                               const std::function<void()>& beforeLastByte);
    void OnServerError(std::exception_ptr failure, const std::string& context);
    platform::PipeServerEndpoint& Endpoint();
    void JoinFinishedRuns(bool all);

    const SecureBytes bootstrapSecret_;
    const ServerOptions options_;
    MessageProcessor processor_;

    std::mutex mutex_;  // guards the fields below
    std::shared_ptr<Run> run_;
    std::vector<std::pair<std::shared_ptr<Run>, std::thread>> workers_;
    std::unique_ptr<platform::PipeServerEndpoint> endpoint_;
};

}  // namespace zentrika::server
