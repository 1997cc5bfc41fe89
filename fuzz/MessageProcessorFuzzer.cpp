// The agent's message processor on any opened request: type, then payload. The services answer
// as the real ones can: a result, or their own error.

#include <cstring>

#include "fuzz/FuzzInput.h"
#include "platform/Error.h"
#include "server/MessageProcessor.h"

namespace {

using namespace zentrika;

// Answers for the key name "k" only, like a registry with one loaded certificate; fails for
// anything else as the services do.
class Services : public server::ICertService, public server::ISignService,
                 public server::IDecryptService {
public:
    std::optional<Bytes> GetCertificate(const std::string& keyName) override {
        if (keyName != "k") return std::nullopt;
        return certificate_;
    }
    Bytes SignHash(ByteView hash, const std::string& keyName,
                   const crypto::SignaturePadding&) override {
        if (keyName != "k" || hash.empty()) throw Error::Cryptographic("Hash no soportado");
        return Bytes(256, 0x5A);
    }
    SecureBytes Decrypt(ByteView data, const std::string& keyName,
                        const crypto::EncryptionPadding&) override {
        if (keyName != "k") throw Error::Cryptographic("No key");
        return SecureBytes(data.begin(), data.begin() + std::min<std::size_t>(data.size(), 32));
    }
    // Certificate bytes need not parse: the processor must cope with a damaged one too.
    Bytes certificate_ = Bytes{0x30, 0x03, 0x02, 0x01, 0x01};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Services services;
    static server::MessageProcessor processor(services, services, services);
    std::uint32_t type = 0;
    if (size >= 4) {
        std::memcpy(&type, data, 4);
        data += 4;
        size -= 4;
    }
    (void)processor.ProcessMessage(type % 8, fuzz::AsView(data, size));
    return 0;
}
