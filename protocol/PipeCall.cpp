#include "protocol/PipeCall.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "protocol/BootstrapSecret.h"
#include "protocol/Framing.h"
#include "protocol/Messages.h"
#include "protocol/Protocol.h"
#include "protocol/Sealing.h"
#include "protocol/SessionKeys.h"

namespace zentrika::protocol {
namespace {

// Paths built from LOCALAPPDATA must fit the classic 260-character path buffer.
constexpr std::size_t kMaxPathChars = 259;
constexpr long long kMaxPipeTimeoutMs = 600000;

// The connection as the client reads and writes it, every single read or write bounded by the
// time-out.
class Channel final : public FieldSource {
public:
    Channel(platform::PipeConnection& connection, std::chrono::milliseconds timeout)
        : connection_(connection), timeout_(timeout) {}

    bool Fill(std::span<std::uint8_t> out, Part) override {
        return connection_.ReadExact(out, timeout_) == platform::IoStatus::Ok;
    }
    // Ok, or how far the write got: nothing delivered at all, or cut short.
    enum class Written { Ok, Nothing, Partly };
    Written Write(ByteView data) {
        std::size_t sent = 0;
        if (connection_.WriteAll(data, timeout_, sent) == platform::IoStatus::Ok) {
            return Written::Ok;
        }
        return sent == 0 ? Written::Nothing : Written::Partly;
    }

private:
    platform::PipeConnection& connection_;
    std::chrono::milliseconds timeout_;
};

CallResult Outcome(CallOutcome outcome) {
    CallResult result;
    result.outcome = outcome;
    return result;
}

// Everything after the greeting. The nonce, the proof and the sealed request go out in one
// write, so the agent reads them in one go instead of waking up for each field. A write that
// delivers nothing failed where the client nonce goes out: the agent never saw this client
// (it closed right after its greeting), which is a failure to reach it. Any later failure is
// a broken exchange.
CallResult ExchangeSealed(Channel& channel, const SessionKeys& keys, ByteView serverNonce,
                          ByteView clientNonce, std::uint32_t messageType, ByteView payload) {
    if (payload.size() > kMaxPayloadLength) return Outcome(CallOutcome::Broken);
    SecureBytes message;
    {
        const SecureBytes request = SerializeRequest(messageType, payload);
        // The sealed request carries only ciphertext, but its buffer is wiped all the same.
        Bytes sealed = SealMessage(keys, request);
        message = EncodeClientHello(clientNonce, ComputeProof(keys, serverNonce), sealed);
        WipeContainer(sealed);
    }
    switch (channel.Write(message)) {
        case Channel::Written::Ok:
            break;
        case Channel::Written::Nothing:
            return Outcome(CallOutcome::Unreachable);
        case Channel::Written::Partly:
            return Outcome(CallOutcome::Broken);
    }

    const std::optional<SealedMessage> answer = ReadSealedMessage(channel, Receiver::Client);
    if (!answer) return Outcome(CallOutcome::Broken);
    const std::optional<SecureBytes> plaintext = OpenMessage(keys, *answer, Receiver::Client);
    if (!plaintext) return Outcome(CallOutcome::Broken);
    std::optional<ResponseMessage> response = DeserializeResponse(*plaintext);
    if (!response) return Outcome(CallOutcome::Broken);
    CallResult result;
    if (response->status != kStatusSuccess) {
        result.outcome = CallOutcome::AgentError;
        result.status = response->status;
        result.payload = std::move(response->payload);
        return result;
    }
    result.outcome = CallOutcome::Answered;
    result.payload = std::move(response->payload);
    return result;
}

CallResult Call(std::uint32_t messageType, ByteView payload, const CallOptions& options) {
    // No wait and no retry; the agent must run as this user.
    std::optional<platform::PipeConnection> connection =
        platform::ConnectToOwnServer(options.pipeName);
    if (!connection) return Outcome(CallOutcome::Unreachable);
    Channel channel(*connection, options.ioTimeout.value_or(ClientPipeTimeout()));

    const std::optional<SecureBytes> greeting = ReadGreeting(channel);
    if (!greeting) return Outcome(CallOutcome::Unreachable);
    const SecureBytes& serverNonce = *greeting;

    SecureBytes clientNonce(kClientNonceLength);
    crypto::RandomFill(clientNonce);

    SessionKeys keys;
    {
        LoadedSecret secret;
        try {
            const std::optional<std::filesystem::path> folder =
                options.secretFolder ? options.secretFolder : ClientSecretFolder();
            if (!folder) return Outcome(CallOutcome::SecretUnavailable);
            secret = LoadOrCreateBootstrapSecret(*folder, UnusableSecret::Refuse);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            return Outcome(CallOutcome::SecretUnavailable);
        }
        keys = DeriveSessionKeys(secret.value, serverNonce, clientNonce);
    }

    try {
        return ExchangeSealed(channel, keys, serverNonce, clientNonce, messageType, payload);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return Outcome(CallOutcome::Broken);
    }
}

}  // namespace

std::optional<std::chrono::milliseconds> ParsePipeTimeout(const char* text) {
    if (text == nullptr || *text < '0' || *text > '9') return std::nullopt;
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    if (errno != 0 || *end != '\0' || value < 1 || value > kMaxPipeTimeoutMs) return std::nullopt;
    return std::chrono::milliseconds(value);
}

std::chrono::milliseconds ClientPipeTimeout() {
    static const std::chrono::milliseconds timeout =
        ParsePipeTimeout(std::getenv(kPipeTimeoutVariable)).value_or(kDefaultPipeTimeout);
    return timeout;
}

std::optional<std::filesystem::path> ClientSecretFolder() {
    const char* local = std::getenv("LOCALAPPDATA");
    const bool fromEnvironment = local != nullptr && *local != '\0';
    if (fromEnvironment && std::strlen(local) > kMaxPathChars) return std::nullopt;
    std::filesystem::path folder = platform::ZentrikaDataFolder();
    const std::size_t fileLength = (folder / kBootstrapSecretFileName).native().size();
    if (fromEnvironment && (folder.native().size() > kMaxPathChars || fileLength > kMaxPathChars)) {
        return std::nullopt;
    }
    return folder;
}

CallResult CallAgent(std::uint32_t messageType, ByteView payload,
                     const CallOptions& options) noexcept {
    try {
        return Call(messageType, payload, options);
    } catch (const std::bad_alloc&) {
        return Outcome(CallOutcome::OutOfMemory);
    } catch (...) {
        return Outcome(CallOutcome::Unreachable);
    }
}

}  // namespace zentrika::protocol
