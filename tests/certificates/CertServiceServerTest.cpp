// The pipe server answering a provider's public-key request from the agent's registry and the
// user's certificate store, over a real socket.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "agent/certificates/CertService.h"
#include "agent/certificates/CertUtil.h"
#include "agent/certificates/CertificateImporter.h"
#include "platform/Endian.h"
#include "platform/Error.h"
#include "server/Server.h"
#include "tests/support/StoreTestSupport.h"
#include "tests/support/server/TestPipeClient.h"

namespace zentrika::test {
namespace {

// Signing and decryption are not under test here: no request of this test reaches them.
class UnusedSignService : public server::ISignService {
public:
    Bytes SignHash(ByteView, const std::string&, const crypto::SignaturePadding&) override {
        throw Error::NotSupported("not used");
    }
};
class UnusedDecryptService : public server::IDecryptService {
public:
    SecureBytes Decrypt(ByteView, const std::string&, const crypto::EncryptionPadding&) override {
        throw Error::NotSupported("not used");
    }
};

// The RSA public blob the provider imports: header (magic, bit length, exponent and modulus
// byte counts, two zero counts) then exponent and modulus, big-endian without leading zeros.
Bytes ExpectedPublicBlob(const char* pem) {
    const auto key = crypto::X509Certificate::FromPem(pem).PublicKey();
    Bytes exponent = key.Exponent();
    Bytes modulus = key.Modulus();
    while (exponent.size() > 1 && exponent.front() == 0) exponent.erase(exponent.begin());
    while (modulus.size() > 1 && modulus.front() == 0) modulus.erase(modulus.begin());
    Bytes blob;
    for (std::uint32_t field : {0x31415352u, static_cast<std::uint32_t>(8 * modulus.size()),
                                static_cast<std::uint32_t>(exponent.size()),
                                static_cast<std::uint32_t>(modulus.size()), 0u, 0u}) {
        AppendU32LE(blob, field);
    }
    blob.insert(blob.end(), exponent.begin(), exponent.end());
    blob.insert(blob.end(), modulus.begin(), modulus.end());
    return blob;
}

class CertServiceServerTest : public UserStoreTest {
protected:
    void SetUp() override {
        UserStoreTest::SetUp();
        static std::atomic<int> counter{0};
        server::ServerOptions options;
        options.pipeName = "ZentrikaPipeCerts" + std::to_string(counter.fetch_add(1));
        pipeName_ = options.pipeName;
        server_ = std::make_unique<server::Server>(sign_, certService_, decrypt_, options);
        server_->Start();
    }
    void TearDown() override { server_.reset(); }

    Response RequestPublicKey(std::u16string_view keyName) {
        return TestPipeClient::Connect(pipeName_).Exchange(1, Utf16Le(keyName));
    }

    static void ExpectOperationFailed(const Response& response, std::uint32_t code) {
        EXPECT_EQ(response.status, 0xFFFFFFFFu);
        ASSERT_GE(response.payload.size(), 8u);
        EXPECT_EQ(LoadU32LE(response.payload.data()), code);
        EXPECT_EQ(std::string(response.payload.begin() + 8, response.payload.end()),
                  "Operation failed.");
    }

    agent::CertService certService_;

private:
    UnusedSignService sign_;
    UnusedDecryptService decrypt_;
    std::string pipeName_;
    std::unique_ptr<server::Server> server_;
};

TEST_F(CertServiceServerTest, AnswersThePublicKeyOfALoadedCertificateFromTheStore) {
    agent::CertificateWithPublicDto uno;
    uno.Id = "cert-Ñandú-1";
    uno.Thumbprint = "6f56dd486e535786b096384263721fe35cfd755c";
    uno.PublicPart = kCertUnoPem;
    agent::CertificateImporter::ImportFromPublicPart(uno);
    agent::CertificateWithPublicDto gone;
    gone.Id = "cert-2";
    gone.Thumbprint = kThumbprintDos;
    gone.PublicPart = kCertDosPem;
    agent::CertificateImporter::ImportFromPublicPart(gone);
    certService_.UpdateCertificates(std::vector<agent::CertificateWithPublicDto>{uno, gone});
    agent::CertUtil::RemoveCertificatesByThumbprints(std::vector<std::string>{kThumbprintDos});

    const Response answer = RequestPublicKey(u"cert-Ñandú-1");
    EXPECT_EQ(answer.status, 0u);
    EXPECT_EQ(answer.payload, ExpectedPublicBlob(kCertUnoPem));
    EXPECT_EQ(answer.payload.size(), 283u);

    // Registered but no longer in the store, unknown, differing in case, empty: not found.
    for (const std::u16string_view name : {u"cert-2", u"cert-9", u"CERT-ÑANDÚ-1", u""}) {
        ExpectOperationFailed(RequestPublicKey(name), 1001);
    }
}

}  // namespace
}  // namespace zentrika::test
