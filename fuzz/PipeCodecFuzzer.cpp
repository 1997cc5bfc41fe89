// The pipe codec's reading of an opened request plaintext and of its payload fields.

#include "fuzz/FuzzInput.h"
#include "platform/Error.h"
#include "server/PayloadReader.h"
#include "server/PipeProtocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentrika;
    fuzz::ExpectOnlyOwnErrors([&] {
        const server::RequestMessage request = server::DeserializeMessage(fuzz::AsView(data, size));
        server::PayloadReader reader(request.payload);
        const std::uint32_t length = reader.ReadUInt32();
        (void)length;
    });
    return 0;
}
