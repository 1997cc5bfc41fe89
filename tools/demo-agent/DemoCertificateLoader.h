#pragma once

// The certificate loading of the demo agent: for each chosen company, the company's
// certificates and the user's own certificates within it are fetched with their public parts,
// placed in the user's personal store bound to the key storage provider, and registered as
// the loaded certificates. The window's flows do the same one choice at a time.

#include <string>
#include <vector>

#include "agent/api/ApiModels.h"

namespace zentrika::agent {
class CertService;
class ZentrikaApiSessionService;
}  // namespace zentrika::agent

namespace zentrika::demoagent {

struct LoadedCertificate {
    agent::CertificateWithPublicDto record;
    std::string thumbprint;  // of the store entry
};

class DemoCertificateLoader {
public:
    DemoCertificateLoader(agent::ZentrikaApiSessionService& session, agent::CertService& registry);

    // Loads every certificate of `companyIds` (all of the signed-in user's companies when
    // empty). Certificates left bound in the store by an earlier run are removed first, then
    // the new ones replace the registry. A company the user does not belong to is an argument
    // error naming `companyId`; service failures reach the caller.
    std::vector<LoadedCertificate> Load(const std::vector<std::string>& companyIds);

private:
    std::vector<std::string> ChooseCompanies(const std::vector<std::string>& companyIds);
    template <class Dto>
    void Fetch(const std::vector<Dto>& listed, agent::CertificateKind kind,
               std::vector<agent::CertificateWithPublicDto>& records);

    agent::ZentrikaApiSessionService& session_;
    agent::CertService& registry_;
};

// "Company" or "CompanyUser".
const char* KindName(agent::CertificateKind kind);

}  // namespace zentrika::demoagent
