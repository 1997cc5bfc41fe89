#pragma once

// The RSA public key blob the key storage provider imports: a 24-byte little-endian header
// followed by the big-endian public exponent and modulus.

#include <cstdint>

#include "platform/SecureBuffer.h"

namespace zentrika::server {

class CngRsaPublicBlob {
public:
    static constexpr std::uint32_t BCRYPT_RSAPUBLIC_MAGIC = 0x31415352;  // "RSA1"

    struct BCRYPT_RSAKEY_BLOB {
        std::uint32_t Magic = 0;
        std::uint32_t BitLength = 0;
        std::uint32_t cbPublicExp = 0;
        std::uint32_t cbModulus = 0;
        std::uint32_t cbPrime1 = 0;
        std::uint32_t cbPrime2 = 0;
    };
    static constexpr std::size_t kHeaderSize = 24;

    // The public blob of the RSA key of a DER certificate: header, exponent, modulus, each
    // number without one leading zero byte. Throws for bytes that are not a certificate, and a
    // not-supported error for a key that is not RSA.
    static Bytes FromCer(ByteView der);

    // Drops the first byte when there are at least two and the first is zero (one byte only).
    static Bytes TrimLeadingZero(ByteView value);

    // Appends the header's 24 bytes, little-endian, in field order.
    static void WriteStruct(Bytes& out, const BCRYPT_RSAKEY_BLOB& header);
};

}  // namespace zentrika::server
