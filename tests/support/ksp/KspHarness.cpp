#include <utility>
#include "tests/support/ksp/KspHarness.h"

#include <dlfcn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "platform/Error.h"
#include "platform/LocalPipe.h"
#include "platform/Paths.h"

namespace zentrika::test::ksp {
namespace {

void Require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("Test harness: " + what);
}

crypto::HashAlgorithm HashForLength(std::size_t length) {
    switch (length) {
        case 20:
            return crypto::HashAlgorithm::Sha1;
        case 32:
            return crypto::HashAlgorithm::Sha256;
        case 48:
            return crypto::HashAlgorithm::Sha384;
        case 64:
            return crypto::HashAlgorithm::Sha512;
        default:
            throw Error::Argument("hash", "Unexpected hash length");
    }
}

}  // namespace

// ---- ProviderLibrary ----

ProviderLibrary::ProviderLibrary() {
    handle_ = ::dlopen(ZENTRIKA_KSP_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) Require(false, std::string("dlopen: ") + ::dlerror());
    export_ =
        reinterpret_cast<GetKeyStorageInterfaceFn>(::dlsym(handle_, "GetKeyStorageInterface"));
    Require(export_ != nullptr, "GetKeyStorageInterface not exported");
    Require(export_(kProviderName, &table_, 0) == 0 && table_ != nullptr,
            "GetKeyStorageInterface failed");
}

ProviderLibrary::~ProviderLibrary() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

ProviderLibrary& ProviderLibrary::Shared() {
    static ProviderLibrary library;
    return library;
}

// ---- Key material ----

Bytes MakeSelfSignedCertificate(const crypto::RsaPrivateKey& key) {
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), &X509_free);
    Require(cert != nullptr, "X509_new");
    Require(X509_set_version(cert.get(), 2) == 1, "version");
    Require(ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7) == 1, "serial");
    Require(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60) != nullptr, "not before");
    Require(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400) != nullptr, "not after");
    Require(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(cert.get());
    Require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>("Zentrika KSP Test"),
                                       -1, -1, 0) == 1,
            "subject");
    Require(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
    Require(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");
    unsigned char* der = nullptr;
    const int length = i2d_X509(cert.get(), &der);
    Require(length > 0, "encode");
    Bytes out(der, der + length);
    OPENSSL_free(der);
    return out;
}

const KeyMaterial& SharedKeyMaterial() {
    static const KeyMaterial material = [] {
        crypto::RsaPrivateKey key = crypto::RsaPrivateKey::Generate(2048);
        Bytes certificate = MakeSelfSignedCertificate(key);
        return KeyMaterial{std::move(key), std::move(certificate)};
    }();
    return material;
}

// ---- Gate ----

void Gate::Close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
}

void Gate::Open() {
    {
        std::lock_guard lock(mutex_);
        closed_ = false;
    }
    changed_.notify_all();
}

void Gate::PassThrough() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.wait(lock, [&] { return !closed_; });
    --waiting_;
}

// ---- Services ----

void CertServiceStub::Register(const std::string& name, Bytes der) {
    std::lock_guard lock(mutex_);
    certificates_[name] = std::move(der);
}

std::optional<Bytes> CertServiceStub::GetCertificate(const std::string& keyName) {
    std::lock_guard lock(mutex_);
    calls_.push_back(keyName);
    auto it = certificates_.find(keyName);
    if (it == certificates_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> CertServiceStub::Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

Bytes SignServiceStub::SignHash(ByteView hash, const std::string& keyName,
                                const crypto::SignaturePadding& padding) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({ToBytes(hash), keyName, padding});
    }
    gate_.PassThrough();
    if (keyName != kKeyNameUtf8) throw Error::InvalidState("No key under this name");
    return key_.SignHash(hash, HashForLength(hash.size()), padding);
}

std::vector<SignCall> SignServiceStub::Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

SecureBytes DecryptServiceStub::Decrypt(ByteView data, const std::string& keyName,
                                        const crypto::EncryptionPadding& padding) {
    ++calls_;
    if (keyName != kKeyNameUtf8) throw Error::InvalidState("No key under this name");
    return key_.Decrypt(data, padding);
}

// ---- Agent ----

Agent::Agent(const KeyMaterial& material) : sign(material.key), decrypt(material.key) {
    cert.Register(kKeyNameUtf8, material.certificate);
}

Agent::~Agent() {
    Stop();
}

void Agent::Start() {
    Stop();
    server_ = std::make_unique<server::Server>(sign, cert, decrypt);
    server_->ServerError.Subscribe(
        [this](const server::Server&, const server::ServerErrorEventArgs& args) {
            std::lock_guard lock(reportsMutex_);
            reports_.push_back(args);
        });
    server_->Start();
    WaitUntilListening();
}

std::vector<server::ServerErrorEventArgs> Agent::Reports() {
    std::lock_guard lock(reportsMutex_);
    return reports_;
}

namespace {

// True once a socket listens at `path`: its file exists before listen() is called, so the
// file alone does not tell. /proc/net/unix flags a listening socket with 00010000.
bool IsListening(const std::filesystem::path& path) {
    std::ifstream table("/proc/net/unix");
    std::string line;
    const std::string suffix = " " + path.string();
    while (std::getline(table, line)) {
        if (line.size() < suffix.size() ||
            line.compare(line.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        std::istringstream fields(line);
        std::string slot, refCount, protocol, flags;
        fields >> slot >> refCount >> protocol >> flags;
        if (flags == "00010000") return true;
    }
    return false;
}

}  // namespace

void Agent::WaitUntilListening() {
    const auto socket = platform::PipeSocketPath(platform::kPipeName);
    Require(WaitFor([&] { return IsListening(socket); }), "the server does not listen");
}

void Agent::Stop() {
    if (!server_) return;
    sign.gate().Open();
    server_.reset();
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ---- Handles ----

ProviderHandle::ProviderHandle() {
    Require(ProviderLibrary::Shared().Table().OpenProvider(&handle_, kProviderName, 0) == 0,
            "OpenProvider failed");
}

ProviderHandle::~ProviderHandle() {
    ProviderLibrary::Shared().Table().FreeProvider(handle_);
}

KeyHandle::~KeyHandle() {
    if (key_ != 0) ProviderLibrary::Shared().Table().FreeKey(provider_, key_);
}

SECURITY_STATUS KeyHandle::Release() {
    return ProviderLibrary::Shared().Table().FreeKey(provider_, std::exchange(key_, 0));
}

OpenResult OpenKey(NCRYPT_PROV_HANDLE provider, const char16_t* name) {
    NCRYPT_KEY_HANDLE key = 0;
    const SECURITY_STATUS status =
        ProviderLibrary::Shared().Table().OpenKey(provider, &key, name, 0, 0);
    OpenResult result{status, nullptr};
    if (status == ERROR_SUCCESS) result.key = std::make_unique<KeyHandle>(provider, key);
    return result;
}

std::filesystem::path SecretFilePath() {
    return platform::ZentrikaDataFolder() / "pipe.secret";
}

}  // namespace zentrika::test::ksp
