#include "server/PublicBlobCache.h"

#include <algorithm>

#include "platform/Crypto.h"
#include "protocol/Messages.h"

namespace zentrika::server {

Bytes PublicBlobOf(ByteView der) {
    const crypto::RsaPublicKey key = crypto::X509Certificate::FromDer(der).PublicKey();
    // OpenSSL gives both numbers without leading zero bytes.
    return protocol::EncodeRsaPublicBlob(key.Exponent(), key.Modulus());
}

bool PublicBlobCache::DerLess::operator()(ByteView a, ByteView b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

Bytes PublicBlobCache::BlobFor(ByteView der) {
    {
        std::lock_guard lock(mutex_);
        const auto it = blobs_.find(der);
        if (it != blobs_.end()) return it->second;
    }
    // Parsed outside the lock: a slow parse never holds up the other workers.
    Bytes blob = PublicBlobOf(der);
    if (capacity_ == 0) return blob;
    std::lock_guard lock(mutex_);
    if (blobs_.find(der) != blobs_.end()) return blob;  // another worker got there first
    while (blobs_.size() >= capacity_ && !order_.empty()) {
        blobs_.erase(order_.front());
        order_.pop_front();
    }
    Bytes key = ToBytes(der);
    blobs_.emplace(key, blob);
    order_.push_back(std::move(key));
    return blob;
}

}  // namespace zentrika::server
