// The readers of the agent's own files: the remembered credentials (after unprotection) and
// the settings file (text decoding, then JSON).

#include "agent/storage/ClientAppSettings.h"
#include "agent/storage/SecureCredentialStoreJsonContext.h"
#include "agent/storage/TextEncoding.h"
#include "fuzz/FuzzInput.h"
#include "platform/Error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentrika;
    const std::string_view text = fuzz::AsText(data, size);
    fuzz::ExpectOnlyOwnErrors([&] { (void)agent::SecureCredentialStoreJsonContext::Parse(text); });
    fuzz::ExpectOnlyOwnErrors([&] {
        const std::string decoded = agent::DecodeTextFile(fuzz::AsView(data, size));
        (void)agent::ClientAppSettingsJsonContext::Parse(decoded);
    });
    return 0;
}
