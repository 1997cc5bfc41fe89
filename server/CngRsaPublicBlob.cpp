/*
 * Builds the RSA public-key blob from a DER certificate. The certificate's key gives exponent and
 * modulus, each losing one leading zero byte. A header records their sizes, and the blob is the
 * header's 24 bytes followed by the exponent and then the modulus.
 */
#include "server/CngRsaPublicBlob.h"

#include "platform/Crypto.h"
#include "platform/Endian.h"

namespace zentrika::server {

Bytes CngRsaPublicBlob::FromCer(ByteView der) {
    const crypto::RsaPublicKey key = crypto::X509Certificate::FromDer(der).PublicKey();
    const Bytes exponent = TrimLeadingZero(key.Exponent());
    const Bytes modulus = TrimLeadingZero(key.Modulus());

    BCRYPT_RSAKEY_BLOB header;
    header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
    // A 257-byte modulus with a leading zero trims to 256 bytes, giving a bit length of 2048.
    header.BitLength = static_cast<std::uint32_t>(8 * modulus.size());
    header.cbPublicExp = static_cast<std::uint32_t>(exponent.size());
    header.cbModulus = static_cast<std::uint32_t>(modulus.size());

    Bytes blob;
    blob.reserve(kHeaderSize + exponent.size() + modulus.size());
    WriteStruct(blob, header);
    blob.insert(blob.end(), exponent.begin(), exponent.end());
    blob.insert(blob.end(), modulus.begin(), modulus.end());
    return blob;
}

Bytes CngRsaPublicBlob::TrimLeadingZero(ByteView value) {
    // The two-byte minimum keeps a lone zero byte as it is.
    if (value.size() >= 2 && value[0] == 0) value = value.subspan(1);
    return ToBytes(value);
}

void CngRsaPublicBlob::WriteStruct(Bytes& out, const BCRYPT_RSAKEY_BLOB& header) {
    // cbPrime1 and cbPrime2 are written as zero because FromCer never sets them.
    for (std::uint32_t field : {header.Magic, header.BitLength, header.cbPublicExp,
                                header.cbModulus, header.cbPrime1, header.cbPrime2}) {
        AppendU32LE(out, field);
    }
}

}  // namespace zentrika::server
