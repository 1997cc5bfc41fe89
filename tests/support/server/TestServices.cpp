/*
 * Provides the process-wide RSA key and certificate behind the test services, and maps a digest
 * length to its hash algorithm.
 */
#include "tests/support/server/TestServices.h"

#include "tests/support/TestCertificates.h"

namespace zentrika::test {

const TestKeyMaterial& SharedKeyMaterial() {
    // Built once, on first call, through thread-safe static initialization.
    static const TestKeyMaterial material = [] {
        auto key = crypto::RsaPrivateKey::Generate(2048);
        Bytes certificate = MakeSelfSignedCertificate(key);
        return TestKeyMaterial{std::move(key), std::move(certificate)};
    }();
    return material;
}

crypto::HashAlgorithm HashForLength(std::size_t length) {
    const auto algorithm = crypto::HashAlgorithmForDigestLength(length);
    // Every unmapped length throws NotSupported.
    if (!algorithm) throw Error::NotSupported("Unsupported hash length " + std::to_string(length));
    return *algorithm;
}

}  // namespace zentrika::test
