#pragma once

// A message digest computed over data that arrives in parts.

#include <memory>

#include "platform/Crypto.h"

typedef struct evp_md_ctx_st EVP_MD_CTX;

namespace zentrika::crypto {

class DigestStream {
public:
    explicit DigestStream(HashAlgorithm algorithm);
    ~DigestStream();
    DigestStream(DigestStream&&) noexcept;
    DigestStream& operator=(DigestStream&&) noexcept;

    HashAlgorithm Algorithm() const { return algorithm_; }
    void Update(ByteView data);
    // The digest of everything given; the stream cannot be updated afterwards.
    Bytes Finish();

private:
    struct Deleter {
        void operator()(EVP_MD_CTX* context) const noexcept;
    };
    HashAlgorithm algorithm_;
    std::unique_ptr<EVP_MD_CTX, Deleter> context_;
};

}  // namespace zentrika::crypto
