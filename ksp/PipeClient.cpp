#include "ksp/PipeClient.h"

#include <cstring>
#include <new>

#include "platform/Crypto.h"
#include "protocol/BootstrapSecret.h"
#include "protocol/PipeCall.h"

namespace zentrika::ksp {

bool PipeRead(platform::PipeConnection& connection, std::span<std::uint8_t> buffer) {
    return connection.ReadExact(buffer, protocol::ClientPipeTimeout()) == platform::IoStatus::Ok;
}

bool PipeWrite(platform::PipeConnection& connection, ByteView buffer) {
    return connection.WriteAll(buffer, protocol::ClientPipeTimeout()) == platform::IoStatus::Ok;
}

SECURITY_STATUS ComputeHmacSha256(const std::uint8_t* key, std::size_t keyLength,
                                  const std::uint8_t* data, std::size_t dataLength,
                                  std::uint8_t* out) {
    if (key == nullptr || keyLength == 0 || out == nullptr ||
        (data == nullptr && dataLength != 0)) {
        return NTE_INVALID_PARAMETER;
    }
    try {
        SecureBytes mac = crypto::HmacSha256(ByteView(key, keyLength), ByteView(data, dataLength));
        if (mac.size() != protocol::kMacLength) return NTE_INVALID_PARAMETER;
        std::memcpy(out, mac.data(), protocol::kMacLength);
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return NTE_NO_MEMORY;
    } catch (...) {
        return NTE_INTERNAL_ERROR;
    }
}

SECURITY_STATUS LoadPipeSecret(SecureBytes* secret) {
    if (secret == nullptr) return NTE_INVALID_PARAMETER;
    try {
        const auto folder = protocol::ClientSecretFolder();
        if (!folder) return NTE_INTERNAL_ERROR;
        *secret =
            protocol::LoadOrCreateBootstrapSecret(*folder, protocol::UnusableSecret::Refuse).value;
        return ERROR_SUCCESS;
    } catch (const std::bad_alloc&) {
        return NTE_NO_MEMORY;
    } catch (...) {
        return NTE_INTERNAL_ERROR;
    }
}

SECURITY_STATUS PipeRoundTrip(std::uint32_t messageType, ByteView payload,
                              std::optional<SecureBytes>* result) {
    if (result != nullptr) result->reset();
    protocol::CallResult call = protocol::CallAgent(messageType, payload);
    switch (call.outcome) {
        case protocol::CallOutcome::Answered:
            if (result != nullptr) {
                try {
                    result->emplace(std::move(call.payload));
                } catch (const std::bad_alloc&) {
                    return NTE_NO_MEMORY;
                }
            }
            return ERROR_SUCCESS;
        case protocol::CallOutcome::Broken:
            return ERROR_SUCCESS;
        case protocol::CallOutcome::OutOfMemory:
            return NTE_NO_MEMORY;
        case protocol::CallOutcome::Unreachable:
        case protocol::CallOutcome::SecretUnavailable:
        case protocol::CallOutcome::AgentError:
            break;
    }
    return NTE_INTERNAL_ERROR;
}

}  // namespace zentrika::ksp
