/*
 * Loads the certificates of the chosen companies for the demo agent. ChooseCompanies checks the
 * requested ids against the companies the session lists. Fetch turns each listed certificate into
 * a record carrying its public part and kind. Load then removes the provider-bound certificates
 * from the store, imports each record and hands all records to the registry. Every service call is
 * waited on with result(), so Load blocks and lets service exceptions reach its caller.
 */
#include "tools/demo-agent/DemoCertificateLoader.h"

#include <algorithm>

#include "agent/api/ZentrikaApiSessionService.h"
#include "agent/certificates/CertService.h"
#include "agent/certificates/CertUtil.h"
#include "agent/certificates/CertificateImporter.h"
#include "platform/Error.h"

namespace zentrika::demoagent {

const char* KindName(agent::CertificateKind kind) {
    // Every kind other than CompanyUser is named "Company".
    return kind == agent::CertificateKind::CompanyUser ? "CompanyUser" : "Company";
}

DemoCertificateLoader::DemoCertificateLoader(agent::ZentrikaApiSessionService& session,
                                             agent::CertService& registry)
    : session_(session), registry_(registry) {}

std::vector<std::string> DemoCertificateLoader::ChooseCompanies(
    const std::vector<std::string>& companyIds) {
    std::vector<std::string> memberOf;
    for (const auto& company : session_.GetCompaniesAsync().result())
        memberOf.push_back(company.Id);
    // An empty request selects every company, in the order the service lists them. Otherwise the
    // request is returned as given, duplicates included, once each id has passed the membership
    // check.
    if (companyIds.empty()) return memberOf;
    for (const auto& id : companyIds) {
        if (std::find(memberOf.begin(), memberOf.end(), id) == memberOf.end())
            throw Error::Argument("companyId", "the user is not a member of company " + id);
    }
    return companyIds;
}

template <class Dto>
void DemoCertificateLoader::Fetch(const std::vector<Dto>& listed, agent::CertificateKind kind,
                                  std::vector<agent::CertificateWithPublicDto>& records) {
    for (const Dto& certificate : listed) {
        agent::CertificateWithPublicDto record;
        // Assigning through a base reference copies only the shared base fields; PublicPart and
        // Kind are set below.
        static_cast<agent::BaseCertificateDto&>(record) = certificate;
        record.PublicPart = session_.GetCertificatePublicPartAsync(certificate).result();
        record.Kind = kind;
        records.push_back(std::move(record));
    }
}

std::vector<LoadedCertificate> DemoCertificateLoader::Load(
    const std::vector<std::string>& companyIds) {
    std::vector<agent::CertificateWithPublicDto> records;
    for (const auto& companyId : ChooseCompanies(companyIds)) {
        Fetch(session_.GetCompanyCertificatesAsync(companyId).result(),
              agent::CertificateKind::Company, records);
        Fetch(session_.GetMyCertificatesAsync(companyId).result(),
              agent::CertificateKind::CompanyUser, records);
    }

    // All fetching is done before the store is cleared. If an import then throws, the store has
    // already been cleared but the registry still holds its earlier certificates, because
    // UpdateCertificates runs only after every import succeeds.
    agent::CertUtil::RemoveCertificatesByKspProvider(agent::kZentrikaKspProviderName);
    std::vector<LoadedCertificate> loaded;
    for (const auto& record : records) {
        const auto bound = agent::CertificateImporter::ImportFromPublicPart(record);
        loaded.push_back({record, bound.Thumbprint()});
    }
    registry_.UpdateCertificates(records);
    return loaded;
}

}  // namespace zentrika::demoagent
