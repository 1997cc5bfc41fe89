// The readers of the files on the way to a browser's NSS database that the registration helper
// parses itself: Firefox's profiles.ini (which folders are profiles) and a database's
// pkcs11.txt (which libraries it lists, to skip opening a database that lists the module).
// Both are written by other programs and anything with access to the home folder.

#include <cstdlib>

#include "fuzz/FuzzInput.h"
#include "platform/nssdb/NssPathFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentrika;
    const std::string_view text = fuzz::AsText(data, size);
    for (const auto& folder : platform::ParseFirefoxProfiles(text, "/home/u/.mozilla/firefox")) {
        // Only absolute folders are ever used as databases.
        if (!folder.is_absolute()) std::abort();
    }
    for (const auto& library : platform::Pkcs11TxtLibraries(text)) {
        if (library.empty() || library.find('\n') != std::string::npos) std::abort();
    }
    return 0;
}
