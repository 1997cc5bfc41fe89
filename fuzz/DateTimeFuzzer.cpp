// The ISO 8601 date-time reader of the API's expiry dates.

#include "agent/api/DateTimeOffset.h"
#include "fuzz/FuzzInput.h"
#include "platform/Error.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentrika;
    fuzz::ExpectOnlyOwnErrors(
        [&] { (void)agent::DateTimeOffset::ParseIso8601(fuzz::AsText(data, size)); });
    return 0;
}
