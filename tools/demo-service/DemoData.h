#pragma once

// The simulator's built-in data set: users, companies, certificate groups and certificates,
// with every key generated at start and stored only in wrapped form.

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "tools/demo-service/DemoCa.h"
#include "tools/demo-service/KeyWrapping.h"
#include "tools/demo-service/ServiceOptions.h"

namespace zentrika::demo {

struct DemoMembership {
    std::string companyId;
    std::string companyUserId;
    WrappedCompanyKeys companyKeys;  // the company AES key encrypted for this user
};

struct DemoUser {
    std::string id;
    std::string userName;
    std::string email;
    std::string password;
    std::string masterPassword;
    std::string name;
    std::string surname;
    std::vector<std::string> roles;
    WrappedUserKeys keys;
    std::vector<DemoMembership> memberships;

    const DemoMembership* MembershipOf(const std::string& companyId) const;
};

struct DemoGroup {
    std::string id;
    std::string name;
    std::string companyId;
};

// An OpenID Connect provider that the company lets its users sign in with.
struct DemoExternalProvider {
    std::string clientId;
    std::string scope;
};

struct DemoCompany {
    std::string id;
    std::string name;
    std::string publicKeyPem;
    std::optional<DemoExternalProvider> externalProvider;
};

enum class CertificateOwner { Company, CompanyUser };

// How the public part is served, and what the last unwrap step yields.
enum class PublicPartFormat { Pem, Base64Der };
enum class PrivateKeyFormat { Pkcs8Der, Pkcs1Pem, Pkcs8Pem };

std::string_view Name(PublicPartFormat format);
std::string_view Name(PrivateKeyFormat format);

struct DemoCertificate {
    CertificateOwner owner = CertificateOwner::Company;
    std::string id;
    std::string companyId;
    std::string thumbprint;
    std::chrono::system_clock::time_point expiration;
    std::string alias;
    std::string commonName;
    // Company certificates.
    std::string certificateGroupId;
    // Certificates of a user within the company.
    std::string userId;
    std::string certificatePem;
    std::string publicPart;  // served as is by the public-part address
    PublicPartFormat publicPartFormat = PublicPartFormat::Pem;
    PrivateKeyFormat privateKeyFormat = PrivateKeyFormat::Pkcs8Der;
    WrappedCertificateKey key;
};

class DemoData {
public:
    std::vector<DemoUser> users;
    std::vector<DemoCompany> companies;
    std::vector<DemoGroup> groups;
    std::vector<DemoCertificate> certificates;
    std::string caCertificatePem;
    // The CA that issued the certificates; it also issues the HTTPS server certificate.
    std::shared_ptr<const DemoCa> ca;

    const DemoUser* FindUserById(const std::string& id) const;
    // Matches the user name or the e-mail, ignoring ASCII letter case.
    const DemoUser* FindUserByLogin(const std::string& nameOrEmail) const;
    const DemoCompany* FindCompany(const std::string& id) const;
    const DemoGroup* FindGroup(const std::string& id) const;
    const DemoCertificate* FindCertificate(CertificateOwner owner, const std::string& id) const;
};

// Generates every key (in parallel), issues the certificates from a fresh demo CA and wraps
// the keys. Ids, names and passwords are fixed; keys differ on every start.
DemoData BuildDemoData(std::chrono::system_clock::time_point now);

}  // namespace zentrika::demo
