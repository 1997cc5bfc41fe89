// The pipe codec's readings of what the other end sent: the request plaintext and its payloads
// (agent), the response plaintext, the error payload and the public key blob (provider).

#include "fuzz/FuzzInput.h"
#include "platform/Error.h"
#include "protocol/Messages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentrika;
    const ByteView input = fuzz::AsView(data, size);
    fuzz::ExpectOnlyOwnErrors([&] {
        const protocol::RequestMessage request = protocol::DeserializeRequest(input);
        fuzz::ExpectOnlyOwnErrors([&] { (void)protocol::DecodeSignHashRequest(request.payload); });
        fuzz::ExpectOnlyOwnErrors([&] { (void)protocol::DecodeDecryptRequest(request.payload); });
    });
    fuzz::ExpectOnlyOwnErrors([&] {
        if (const auto response = protocol::DeserializeResponse(input)) {
            (void)protocol::DecodeErrorPayload(response->payload);
            (void)protocol::DecodeRsaPublicBlob(response->payload);
        }
    });
    return 0;
}
