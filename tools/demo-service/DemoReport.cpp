/*
 * Renders the demo data in two forms: ordered JSON for tests and scripts, and a plain-text listing
 * for a person. Both walk users, then companies with their groups and external provider, then
 * certificates, resolving groups and owners through the DemoData look-ups. Because the JSON uses
 * ordered_json, keys appear in the order they are written here. WriteDescription only serializes a
 * description already built by DescribeDemoData.
 */
#include "tools/demo-service/DemoReport.h"

#include "platform/FileUtil.h"
#include "tools/demo-service/Encoding.h"

namespace zentrika::demo {
namespace {

using nlohmann::ordered_json;

// Empty text when no group has the id, as for user certificates, which leave certificateGroupId
// empty.
std::string GroupName(const DemoData& data, const std::string& groupId) {
    const DemoGroup* group = data.FindGroup(groupId);
    return group ? group->name : "";
}

// Suffix for the listing: the PKCS#8 DER key gets none, and the two PEM formats name the PEM label
// the unwrapped key carries.
std::string KeyNote(PrivateKeyFormat format) {
    switch (format) {
        case PrivateKeyFormat::Pkcs8Der:
            return "";
        case PrivateKeyFormat::Pkcs1Pem:
            return "  [key unwraps to PEM \"RSA PRIVATE KEY\"]";
        case PrivateKeyFormat::Pkcs8Pem:
            return "  [key unwraps to PEM \"PRIVATE KEY\"]";
    }
    // Only for a value outside the enumerators.
    return "";
}

}  // namespace

ordered_json DescribeDemoData(const DemoData& data, const std::string& baseUrl,
                              const ServiceOptions& options, const OidcProvider& oidc,
                              const std::optional<std::string>& controlUrl) {
    // Per user: credentials, public key and memberships by id only; the wrapped keys are not
    // written.
    ordered_json users = ordered_json::array();
    for (const auto& user : data.users) {
        ordered_json memberships = ordered_json::array();
        for (const auto& m : user.memberships)
            memberships.push_back({{"CompanyId", m.companyId}, {"CompanyUserId", m.companyUserId}});
        users.push_back({{"UserId", user.id},
                         {"UserName", user.userName},
                         {"Email", user.email},
                         {"Password", user.password},
                         {"MasterPassword", user.masterPassword},
                         {"Name", user.name},
                         {"Surname", user.surname},
                         {"Roles", user.roles},
                         {"PublicKey", user.keys.publicKeyPem},
                         {"Companies", memberships}});
    }

    ordered_json companies = ordered_json::array();
    for (const auto& company : data.companies) {
        ordered_json groups = ordered_json::array();
        for (const auto& g : data.groups)
            if (g.companyId == company.id) groups.push_back({{"Id", g.id}, {"Name", g.name}});
        // ExternalProvider stays JSON null for a company without one; the authority comes from the
        // OIDC provider.
        ordered_json provider = nullptr;
        if (company.externalProvider)
            provider = {{"Authority", oidc.Authority(company)},
                        {"ClientId", company.externalProvider->clientId},
                        {"Scope", company.externalProvider->scope}};
        companies.push_back({{"Id", company.id},
                             {"Name", company.name},
                             {"PublicKey", company.publicKeyPem},
                             {"Groups", groups},
                             {"ExternalProvider", provider}});
    }

    ordered_json certificates = ordered_json::array();
    for (const auto& cert : data.certificates) {
        const bool ofCompany = cert.owner == CertificateOwner::Company;
        // Group and user fields are written for every certificate, one of them empty according to
        // Kind; ExpirationDate uses the +00:00 suffix rather than Z.
        certificates.push_back({
            {"Kind", ofCompany ? "Company" : "CompanyUser"},
            {"Id", cert.id},
            {"CompanyId", cert.companyId},
            {"CertificateGroupId", cert.certificateGroupId},
            {"CertificateGroupName", GroupName(data, cert.certificateGroupId)},
            {"UserId", cert.userId},
            {"Alias", cert.alias},
            {"CommonName", cert.commonName},
            {"Thumbprint", cert.thumbprint},
            {"ExpirationDate", FormatUtc(cert.expiration, false)},
            {"CertificatePem", cert.certificatePem},
            {"PublicPart", cert.publicPart},
            {"PublicPartFormat", Name(cert.publicPartFormat)},
            {"PrivateKeyFormat", Name(cert.privateKeyFormat)},
        });
    }

    // The Oidc section gets an empty UserId when options.oidcUser matches no user name or e-mail.
    const DemoUser* oidcUser = data.FindUserByLogin(options.oidcUser);
    // Absent optional values are written as JSON null, and the latency as its count of
    // milliseconds.
    return ordered_json{
        {"BaseUrl", baseUrl},
        {"CaCertificatePem", data.caCertificatePem},
        {"Tls", options.tls},
        {"CaCertificateFile",
         options.caOutPath ? ordered_json(*options.caOutPath) : ordered_json(nullptr)},
        {"LatencyMilliseconds", options.latency.count()},
        {"ControlledClock", options.controlledClock},
        {"ControlUrl", controlUrl ? ordered_json(*controlUrl) : ordered_json(nullptr)},
        {"Oidc",
         {{"UserId", oidcUser ? oidcUser->id : ""},
          {"Deny", options.oidcDeny},
          {"RedirectUris", options.oidcRedirectUris},
          {"KeyId", oidc.KeyId()}}},
        {"Users", users},
        {"Companies", companies},
        {"Certificates", certificates},
    };
}

void WriteDescription(const std::filesystem::path& path, const ordered_json& description) {
    // Two-space indentation, ending with a newline.
    const std::string text = description.dump(2) + "\n";
    // Mode 0600 restricts the file to its owner; the description holds passwords and master
    // passwords.
    platform::WriteFileAtomic(path, AsBytes(text), 0600);
}

void PrintDemoListing(std::ostream& out, const DemoData& data, const std::string& baseUrl,
                      const ServiceOptions& options, const OidcProvider& oidc) {
    out << "Zentrika demo certificate service at " << baseUrl << "\n"
        << "Access tokens last " << options.tokenLifetime.count() << " s, refresh tokens "
        << options.refreshLifetime.count() << " s.\n\nUsers:\n";
    for (const auto& user : data.users) {
        out << "  " << user.userName << " <" << user.email << ">  id " << user.id << "\n"
            << "    password: " << user.password << "\n"
            << "    master password: " << user.masterPassword << "\n";
        for (const auto& m : user.memberships)
            out << "    member of " << m.companyId << " (company user " << m.companyUserId << ")\n";
    }
    out << "\nCompanies:\n";
    for (const auto& company : data.companies) {
        out << "  " << company.name << "  id " << company.id << "\n";
        // Under each company: its groups, its external sign-in line, then its certificates.
        for (const auto& g : data.groups)
            if (g.companyId == company.id) out << "    group " << g.name << "  id " << g.id << "\n";
        // The sign-in line prints options.oidcUser as given, whether or not it matches a user.
        if (company.externalProvider)
            out << "    external sign-in: authority " << oidc.Authority(company) << ", client id "
                << company.externalProvider->clientId << ", signs in " << options.oidcUser
                << (options.oidcDeny ? " (refusing every sign-in)" : "") << "\n";
        for (const auto& cert : data.certificates) {
            if (cert.companyId != company.id) continue;
            const bool ofCompany = cert.owner == CertificateOwner::Company;
            // Both labels are 20 characters wide, so the ids line up in one column.
            out << "    " << (ofCompany ? "company certificate " : "user certificate    ")
                << cert.id << "  " << cert.alias;
            if (!ofCompany) {
                const DemoUser* owner = data.FindUserById(cert.userId);
                // Falls back to the raw user id when no user has that id.
                out << "  (of " << (owner ? owner->userName : cert.userId) << ")";
            }
            if (cert.publicPartFormat == PublicPartFormat::Base64Der)
                out << "  [public part served as Base64 DER]";
            out << KeyNote(cert.privateKeyFormat) << "\n";
        }
    }
    out << "\nAccepted OIDC redirect addresses:";
    for (const auto& uri : options.oidcRedirectUris) out << " " << uri;
    // Flushed so the whole listing is written out before the call returns.
    out << "\n" << std::flush;
}

}  // namespace zentrika::demo
