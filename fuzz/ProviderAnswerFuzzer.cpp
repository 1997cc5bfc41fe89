// The provider's reading of what the agent answers when a key is opened: the RSA public blob
// it imports and then exports again.

#include <memory>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "ksp/RsaPrimitives.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentrika;
    std::unique_ptr<ksp::RsaPublicKeyObject> key;
    if (!ksp::ImportRsaPublicBlob(ByteView(data, size), &key).ok()) return 0;
    DWORD needed = 0;
    (void)key->Export({nullptr, 0, &needed});
    std::vector<std::uint8_t> blob(needed);
    (void)key->Export({blob.data(), needed, &needed});
    return 0;
}
