#pragma once

// What the provider tests and benchmarks share: the provider library loaded with dlopen as a
// host application loads it (through the typed client the key tool uses), a test RSA-2048 key
// with its certificate, key services backed by that key, and the real pipe server running in
// this process as the agent.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "platform/cng/NCrypt.h"
#include "server/Server.h"
#include "server/ServiceInterfaces.h"
#include "tests/support/server/TestServices.h"
#include "tools/keytool/ProviderLibrary.h"
#include "tests/support/WaitUntil.h"

namespace zentrika::test::ksp {

// The key name of the test certificate: not plain ASCII, so that its UTF-16 form matters.
inline constexpr char16_t kKeyName[] = u"cert-\u00D1and\u00FA-1";
inline constexpr char kKeyNameUtf8[] = "cert-\u00D1and\u00FA-1";
inline constexpr char16_t kProviderName[] = u"Zentrika Key Storage Provider";

// The built provider library (RTLD_NOW | RTLD_LOCAL), loaded once for the whole process. Its
// Table() is the table fetched through the export as the key storage router does.
const keytool::ProviderLibrary& SharedProvider();

// The test key and certificate (SharedKeyMaterial), the certificate service (TestCertService)
// and the record of a signature call (SignCall) are the pipe server tests' own.

// Holds callers of a service until it is opened.
class Gate {
public:
    void Close();
    void Open();
    void PassThrough();  // waits while closed
    int Waiting() const { return waiting_.load(); }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool closed_ = false;
    std::atomic<int> waiting_{0};
};

// Signs with the given key, the hash algorithm following from the hash length.
class SignServiceStub : public server::ISignService {
public:
    explicit SignServiceStub(const crypto::RsaPrivateKey& key) : key_(key) {}
    Bytes SignHash(ByteView hash, const std::string& keyName,
                   const crypto::SignaturePadding& padding) override;
    std::vector<SignCall> Calls();
    Gate& gate() { return gate_; }

private:
    const crypto::RsaPrivateKey& key_;
    Gate gate_;
    std::mutex mutex_;
    std::vector<SignCall> calls_;
};

class DecryptServiceStub : public server::IDecryptService {
public:
    explicit DecryptServiceStub(const crypto::RsaPrivateKey& key) : key_(key) {}
    SecureBytes Decrypt(ByteView data, const std::string& keyName,
                        const crypto::EncryptionPadding& padding) override;
    int CallCount() const { return calls_.load(); }

private:
    const crypto::RsaPrivateKey& key_;
    std::atomic<int> calls_{0};
};

// The agent's pipe server on the default pipe name, serving the test key under kKeyName.
class Agent {
public:
    explicit Agent(const TestKeyMaterial& material = SharedKeyMaterial());
    ~Agent();

    // Builds the server (which loads the secret file) and waits until it listens.
    void Start();
    void Stop();
    // After a connection that failed, the server needs a moment before it listens again.
    void WaitUntilListening();

    // Every ServerError the servers raised since this object was made.
    std::vector<server::ServerErrorEventArgs> Reports();

    TestCertService cert;
    SignServiceStub sign;
    DecryptServiceStub decrypt;

private:
    std::unique_ptr<server::Server> server_;
    std::mutex reportsMutex_;
    std::vector<server::ServerErrorEventArgs> reports_;
};

// A provider opened under kProviderName, freed through the table when it goes away.
class ProviderHandle {
public:
    ProviderHandle();
    NCRYPT_PROV_HANDLE get() const { return session_->Handle(); }

private:
    std::unique_ptr<keytool::ProviderSession> session_;
};

// OpenKey through the table under any provider handle; the status, and the key (freed through
// the table when it goes away) when it succeeded.
struct OpenResult {
    SECURITY_STATUS status = NTE_INTERNAL_ERROR;
    std::optional<keytool::ProviderKey> key;
};
OpenResult OpenKey(NCRYPT_PROV_HANDLE provider, const char16_t* name = kKeyName);

// "<LOCALAPPDATA>/Zentrika/pipe.secret" as both ends find it.
std::filesystem::path SecretFilePath();

}  // namespace zentrika::test::ksp
