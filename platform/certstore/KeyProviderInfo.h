#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zentrika::platform {

// The key-provider property of a certificate (property id 2): which key storage provider holds
// the certificate's private key and under which key name. Texts are UTF-8; a name may be absent.
struct KeyProviderInfo {
    std::optional<std::string> containerName;
    std::optional<std::string> providerName;
    std::uint32_t providerType = 0;  // 0: a key storage provider, not a legacy CSP
    std::uint32_t flags = 0;         // 0: a per-user key
    std::uint32_t keySpec = 0;

    bool operator==(const KeyProviderInfo&) const = default;
};

inline constexpr std::uint32_t kKeyProvInfoPropertyId = 2;
inline constexpr std::uint32_t kKeySpecSignature = 2;  // AT_SIGNATURE

}  // namespace zentrika::platform
