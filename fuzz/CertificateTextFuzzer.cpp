// The import of a certificate's public part as the service sends it: PEM or bare Base64.

#include "fuzz/FuzzInput.h"
#include "platform/Error.h"
#include "platform/certstore/CertificateText.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentrika;
    fuzz::ExpectOnlyOwnErrors([&] { (void)platform::ParseCertificateText(fuzz::AsText(data, size)); });
    return 0;
}
