#include "tests/support/server/TestServices.h"

#include "tests/support/server/TestCertificate.h"

namespace zentrika::test {

const TestKeyMaterial& SharedKeyMaterial() {
    static const TestKeyMaterial material = [] {
        auto key = crypto::RsaPrivateKey::Generate(2048);
        Bytes certificate = MakeSelfSignedCertificate(key);
        return TestKeyMaterial{std::move(key), std::move(certificate)};
    }();
    return material;
}

crypto::HashAlgorithm HashForLength(std::size_t length) {
    switch (length) {
        case 20:
            return crypto::HashAlgorithm::Sha1;
        case 32:
            return crypto::HashAlgorithm::Sha256;
        case 48:
            return crypto::HashAlgorithm::Sha384;
        case 64:
            return crypto::HashAlgorithm::Sha512;
    }
    throw Error::NotSupported("Unsupported hash length " + std::to_string(length));
}

}  // namespace zentrika::test
