// The per-user data protection's blob reader (credentials.bin, pipe.secret), under a key of a
// private temporary configuration folder.

#include <stdlib.h>

#include <filesystem>
#include <string>

#include "fuzz/FuzzInput.h"
#include "platform/DataProtection.h"
#include "platform/Error.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string folder = (std::filesystem::temp_directory_path() / "zentrika-fuzz-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return 1;
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
    // Creates the key, so the reader gets as far as the authentication of the blob.
    (void)zentrika::platform::ProtectData(zentrika::AsBytes("semilla"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentrika;
    fuzz::ExpectOnlyOwnErrors([&] {
        std::string description;
        (void)platform::UnprotectData(fuzz::AsView(data, size), {}, &description);
    });
    return 0;
}
