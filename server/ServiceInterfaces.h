#pragma once

// The three services the message processor calls. They run synchronously on the pipe server's
// worker thread; a failure is thrown as zentrika::Error (any kind), which the processor turns
// into its generic error answer. Key names are UTF-8 text, compared ordinally.

#include <optional>
#include <string>

#include "platform/Crypto.h"
#include "platform/SecureBuffer.h"

namespace zentrika::server {

class ICertService {
public:
    virtual ~ICertService() = default;
    // The DER encoding of the loaded certificate registered under `keyName`, or none when the
    // name is blank, not registered, or its certificate is not in the user's store.
    virtual std::optional<Bytes> GetCertificate(const std::string& keyName) = 0;
};

class ISignService {
public:
    virtual ~ISignService() = default;
    // The RSA signature of a precomputed hash with the key loaded under `keyName`.
    virtual Bytes SignHash(ByteView hash, const std::string& keyName,
                           const crypto::SignaturePadding& padding) = 0;
};

class IDecryptService {
public:
    virtual ~IDecryptService() = default;
    // The RSA decryption of `data` with the key loaded under `keyName`.
    virtual SecureBytes Decrypt(ByteView data, const std::string& keyName,
                                const crypto::EncryptionPadding& padding) = 0;
};

}  // namespace zentrika::server
