// A host of the provider for the trace test: runs the agent in this process and drives one of
// each kind of entry through the table (open, a property, a signature, a decryption, a key the
// agent does not know, the frees). Whatever the provider writes to standard error is what the
// test reads; this program writes nothing itself. Exits 0 when every call gave what it should.

#include <cstdio>
#include <vector>

#include "platform/Crypto.h"
#include "tests/support/PrivateEnvironment.h"
#include "tests/support/ksp/KspHarness.h"

int main() {
    using namespace zentrika;
    using namespace zentrika::test::ksp;
    // Its own folders for the pipe, the secret and the protection key.
    const zentrika::test::PrivateEnvironment environment("ztrace");
    const auto& table = SharedProvider().Table();
    Agent agent;
    agent.Start();
    int failures = 0;
    {
        ProviderHandle provider;
        OpenResult opened = OpenKey(provider.get());
        if (opened.status != ERROR_SUCCESS) return 10;
        const NCRYPT_KEY_HANDLE key = opened.key->Handle();

        DWORD size = 0;
        std::uint8_t length[4];
        failures += table.GetKeyProperty(provider.get(), key, u"Length", length, 4, &size, 0) !=
                    ERROR_SUCCESS;
        // A hash and a plaintext with recognisable bytes: the test looks for them in the trace.
        Bytes hash(32, 0xA5);
        std::vector<std::uint8_t> signature(256);
        failures += table.SignHash(provider.get(), key, nullptr, hash.data(), 32, signature.data(),
                                   256, &size, NCRYPT_PAD_PKCS1_FLAG) != ERROR_SUCCESS;
        const Bytes plaintext = ToBytes(AsBytes("texto-secreto-de-prueba"));
        Bytes ciphertext = zentrika::test::SharedKeyMaterial().key.PublicKey().Encrypt(
            plaintext, crypto::EncryptionPadding::Pkcs1());
        std::vector<std::uint8_t> opening(256);
        failures += table.Decrypt(provider.get(), key, ciphertext.data(),
                                  static_cast<DWORD>(ciphertext.size()), nullptr, opening.data(),
                                  256, &size, NCRYPT_PAD_PKCS1_FLAG) != ERROR_SUCCESS;
        failures += OpenKey(provider.get(), u"nadie").status != NTE_BAD_KEYSET;
        NCRYPT_KEY_HANDLE created = 0;
        failures += table.CreatePersistedKey(provider.get(), &created, u"RSA", u"nueva", 0, 0) !=
                    NTE_NOT_SUPPORTED;
    }
    agent.Stop();
    return failures == 0 ? 0 : 11;
}
