#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "agent/api/ApiModels.h"

namespace zentrika::agent {

// Company id (compared ordinally, case-sensitively) to the company's keys exactly as the API
// gave them, still wrapped. One lock guards look-up, insertion and clearing; callers never
// hold it across a request.
class CompanyKeyCache {
public:
    using Record = std::shared_ptr<const CompanyKeysDto>;

    // The cached record, or null.
    Record Find(const std::string& companyId) const;
    // Stores `keys` under `companyId`, replacing any record stored meanwhile.
    void Store(const std::string& companyId, Record keys);
    void Clear();

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, Record> byCompany_;
};

}  // namespace zentrika::agent
