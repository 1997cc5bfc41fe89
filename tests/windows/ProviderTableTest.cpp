// zentrika-ksp.dll loaded with LoadLibrary and driven through its function table, against an
// agent in this process serving the real named pipe: properties, signing, decryption, handles,
// unloading and reloading, several threads at once.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/Crypto.h"
#include "platform/LocalPipe.h"
#include "tests/ksp/KspStatus.h"
#include "tests/windows/KeyAgent.h"
#include "tests/windows/WindowsTestSupport.h"

namespace zentrika::test::windows {
namespace {

// The name contains U+00D1 and U+00FA. It is given in UTF-16 to the provider and in UTF-8 to the
// agent, and both must spell the same name, so the provider's conversion between the two encodings
// is exercised.
constexpr char16_t kKeyName[] = u"cert-\u00D1and\u00FA-1";
constexpr char kKeyNameUtf8[] = "cert-\u00D1and\u00FA-1";
constexpr char16_t kProviderName[] = u"Zentrika Key Storage Provider";

// One 2048-bit key is generated on first use and shared by every test in the process.
// Initialization of the function-local static is thread-safe, which matters because
// SeveralThreadsSignAtOnce calls this from several threads.
const crypto::RsaPrivateKey& TestKey() {
    static const crypto::RsaPrivateKey key = crypto::RsaPrivateKey::Generate(2048);
    return key;
}

// The bytes are reinterpreted as UTF-16 code units in native byte order, and an odd trailing byte
// is dropped: 11 bytes give 5 units. The property's terminating zero is kept, which is why the
// tests compare against text + u'\0'.
std::u16string AsText(const std::vector<std::uint8_t>& value) {
    std::u16string text(value.size() / 2, u'\0');
    std::memcpy(text.data(), value.data(), text.size() * 2);
    return text;
}

// agent_ is declared before library_, so the pipe is served before SetUp loads the provider, and
// the library is destroyed before the agent.
class ProviderTableTest : public ::testing::Test {
protected:
    // If an ASSERT fails here, gtest still runs TearDown, which frees only the handles that were
    // set to a non-zero value.
    void SetUp() override {
        library_ = std::make_unique<ProviderLibrary>();
        ASSERT_STATUS(T().OpenProvider(&provider_, kProviderName, 0), ERROR_SUCCESS);
        ASSERT_STATUS(T().OpenKey(provider_, &key_, kKeyName, 0, 0), ERROR_SUCCESS);
    }
    // The key is freed before its provider. Tests that free a handle themselves reset it to 0, so
    // it is not freed twice.
    void TearDown() override {
        if (key_ != 0) T().FreeKey(provider_, key_);
        if (provider_ != 0) T().FreeProvider(provider_);
    }

    // The table is valid only while library_ holds a loaded library, so
    // UnloadedAndLoadedAgainItServesAgain loads a new one before calling through it again.
    const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& T() const { return library_->Table(); }

    // Uses two calls: the first, with a null buffer, reports the size, and the second fills the
    // buffer. The value is trimmed to the size the second call reports. EXPECT is used because
    // gtest's ASSERT cannot be used in a function that returns a value.
    std::vector<std::uint8_t> KeyProperty(const char16_t* name) {
        DWORD size = 0;
        EXPECT_STATUS(T().GetKeyProperty(provider_, key_, name, nullptr, 0, &size, 0), ERROR_SUCCESS);
        std::vector<std::uint8_t> value(size);
        EXPECT_STATUS(T().GetKeyProperty(provider_, key_, name, value.data(), size, &size, 0),
                      ERROR_SUCCESS);
        value.resize(size);
        return value;
    }

    // Always uses PKCS#1 padding with SHA-256. The 256-byte buffer fits a signature from a
    // 2048-bit key (2048/8). The signature is resized to the byte count the provider reports, so
    // it stays empty if the provider never sets `size`.
    SECURITY_STATUS Sign(NCRYPT_KEY_HANDLE key, ByteView hash, std::vector<std::uint8_t>& signature) {
        BCRYPT_PKCS1_PADDING_INFO pkcs1{BCRYPT_SHA256_ALGORITHM};
        signature.assign(256, 0);
        DWORD size = 0;
        const SECURITY_STATUS status =
            T().SignHash(provider_, key, &pkcs1, const_cast<PBYTE>(hash.data()),
                         static_cast<DWORD>(hash.size()), signature.data(),
                         static_cast<DWORD>(signature.size()), &size, NCRYPT_PAD_PKCS1_FLAG);
        signature.resize(size);
        return status;
    }

    KeyAgent agent_{crypto::RsaPrivateKey::FromPkcs8Der(TestKey().ToPkcs8Der()), kKeyNameUtf8};
    std::unique_ptr<ProviderLibrary> library_;
    NCRYPT_PROV_HANDLE provider_ = 0;
    NCRYPT_KEY_HANDLE key_ = 0;
};

// The name and the algorithm group come back as zero-terminated UTF-16. The length comes back as a
// DWORD holding 2048, the size of TestKey.
TEST_F(ProviderTableTest, KeyPropertiesComeFromTheAgentsPublicKey) {
    EXPECT_EQ(AsText(KeyProperty(NCRYPT_NAME_PROPERTY)), std::u16string(kKeyName) + u'\0');
    EXPECT_EQ(AsText(KeyProperty(NCRYPT_ALGORITHM_GROUP_PROPERTY)),
              std::u16string(NCRYPT_RSA_ALGORITHM_GROUP) + u'\0');
    const std::vector<std::uint8_t> length = KeyProperty(NCRYPT_LENGTH_PROPERTY);
    // Checking the size first keeps the memcpy from reading past a value shorter than a DWORD.
    ASSERT_EQ(length.size(), sizeof(DWORD));
    DWORD bits = 0;
    std::memcpy(&bits, length.data(), sizeof bits);
    EXPECT_EQ(bits, 2048u);
}

// A failed open must also leave the output handle untouched at 0.
TEST_F(ProviderTableTest, AnUnknownKeyIsNotOpened) {
    NCRYPT_KEY_HANDLE other = 0;
    EXPECT_STATUS(T().OpenKey(provider_, &other, u"no-such-key", 0, 0), NTE_BAD_KEYSET);
    EXPECT_EQ(other, 0u);
}

TEST_F(ProviderTableTest, SignsThroughTheAgentAndTheSignatureVerifies) {
    const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, Bytes{'z', 'e', 'n', 't', 'r', 'i', 'k', 'a'});
    std::vector<std::uint8_t> signature;
    ASSERT_STATUS(Sign(key_, hash, signature), ERROR_SUCCESS);
    ASSERT_EQ(signature.size(), 256u);
    EXPECT_TRUE(TestKey().PublicKey().VerifyHash(hash, signature, crypto::HashAlgorithm::Sha256,
                                                 crypto::SignaturePadding::Pkcs1()));
    // The provider's own verification agrees.
    BCRYPT_PKCS1_PADDING_INFO pkcs1{BCRYPT_SHA256_ALGORITHM};
    // const_cast is needed only because the table's signature takes a non-const PBYTE for the
    // hash.
    EXPECT_STATUS(T().VerifySignature(provider_, key_, &pkcs1, const_cast<PBYTE>(hash.data()),
                                      static_cast<DWORD>(hash.size()), signature.data(),
                                      static_cast<DWORD>(signature.size()), NCRYPT_PAD_PKCS1_FLAG),
                  ERROR_SUCCESS);
}

// PKCS#1 encryption is randomized, so the ciphertext differs on every run. The 256-byte output
// buffer is as large as the modulus, and decryption must return exactly the 6 message bytes.
TEST_F(ProviderTableTest, DecryptsThroughTheAgent) {
    const Bytes message{'s', 'e', 'c', 'r', 'e', 't'};
    Bytes ciphertext = TestKey().PublicKey().Encrypt(message, crypto::EncryptionPadding::Pkcs1());
    std::vector<std::uint8_t> plain(256);
    DWORD size = 0;
    ASSERT_STATUS(T().Decrypt(provider_, key_, ciphertext.data(), static_cast<DWORD>(ciphertext.size()),
                              nullptr, plain.data(), static_cast<DWORD>(plain.size()), &size,
                              NCRYPT_PAD_PKCS1_FLAG),
                  ERROR_SUCCESS);
    plain.resize(size);
    EXPECT_EQ(Bytes(plain.begin(), plain.end()), message);
}

// key_ + 0x1000 stands for a value the provider did not hand out. After FreeKey, key_ is set to 0
// so TearDown does not free it again, and the freed value must be refused both for signing and for
// a second free.
TEST_F(ProviderTableTest, ForeignAndFreedHandlesAreRefused) {
    std::vector<std::uint8_t> signature;
    const Bytes hash(32, 0x5A);
    EXPECT_STATUS(Sign(key_ + 0x1000, hash, signature), NTE_INVALID_HANDLE);
    ASSERT_STATUS(T().FreeKey(provider_, key_), ERROR_SUCCESS);
    const NCRYPT_KEY_HANDLE freed = std::exchange(key_, 0);
    EXPECT_STATUS(Sign(freed, hash, signature), NTE_INVALID_HANDLE);
    EXPECT_STATUS(T().FreeKey(provider_, freed), NTE_INVALID_HANDLE);
}

// Handles are freed and set to 0 before the library is unloaded, so TearDown never calls into an
// unloaded module. The newly loaded library must reach the same agent again.
TEST_F(ProviderTableTest, UnloadedAndLoadedAgainItServesAgain) {
    T().FreeKey(provider_, std::exchange(key_, 0));
    T().FreeProvider(std::exchange(provider_, 0));
    library_.reset();
    library_ = std::make_unique<ProviderLibrary>();
    ASSERT_STATUS(T().OpenProvider(&provider_, kProviderName, 0), ERROR_SUCCESS);
    ASSERT_STATUS(T().OpenKey(provider_, &key_, kKeyName, 0, 0), ERROR_SUCCESS);
    std::vector<std::uint8_t> signature;
    EXPECT_STATUS(Sign(key_, Bytes(32, 0x11), signature), ERROR_SUCCESS);
}

// Thread t signs hashes filled with t*5+round, the values 0 to 19, so no two signatures share a
// hash. All threads share key_ and provider_. Each thread writes only its own slot of `verified`,
// so no lock is needed, and the expected result is {5,5,5,5}.
TEST_F(ProviderTableTest, SeveralThreadsSignAtOnce) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 5;
    std::vector<std::thread> threads;
    std::vector<int> verified(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                const Bytes hash(32, static_cast<std::uint8_t>(t * kRounds + round));
                std::vector<std::uint8_t> signature;
                if (Sign(key_, hash, signature) == ERROR_SUCCESS &&
                    TestKey().PublicKey().VerifyHash(hash, signature, crypto::HashAlgorithm::Sha256,
                                                     crypto::SignaturePadding::Pkcs1())) {
                    ++verified[t];
                }
            }
        });
    }
    // Every thread is joined before `verified` is read.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(verified, std::vector<int>(kThreads, kRounds));
}

// A second server cannot take the name while the agent holds it (FILE_FLAG_FIRST_PIPE_INSTANCE).
TEST_F(ProviderTableTest, ASecondServerCannotTakeThePipeName) {
    if (const auto wine = WineVersion()) {
        GTEST_SKIP() << "Wine " << *wine
                     << " does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE: needs real Windows";
    }
    // agent_ already holds platform::kPipeName, so creating another first instance under that name
    // must throw.
    platform::PipeServerEndpoint second(platform::kPipeName);
    EXPECT_THROW(second.CreateInstance(), std::exception);
}

}  // namespace
}  // namespace zentrika::test::windows
