// The provider's side of the soak run's applications. The only file of the run that uses the
// key tool's typed client of the provider's function table.

#include <map>

#include "bench/soak/SoakClients.h"
#include "tools/keytool/KeyToolError.h"
#include "tools/keytool/ProviderLibrary.h"

namespace zentrika::soak {
namespace {

// Passed with the module path when the provider library is loaded.
constexpr char kProviderName[] = "Zentrika Key Storage Provider";

class ProviderClient final : public SoakClient {
public:
    // The library is loaded and the provider opened once per client; library_ is declared before
    // session_, so it is set first, and the cached keys and the session are destroyed before the
    // library.
    ProviderClient()
        : library_(keytool::ProviderLibrary::Load(ZENTRIKA_KSP_PATH, kProviderName)),
          session_(library_->OpenProvider()) {}

    // The message is not used; only the hash is signed. The PSS salt is as long as the digest, 32
    // bytes for SHA-256, the same length the application verifies with.
    Bytes Sign(const SoakCertificate& certificate, ByteView, ByteView hash,
               crypto::HashAlgorithm algorithm, bool pss) override {
        return Guard([&] {
            return KeyOf(certificate)
                .SignHash(hash, algorithm,
                          pss ? crypto::SignaturePadding::Pss(
                                    static_cast<int>(crypto::DigestLength(algorithm)))
                              : crypto::SignaturePadding::Pkcs1());
        });
    }

    SecureBytes Decrypt(const SoakCertificate& certificate, ByteView ciphertext,
                        bool oaep) override {
        return Guard([&] {
            // OAEP always uses SHA-1 here, which matches the application, whose decrypt kinds both
            // carry SHA-1.
            return KeyOf(certificate)
                .Decrypt(ciphertext,
                         oaep ? crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha1)
                              : crypto::EncryptionPadding::Pkcs1());
        });
    }

    void Forget(const SoakCertificate& certificate) override { keys_.erase(certificate.keyName); }

private:
    // Opens each key name through the session on first use and keeps it; if OpenKey throws,
    // nothing is stored. Forget erases the entry, so the next call opens the key again.
    const keytool::ProviderKey& KeyOf(const SoakCertificate& certificate) {
        auto found = keys_.find(certificate.keyName);
        if (found == keys_.end())
            found = keys_
                        .emplace(certificate.keyName, std::make_unique<keytool::ProviderKey>(
                                                          session_->OpenKey(certificate.keyName)))
                        .first;
        return *found->second;
    }

    // The key tool's errors as this run's.
    template <class Call>
    auto Guard(Call&& call) -> decltype(call()) {
        try {
            return call();
        } catch (const keytool::KeyToolError& e) {
            throw ClientError(e.what());
        }
    }

    std::shared_ptr<keytool::ProviderLibrary> library_;
    std::unique_ptr<keytool::ProviderSession> session_;
    std::map<std::string, std::unique_ptr<keytool::ProviderKey>> keys_;
};

}  // namespace

std::unique_ptr<SoakClient> MakeProviderClient() {
    return std::make_unique<ProviderClient>();
}

}  // namespace zentrika::soak
