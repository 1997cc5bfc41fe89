// The certificate store's entry format, as any process of the user could have written it.

#include "fuzz/FuzzInput.h"
#include "platform/Error.h"
#include "platform/certstore/StoreEntryFormat.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentrika;
    fuzz::ExpectOnlyOwnErrors([&] {
        // A parsed entry must serialise again.
        if (auto entry = platform::ParseStoreEntry(fuzz::AsView(data, size))) {
            (void)platform::SerializeStoreEntry(*entry);
        }
    });
    return 0;
}
