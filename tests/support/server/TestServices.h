#pragma once

// The three key services backed by one test RSA key: real OpenSSL operations, plus a record of
// what the message processor asked for.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "server/ServiceInterfaces.h"

namespace zentrika::test {

struct TestKeyMaterial {
    crypto::RsaPrivateKey key;
    Bytes certificate;  // self-signed, DER
};

// One RSA-2048 key and its certificate per test process (key generation is slow).
const TestKeyMaterial& SharedKeyMaterial();

inline constexpr char kTestKeyName[] = "cert-Ñandú-1";

class TestCertService : public server::ICertService {
public:
    void Register(const std::string& name, Bytes der) {
        std::lock_guard lock(mutex_);
        certificates_[name] = std::move(der);
    }
    void Remove(const std::string& name) {
        std::lock_guard lock(mutex_);
        certificates_.erase(name);
    }
    std::optional<Bytes> GetCertificate(const std::string& keyName) override {
        std::lock_guard lock(mutex_);
        calls_.push_back(keyName);
        auto it = certificates_.find(keyName);
        if (it == certificates_.end()) return std::nullopt;
        return it->second;
    }
    std::vector<std::string> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::map<std::string, Bytes> certificates_;
    std::vector<std::string> calls_;
};

struct SignCall {
    Bytes hash;
    std::string keyName;
    crypto::SignaturePadding padding;
};

// The algorithm of a hash of this length (SHA-1 included); NotSupported for any other length.
crypto::HashAlgorithm HashForLength(std::size_t length);

class TestSignService : public server::ISignService {
public:
    explicit TestSignService(const crypto::RsaPrivateKey& key) : key_(key) {}
    Bytes SignHash(ByteView hash, const std::string& keyName,
                   const crypto::SignaturePadding& padding) override {
        {
            std::unique_lock lock(mutex_);
            calls_.push_back({ToBytes(hash), keyName, padding});
            ++inside_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return !held_; });
            --inside_;
            if (failure_) std::rethrow_exception(failure_);
        }
        if (keyName != kTestKeyName) throw Error::Cryptographic("No key under " + keyName);
        return key_.SignHash(hash, HashForLength(hash.size()), padding);
    }
    // Every later call fails with `failure` (none: signs again).
    void FailWith(std::exception_ptr failure) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
    }
    std::vector<SignCall> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // While held, every call waits inside SignHash until Release.
    void Hold() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    void Release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }
    // Waits until `count` calls are inside SignHash at once; false after `limit`.
    bool WaitUntilInside(std::size_t count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return inside_ >= count; });
    }

private:
    const crypto::RsaPrivateKey& key_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    std::size_t inside_ = 0;
    std::exception_ptr failure_;
    std::vector<SignCall> calls_;
};

struct DecryptCall {
    std::string keyName;
    crypto::EncryptionPadding padding;
};

class TestDecryptService : public server::IDecryptService {
public:
    explicit TestDecryptService(const crypto::RsaPrivateKey& key) : key_(key) {}
    SecureBytes Decrypt(ByteView data, const std::string& keyName,
                        const crypto::EncryptionPadding& padding) override {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back({keyName, padding});
        }
        if (keyName != kTestKeyName) throw Error::Cryptographic("No key under " + keyName);
        return key_.Decrypt(data, padding);
    }
    std::vector<DecryptCall> Calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    const crypto::RsaPrivateKey& key_;
    std::mutex mutex_;
    std::vector<DecryptCall> calls_;
};

// The three services wired to the shared key, with the test certificate registered.
struct TestServices {
    TestServices() : sign(SharedKeyMaterial().key), decrypt(SharedKeyMaterial().key) {
        cert.Register(kTestKeyName, SharedKeyMaterial().certificate);
    }
    TestSignService sign;
    TestCertService cert;
    TestDecryptService decrypt;
};

}  // namespace zentrika::test
