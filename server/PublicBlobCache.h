#pragma once

// Remembers the public key blobs of the certificates the pipe has answered for, so that a
// public-key request does not parse the same certificate again (the X.509 parse, with the
// decoding of its key, was the largest part of a pipe connection's cost). The entry is keyed
// by the certificate's exact DER bytes: the certificate service is still asked on every
// request, so a certificate that was removed or replaced is never answered from here.
// Holds public data only. Safe to call from several workers at once.

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>

#include "platform/SecureBuffer.h"

namespace zentrika::server {

// The RSA public key blob of a DER certificate's key, as a public-key answer carries it
// (protocol::EncodeRsaPublicBlob). Throws for bytes that are not a certificate, and a
// not-supported error for a key that is not RSA.
Bytes PublicBlobOf(ByteView der);

class PublicBlobCache {
public:
    // At most `capacity` certificates are remembered; the oldest one goes first.
    explicit PublicBlobCache(std::size_t capacity = 64) : capacity_(capacity) {}

    // The blob of `der`, as PublicBlobOf gives it (and throws for it).
    Bytes BlobFor(ByteView der);

private:
    // Orders DER byte strings, so that a request's bytes are looked up without a copy.
    struct DerLess {
        using is_transparent = void;
        bool operator()(ByteView a, ByteView b) const;
    };

    const std::size_t capacity_;
    std::mutex mutex_;  // guards the fields below
    std::map<Bytes, Bytes, DerLess> blobs_;
    std::deque<Bytes> order_;  // keys of blobs_, oldest first
};

}  // namespace zentrika::server
