/*
 * Builds the demo data set from fixed spec tables and freshly generated RSA keys, and answers
 * look-ups on it by linear scan. BuildDemoData starts one asynchronous key generation for the CA
 * and for each user, company and certificate before collecting any of them. It then fills the data
 * in a set order: the CA, then users, whose keys are wrapped under their master passwords, then
 * companies, whose keys are sealed and wrapped for each member's public key, then certificates,
 * issued by the CA and wrapped for their owner's public key. Each later step reads keys or records
 * stored by an earlier one, so that order cannot change.
 */
#include "tools/demo-service/DemoData.h"

#include <functional>
#include <future>
#include <stdexcept>

#include "tools/demo-service/DemoCa.h"
#include "platform/AsciiText.h"
#include "tools/demo-service/Encoding.h"

namespace zentrika::demo {
namespace {

using Clock = std::chrono::system_clock;
using std::chrono::hours;

// Size of every generated key, the CA's included.
constexpr int kRsaBits = 2048;

// One company membership of a user spec; both ids are copied into a DemoMembership once the
// company's keys exist.
struct MembershipSpec {
    const char* companyId;
    const char* companyUserId;
};

// Fixed description of a demo user; the text fields point at string literals.
struct UserSpec {
    const char* id;
    const char* userName;
    const char* email;
    const char* password;
    const char* masterPassword;
    const char* name;
    const char* surname;
    std::vector<std::string> roles;
    std::vector<MembershipSpec> memberships;
};

struct CompanySpec {
    const char* id;
    const char* name;
    std::optional<DemoExternalProvider> externalProvider;
};

// One certificate to issue. groupOrUserId holds a group id when owner is Company and a user id
// when owner is CompanyUser. validDays sets notAfter, and the two formats decide how the public
// part is served and what the wrapped key holds.
struct CertificateSpec {
    CertificateOwner owner;
    const char* id;
    const char* companyId;
    const char* groupOrUserId;
    const char* alias;
    const char* commonName;
    const char* email;
    int validDays;
    PublicPartFormat publicPartFormat;
    PrivateKeyFormat privateKeyFormat;
};

// Fixed ids shared by the spec tables below, so groups, memberships and certificates refer to the
// same companies and users.
constexpr const char* kAcme = "3f2b8c1e-5d4a-4e6f-9a7b-1c2d3e4f5a6b";
constexpr const char* kNorte = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
constexpr const char* kAcmeBilling = "a1f0c6d2-0b1e-4c3d-9e8f-000000000101";
constexpr const char* kAcmePeople = "a1f0c6d2-0b1e-4c3d-9e8f-000000000102";
constexpr const char* kNorteGeneral = "a1f0c6d2-0b1e-4c3d-9e8f-000000000201";
constexpr const char* kAna = "5e0c9d1a-7b2f-4a8e-b1c3-d4e5f6a7b8c9";
constexpr const char* kBruno = "8d7c6b5a-4f3e-4d2c-a1b0-c9d8e7f6a5b4";

// Companies in the order BuildDemoData stores them; that order also decides the order of each
// user's memberships.
std::vector<CompanySpec> CompanySpecs() {
    return {
        {kAcme, "Industrias Acme S.L.",
         DemoExternalProvider{"zentrika-desktop", "openid profile email"}},
        {kNorte, "Bodegas Norte S.A.", std::nullopt},
    };
}

std::vector<DemoGroup> GroupSpecs() {
    return {
        {kAcmeBilling, "Facturación", kAcme},
        {kAcmePeople, "Recursos Humanos", kAcme},
        {kNorteGeneral, "General", kNorte},
    };
}

// Each membership names a company from CompanySpecs; the company loop in BuildDemoData turns only
// those into wrapped memberships.
std::vector<UserSpec> UserSpecs() {
    return {
        {kAna,
         "ana.garcia",
         "ana.garcia@acme.example",
         "Demo-Ana-2025!",
         "Maestra-Ana-2025!",
         "Ana",
         "García",
         {"User", "CompanyAdmin"},
         {{kAcme, "0b1c2d3e-4f50-4617-8a9b-acbdcedf0001"},
          {kNorte, "0b1c2d3e-4f50-4617-8a9b-acbdcedf0002"}}},
        // A master password outside ASCII: it must be derived from its UTF-8 bytes.
        {kBruno,
         "bruno.lopez",
         "bruno.lopez@norte.example",
         "Demo-Bruno-2025!",
         "Contraseña-Maestra-Bruno",
         "Bruno",
         "López",
         {"User"},
         {{kNorte, "0b1c2d3e-4f50-4617-8a9b-acbdcedf0003"}}},
    };
}

// Company certificates name a group of the same company and wrap their key for the company key;
// user certificates name a user and wrap their key for that user's key.
std::vector<CertificateSpec> CertificateSpecs() {
    using O = CertificateOwner;
    using P = PublicPartFormat;
    using K = PrivateKeyFormat;
    return {
        {O::Company, "4b6e2f10-8c3d-4a5b-9e7f-10a1b2c3d4e1", kAcme, kAcmeBilling,
         "Sello Acme Facturación", "ACME FACTURACION SELLO ELECTRONICO", "", 730, P::Pem,
         K::Pkcs8Der},
        {O::Company, "4b6e2f10-8c3d-4a5b-9e7f-10a1b2c3d4e2", kAcme, kAcmePeople,
         "Firma Recursos Humanos", "ACME RECURSOS HUMANOS", "", 730, P::Pem, K::Pkcs8Der},
        // Its key unwraps to PKCS#1 PEM text ("RSA PRIVATE KEY"), the legacy import path.
        {O::Company, "4b6e2f10-8c3d-4a5b-9e7f-10a1b2c3d4e3", kAcme, kAcmeBilling,
         "Sello legado (clave PEM RSA)", "ACME SELLO LEGADO", "", 365, P::Pem, K::Pkcs1Pem},
        {O::Company, "7c8d9e0f-1a2b-4c3d-8e4f-20b1c2d3e4f1", kNorte, kNorteGeneral,
         "Sello Bodegas Norte", "BODEGAS NORTE SELLO ELECTRONICO", "", 730, P::Pem, K::Pkcs8Der},
        // Its public part is served as bare Base64 of the DER encoding instead of PEM.
        {O::Company, "7c8d9e0f-1a2b-4c3d-8e4f-20b1c2d3e4f2", kNorte, kNorteGeneral,
         "Cifrado Bodegas Norte", "BODEGAS NORTE CIFRADO", "", 365, P::Base64Der, K::Pkcs8Der},
        {O::CompanyUser, "e1d2c3b4-a5f6-4789-9abc-30c1d2e3f4a1", kAcme, kAna, "Ana García (Acme)",
         "ANA GARCIA", "ana.garcia@acme.example", 730, P::Pem, K::Pkcs8Der},
        // Its key unwraps to PKCS#8 PEM text ("PRIVATE KEY").
        {O::CompanyUser, "e1d2c3b4-a5f6-4789-9abc-30c1d2e3f4a2", kNorte, kBruno,
         "Bruno López (Norte)", "BRUNO LOPEZ", "bruno.lopez@norte.example", 730, P::Pem,
         K::Pkcs8Pem},
    };
}

// One freshly generated RSA key per call, on a thread of its own; `then` runs on that thread
// too, so slow follow-up work (the master password derivation) overlaps the other keys.
template <class Result>
std::future<Result> GenerateKeyThen(std::function<Result(crypto::RsaPrivateKey)> then) {
    // launch::async forces a new thread rather than deferred execution, so the keys are generated
    // concurrently; an exception from Generate or from then is rethrown by the future's get.
    return std::async(std::launch::async, [then = std::move(then)] {
        return then(crypto::RsaPrivateKey::Generate(kRsaBits));
    });
}

// Serializes the certificate's private key as the plaintext that gets wrapped, so a client that
// unwraps it receives this format.
SecureBytes KeyPlaintext(const crypto::RsaPrivateKey& key, PrivateKeyFormat format) {
    switch (format) {
        case PrivateKeyFormat::Pkcs8Der:
            return key.ToPkcs8Der();
        case PrivateKeyFormat::Pkcs1Pem:
            return key.ToPkcs1Pem();
        case PrivateKeyFormat::Pkcs8Pem:
            return ToPkcs8Pem(key);
    }
    // Reached only for a value outside the enumerators, since each enumerator returns above.
    throw std::logic_error("unknown key format");
}

// Pem gives the certificate's PEM text; Base64Der gives standard Base64 of the DER bytes, with no
// header lines.
std::string PublicPartOf(const crypto::X509Certificate& certificate, PublicPartFormat format) {
    return format == PublicPartFormat::Pem ? certificate.ToPem() : crypto::Base64Encode(certificate.Der());
}

}  // namespace

std::string_view Name(PublicPartFormat format) {
    return format == PublicPartFormat::Pem ? "pem" : "base64-der";
}

// Empty text only for a value outside the three enumerators.
std::string_view Name(PrivateKeyFormat format) {
    switch (format) {
        case PrivateKeyFormat::Pkcs8Der:
            return "pkcs8-der";
        case PrivateKeyFormat::Pkcs1Pem:
            return "pkcs1-pem";
        case PrivateKeyFormat::Pkcs8Pem:
            return "pkcs8-pem";
    }
    return "";
}

// First membership for the company, or nullptr; the pointer refers into memberships and holds only
// while that vector is not changed.
const DemoMembership* DemoUser::MembershipOf(const std::string& companyId) const {
    for (const auto& m : memberships)
        if (m.companyId == companyId) return &m;
    return nullptr;
}

// The look-ups below scan in order and return a pointer to the first match or nullptr; the
// pointers stay valid only while the vectors are not resized.
const DemoUser* DemoData::FindUserById(const std::string& id) const {
    for (const auto& u : users)
        if (u.id == id) return &u;
    return nullptr;
}

// A text equal to one user's name and another user's e-mail returns whichever of the two comes
// first in users.
const DemoUser* DemoData::FindUserByLogin(const std::string& nameOrEmail) const {
    for (const auto& u : users)
        if (EqualsIgnoreAsciiCase(u.userName, nameOrEmail) || EqualsIgnoreAsciiCase(u.email, nameOrEmail))
            return &u;
    return nullptr;
}

const DemoCompany* DemoData::FindCompany(const std::string& id) const {
    for (const auto& c : companies)
        if (c.id == id) return &c;
    return nullptr;
}

const DemoGroup* DemoData::FindGroup(const std::string& id) const {
    for (const auto& g : groups)
        if (g.id == id) return &g;
    return nullptr;
}

// Owner and id must both match, so the same id under the other owner kind is not found.
const DemoCertificate* DemoData::FindCertificate(CertificateOwner owner,
                                                 const std::string& id) const {
    for (const auto& c : certificates)
        if (c.owner == owner && c.id == id) return &c;
    return nullptr;
}

// Every future is started before the first get, so each get waits only for its own key while the
// others keep running.
DemoData BuildDemoData(Clock::time_point now) {
    const auto userSpecs = UserSpecs();
    const auto companySpecs = CompanySpecs();
    const auto certificateSpecs = CertificateSpecs();
    using Key = crypto::RsaPrivateKey;
    auto keep = [](Key key) { return key; };

    // Every key at once: RSA generation and the key derivations dominate the start-up.
    auto caKey = GenerateKeyThen<Key>(keep);
    std::vector<std::future<std::pair<Key, WrappedUserKeys>>> pendingUsers;
    for (const auto& spec : userSpecs) {
        // Copied into a std::string captured by value, so the worker thread owns its text.
        std::string masterPassword = spec.masterPassword;
        pendingUsers.push_back(
            GenerateKeyThen<std::pair<Key, WrappedUserKeys>>([masterPassword](Key key) {
                WrappedUserKeys wrapped = WrapUserKeys(masterPassword, key);
                return std::make_pair(std::move(key), std::move(wrapped));
            }));
    }
    std::vector<std::future<Key>> pendingCompanies, pendingCertificates;
    for (std::size_t i = 0; i < companySpecs.size(); ++i)
        pendingCompanies.push_back(GenerateKeyThen<Key>(keep));
    for (std::size_t i = 0; i < certificateSpecs.size(); ++i)
        pendingCertificates.push_back(GenerateKeyThen<Key>(keep));

    DemoData data;
    // Blocks until the CA key is ready; data.ca owns the CA, and ca below is only a reference to
    // it.
    data.ca = std::make_shared<const DemoCa>(caKey.get(), now);
    const DemoCa& ca = *data.ca;
    data.caCertificatePem = ca.Certificate().ToPem();
    data.groups = GroupSpecs();

    std::map<std::string, Key> userKeys;
    for (std::size_t u = 0; u < userSpecs.size(); ++u) {
        const auto& spec = userSpecs[u];
        // Futures are taken in spec order, matching users by index; each future's get is called
        // once.
        auto [key, wrapped] = pendingUsers[u].get();
        // Memberships start empty; the company loop fills them once each company's keys exist.
        data.users.push_back({spec.id,
                              spec.userName,
                              spec.email,
                              spec.password,
                              spec.masterPassword,
                              spec.name,
                              spec.surname,
                              spec.roles,
                              std::move(wrapped),
                              {}});
        // Kept by user id so the company loop can wrap for the user's public key and the
        // certificate loop can wrap user certificates.
        userKeys.emplace(spec.id, std::move(key));
    }

    std::map<std::string, Key> companyKeys;
    for (std::size_t c = 0; c < companySpecs.size(); ++c) {
        const auto& spec = companySpecs[c];
        Key key = pendingCompanies[c].get();
        // A fresh AES key per company; the company private key is sealed under it once, and that
        // sealed payload goes into every membership of the company.
        SecureBytes companyAesKey = crypto::RandomBytes(kAesKeyLength);
        GcmPayload sealed = SealCompanyPrivateKey(key, companyAesKey);
        // Only memberships naming this company are added, so a user's memberships end up in
        // company order, not in the order of the user spec.
        for (std::size_t u = 0; u < userSpecs.size(); ++u) {
            for (const auto& m : userSpecs[u].memberships) {
                if (std::string(m.companyId) != spec.id) continue;
                // Each member receives the company keys wrapped for that member's public key;
                // userKeys.at finds every spec id, since the user loop inserted them all.
                data.users[u].memberships.push_back(
                    {m.companyId, m.companyUserId,
                     WrapCompanyKeysFor(userKeys.at(userSpecs[u].id).PublicKey(), key, sealed,
                                        companyAesKey)});
            }
        }
        // Only the public key is published; the private key stays in companyKeys for the
        // certificate loop.
        data.companies.push_back(
            {spec.id, spec.name, key.PublicKey().ToPem(), spec.externalProvider});
        companyKeys.emplace(spec.id, std::move(key));
    }

    for (std::size_t i = 0; i < certificateSpecs.size(); ++i) {
        const auto& spec = certificateSpecs[i];
        Key key = pendingCertificates[i].get();
        const bool ofCompany = spec.owner == CertificateOwner::Company;
        const DemoCompany* company = data.FindCompany(spec.companyId);
        // The subject's organization is the company's name; the e-mail is empty for company
        // certificates.
        CertificateSubject subject{spec.commonName, company->name, spec.email};
        crypto::X509Certificate certificate =
            ca.Issue(subject, key.PublicKey(), now - hours(24), now + hours(24 * spec.validDays));

        DemoCertificate cert;
        cert.owner = spec.owner;
        cert.id = spec.id;
        cert.companyId = spec.companyId;
        cert.thumbprint = certificate.Thumbprint();
        cert.expiration = NotAfter(certificate);
        cert.alias = spec.alias;
        cert.commonName = spec.commonName;
        // groupOrUserId fills exactly one of the two fields; the other stays empty.
        if (ofCompany)
            cert.certificateGroupId = spec.groupOrUserId;
        else
            cert.userId = spec.groupOrUserId;
        cert.certificatePem = certificate.ToPem();
        // publicPart holds the text served for the chosen format, while certificatePem keeps the
        // PEM in every case.
        cert.publicPart = PublicPartOf(certificate, spec.publicPartFormat);
        cert.publicPartFormat = spec.publicPartFormat;
        cert.privateKeyFormat = spec.privateKeyFormat;
        // at throws std::out_of_range when the company or user id has no key.
        const Key& owner =
            ofCompany ? companyKeys.at(spec.companyId) : userKeys.at(spec.groupOrUserId);
        // The key is serialized in the spec's format first, and that text is what gets wrapped.
        cert.key = WrapCertificateKey(owner.PublicKey(), KeyPlaintext(key, spec.privateKeyFormat));
        data.certificates.push_back(std::move(cert));
    }
    return data;
}

}  // namespace zentrika::demo
