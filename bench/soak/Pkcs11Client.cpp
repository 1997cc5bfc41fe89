// The PKCS#11 module's side of the soak run's applications: one session on the token, the
// private key found by its id (the certificate's SHA-1), and the mechanisms the agent serves.

#include <dlfcn.h>

#include <cstdio>
#include <map>

#include "bench/soak/SoakClients.h"
#include "pkcs11/Cryptoki.h"

namespace zentrika::soak {
namespace {

// Any result other than CKR_OK becomes a ClientError naming the entry point and the code as eight
// hex digits. For example, a return value of 5 from C_Sign reads "C_Sign failed: CKR 0x00000005".
void Check(const char* entry, CK_RV rv) {
    if (rv == CKR_OK) return;
    char text[96];
    std::snprintf(text, sizeof text, "%s failed: CKR 0x%08lX", entry,
                  static_cast<unsigned long>(rv));
    throw ClientError(text);
}

// This supplies the hash field of the PSS parameters. Values outside the four cases fall through
// to SHA-256.
CK_MECHANISM_TYPE HashMechanism(crypto::HashAlgorithm algorithm) {
    switch (algorithm) {
        case crypto::HashAlgorithm::Sha1:
            return CKM_SHA_1;
        case crypto::HashAlgorithm::Sha256:
            return CKM_SHA256;
        case crypto::HashAlgorithm::Sha384:
            return CKM_SHA384;
        case crypto::HashAlgorithm::Sha512:
            return CKM_SHA512;
    }
    return CKM_SHA256;
}

// The MGF1 hash is paired with the same digest as the message hash.
CK_RSA_PKCS_MGF_TYPE Mgf(crypto::HashAlgorithm algorithm) {
    switch (algorithm) {
        case crypto::HashAlgorithm::Sha1:
            return CKG_MGF1_SHA1;
        case crypto::HashAlgorithm::Sha256:
            return CKG_MGF1_SHA256;
        case crypto::HashAlgorithm::Sha384:
            return CKG_MGF1_SHA384;
        case crypto::HashAlgorithm::Sha512:
            return CKG_MGF1_SHA512;
    }
    return CKG_MGF1_SHA256;
}

// Only SHA-384 and SHA-512 have their own cases. Every other algorithm, SHA-1 included, selects
// the SHA-256 mechanisms.
CK_MECHANISM_TYPE SignMechanism(crypto::HashAlgorithm algorithm, bool pss) {
    switch (algorithm) {
        case crypto::HashAlgorithm::Sha384:
            return pss ? CKM_SHA384_RSA_PKCS_PSS : CKM_SHA384_RSA_PKCS;
        case crypto::HashAlgorithm::Sha512:
            return pss ? CKM_SHA512_RSA_PKCS_PSS : CKM_SHA512_RSA_PKCS;
        default:
            return pss ? CKM_SHA256_RSA_PKCS_PSS : CKM_SHA256_RSA_PKCS;
    }
}

// The constructor loads and initializes the module. KeyOf opens the session lazily on the first
// Sign or Decrypt and caches key handles by thumbprint. Forget drops the session and the cache, so
// the next call opens and searches again.
class Pkcs11Client final : public SoakClient {
public:
    // RTLD_NOW resolves every symbol at load time, and RTLD_LOCAL keeps the module's symbols out
    // of the global namespace. Each step that fails throws ClientError.
    Pkcs11Client() {
        module_ = ::dlopen(ZENTRIKA_PKCS11_PATH, RTLD_NOW | RTLD_LOCAL);
        if (module_ == nullptr) throw ClientError(std::string("dlopen: ") + ::dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(module_, "C_GetFunctionList"));
        if (get == nullptr) throw ClientError("the module has no C_GetFunctionList");
        Check("C_GetFunctionList", get(&p11_));
        Check("C_Initialize", p11_->C_Initialize(nullptr));
    }
    ~Pkcs11Client() override {
        if (session_ != CK_INVALID_HANDLE) p11_->C_CloseSession(session_);
        p11_->C_Finalize(nullptr);
        ::dlclose(module_);
    }

    // The whole message goes to the module, whose combined mechanism hashes it. The unnamed third
    // argument is not used. The PSS salt length equals the digest length, for example 32 bytes for
    // SHA-256.
    Bytes Sign(const SoakCertificate& certificate, ByteView message, ByteView,
               crypto::HashAlgorithm algorithm, bool pss) override {
        const CK_OBJECT_HANDLE key = KeyOf(certificate);
        CK_RSA_PKCS_PSS_PARAMS params{HashMechanism(algorithm), Mgf(algorithm),
                                      static_cast<CK_ULONG>(crypto::DigestLength(algorithm))};
        CK_MECHANISM mechanism{SignMechanism(algorithm, pss), pss ? &params : nullptr,
                               pss ? sizeof params : 0};
        Check("C_SignInit", p11_->C_SignInit(session_, &mechanism, key));
        // C_Sign takes a non-const pointer, so the view is copied into a writable buffer. The
        // 1024-byte signature buffer is then trimmed to the length C_Sign reports.
        Bytes input(message.begin(), message.end());
        Bytes signature(1024);
        CK_ULONG size = signature.size();
        Check("C_Sign",
              p11_->C_Sign(session_, input.data(), input.size(), signature.data(), &size));
        signature.resize(size);
        return signature;
    }

    SecureBytes Decrypt(const SoakCertificate& certificate, ByteView ciphertext,
                        bool oaep) override {
        const CK_OBJECT_HANDLE key = KeyOf(certificate);
        // OAEP always uses SHA-1 with MGF1-SHA-1 and an empty label, whatever the certificate.
        CK_RSA_PKCS_OAEP_PARAMS params{CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
        CK_MECHANISM mechanism{oaep ? CKM_RSA_PKCS_OAEP : CKM_RSA_PKCS, oaep ? &params : nullptr,
                               oaep ? sizeof params : 0};
        Check("C_DecryptInit", p11_->C_DecryptInit(session_, &mechanism, key));
        Bytes input(ciphertext.begin(), ciphertext.end());
        // An RSA plaintext is never longer than its ciphertext, so the ciphertext size is enough.
        // The buffer is trimmed to the reported length.
        SecureBytes plaintext(input.size());
        CK_ULONG size = plaintext.size();
        Check("C_Decrypt",
              p11_->C_Decrypt(session_, input.data(), input.size(), plaintext.data(), &size));
        plaintext.resize(size);
        return plaintext;
    }

    // The certificate argument is ignored. All cached handles are dropped and the session is
    // closed.
    void Forget(const SoakCertificate&) override {
        keys_.clear();
        if (session_ != CK_INVALID_HANDLE) p11_->C_CloseSession(session_);
        session_ = CK_INVALID_HANDLE;
    }

private:
    CK_OBJECT_HANDLE KeyOf(const SoakCertificate& certificate) {
        if (session_ == CK_INVALID_HANDLE) {
            // At most four slots are read. Under PKCS#11, more tokens than that make C_GetSlotList
            // fail, and Check throws.
            CK_SLOT_ID slots[4];
            CK_ULONG count = 4;
            Check("C_GetSlotList", p11_->C_GetSlotList(CK_TRUE, slots, &count));
            if (count == 0) throw ClientError("C_GetSlotList: no token");
            Check("C_OpenSession",
                  p11_->C_OpenSession(slots[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session_));
        }
        // A cached handle is valid only within the current session, which Forget keeps in step by
        // clearing both.
        auto found = keys_.find(certificate.thumbprint);
        if (found != keys_.end()) return found->second;
        CK_OBJECT_CLASS objectClass = CKO_PRIVATE_KEY;
        Bytes id = crypto::FromHex(certificate.thumbprint);
        CK_ATTRIBUTE pattern[] = {{CKA_CLASS, &objectClass, sizeof objectClass},
                                  {CKA_ID, id.data(), id.size()}};
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        CK_ULONG count = 0;
        Check("C_FindObjectsInit", p11_->C_FindObjectsInit(session_, pattern, 2));
        // The search is finalized before the result is checked, so a failed C_FindObjects still
        // ends the find operation on the session.
        const CK_RV rv = p11_->C_FindObjects(session_, &key, 1, &count);
        p11_->C_FindObjectsFinal(session_);
        Check("C_FindObjects", rv);
        // At most one handle is requested, so anything other than 1 means no matching private key.
        if (count != 1) throw ClientError("C_FindObjects: the key is not on the token");
        keys_.emplace(certificate.thumbprint, key);
        return key;
    }

    void* module_ = nullptr;
    CK_FUNCTION_LIST* p11_ = nullptr;
    CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
    std::map<std::string, CK_OBJECT_HANDLE> keys_;
};

}  // namespace

// Returns the client behind the SoakClient interface. Construction throws ClientError if the
// module cannot be loaded or initialized.
std::unique_ptr<SoakClient> MakePkcs11Client() {
    return std::make_unique<Pkcs11Client>();
}

}  // namespace zentrika::soak
