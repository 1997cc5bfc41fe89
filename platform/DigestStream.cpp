/*
 * Hashes data that arrives in parts through OpenSSL's EVP digest API. The constructor selects the
 * algorithm and initialises a context, Update feeds any number of parts, and Finish produces the
 * digest once and frees the context. A null context_ marks the stream as finished or moved from,
 * and Update and Finish then throw InvalidState.
 */
#include "platform/DigestStream.h"

#include <openssl/evp.h>

#include "platform/Error.h"

namespace zentrika::crypto {
namespace {

// A value outside the listed enumerators falls through to the argument error.
const EVP_MD* MessageDigest(HashAlgorithm algorithm) {
    switch (algorithm) {
        case HashAlgorithm::Sha1: return EVP_sha1();
        case HashAlgorithm::Sha256: return EVP_sha256();
        case HashAlgorithm::Sha384: return EVP_sha384();
        case HashAlgorithm::Sha512: return EVP_sha512();
    }
    throw Error::Argument("algorithm", "unknown hash algorithm");
}

}  // namespace

void DigestStream::Deleter::operator()(EVP_MD_CTX* context) const noexcept {
    EVP_MD_CTX_free(context);
}

DigestStream::DigestStream(HashAlgorithm algorithm)
    : algorithm_(algorithm), context_(EVP_MD_CTX_new()) {
    // Both a failed allocation and a failed initialisation surface as a cryptographic error.
    if (!context_ || EVP_DigestInit_ex(context_.get(), MessageDigest(algorithm), nullptr) != 1)
        throw Error::Cryptographic("cannot start a digest");
}

DigestStream::~DigestStream() = default;
DigestStream::DigestStream(DigestStream&&) noexcept = default;
DigestStream& DigestStream::operator=(DigestStream&&) noexcept = default;

void DigestStream::Update(ByteView data) {
    if (!context_) throw Error::InvalidState("the digest is finished");
    // Empty parts are skipped without calling OpenSSL.
    if (!data.empty() && EVP_DigestUpdate(context_.get(), data.data(), data.size()) != 1)
        throw Error::Cryptographic("cannot update a digest");
}

Bytes DigestStream::Finish() {
    if (!context_) throw Error::InvalidState("the digest is finished");
    // The buffer has room for the largest digest and is then trimmed to the real length, for
    // example 32 bytes for SHA-256.
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    const int ok = EVP_DigestFinal_ex(context_.get(), digest.data(), &length);
    // The context is released before the result is checked, so even a failed Finish ends the
    // stream.
    context_.reset();
    if (ok != 1) throw Error::Cryptographic("cannot finish a digest");
    digest.resize(length);
    return digest;
}

}  // namespace zentrika::crypto
