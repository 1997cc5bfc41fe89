// The provider's reading of what the agent answers when a key is opened: the RSA public blob
// it imports and then exports again.

#include <memory>

#include "fuzz/FuzzInput.h"
#include "ksp/RsaPrimitives.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentrika;
    const ksp::RsaAlgorithm algorithm;
    std::unique_ptr<ksp::RsaPublicKeyObject> key;
    if (algorithm.ImportKeyPair(BCRYPT_RSAPUBLIC_BLOB, data, static_cast<ULONG>(size), &key) !=
        STATUS_SUCCESS) {
        return 0;
    }
    ULONG needed = 0;
    (void)key->Export(BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &needed);
    std::vector<std::uint8_t> blob(needed);
    (void)key->Export(BCRYPT_RSAPUBLIC_BLOB, blob.data(), needed, &needed);
    DWORD signatureLength = 0;
    (void)key->GetSignatureLength(&signatureLength);
    return 0;
}
