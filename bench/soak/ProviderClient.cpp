// The provider's side of the soak run's applications. The only file of the run that uses the
// key tool's typed client of the provider's function table.

#include <cstdio>
#include <map>

#include "bench/soak/SoakClients.h"
#include "platform/cng/NCrypt.h"
#include "tools/keytool/KeyToolError.h"
#include "tools/keytool/ProviderLibrary.h"

namespace zentrika::soak {
namespace {

constexpr char kProviderName[] = "Zentrika Key Storage Provider";

const char16_t* HashId(crypto::HashAlgorithm algorithm) {
    switch (algorithm) {
        case crypto::HashAlgorithm::Sha1:
            return BCRYPT_SHA1_ALGORITHM;
        case crypto::HashAlgorithm::Sha256:
            return BCRYPT_SHA256_ALGORITHM;
        case crypto::HashAlgorithm::Sha384:
            return BCRYPT_SHA384_ALGORITHM;
        case crypto::HashAlgorithm::Sha512:
            return BCRYPT_SHA512_ALGORITHM;
    }
    return BCRYPT_SHA256_ALGORITHM;
}

void Check(const char* entry, SECURITY_STATUS status) {
    if (status == ERROR_SUCCESS) return;
    char text[96];
    std::snprintf(text, sizeof text, "%s failed: 0x%08X", entry, static_cast<unsigned>(status));
    throw ClientError(text);
}

class ProviderClient final : public SoakClient {
public:
    ProviderClient()
        : library_(keytool::ProviderLibrary::Load(ZENTRIKA_KSP_PATH, kProviderName)),
          session_(library_->OpenProvider()) {}

    Bytes Sign(const SoakCertificate& certificate, ByteView, ByteView hash,
               crypto::HashAlgorithm algorithm, bool pss) override {
        return Guard([&] {
            const keytool::ProviderKey& key = KeyOf(certificate);
            if (!pss) return key.SignHash(hash, algorithm);
            BCRYPT_PSS_PADDING_INFO padding{HashId(algorithm),
                                            static_cast<ULONG>(crypto::DigestLength(algorithm))};
            Bytes input(hash.begin(), hash.end());
            Bytes signature(1024);
            DWORD size = 0;
            Check("SignHash",
                  session_->Table().SignHash(session_->Handle(), key.Handle(), &padding,
                                             input.data(), static_cast<DWORD>(input.size()),
                                             signature.data(), static_cast<DWORD>(signature.size()),
                                             &size, NCRYPT_PAD_PSS_FLAG));
            signature.resize(size);
            return signature;
        });
    }

    SecureBytes Decrypt(const SoakCertificate& certificate, ByteView ciphertext,
                        bool oaep) override {
        return Guard([&] {
            return KeyOf(certificate)
                .Decrypt(ciphertext,
                         oaep ? crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha1)
                              : crypto::EncryptionPadding::Pkcs1());
        });
    }

    void Forget(const SoakCertificate& certificate) override { keys_.erase(certificate.keyName); }

private:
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
