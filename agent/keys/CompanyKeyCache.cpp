#include "agent/keys/CompanyKeyCache.h"

namespace zentrika::agent {

CompanyKeyCache::Record CompanyKeyCache::Find(const std::string& companyId) const {
    std::lock_guard lock(lock_);
    const auto found = byCompany_.find(companyId);
    return found == byCompany_.end() ? nullptr : found->second;
}

void CompanyKeyCache::Store(const std::string& companyId, Record keys) {
    std::lock_guard lock(lock_);
    byCompany_[companyId] = std::move(keys);
}

void CompanyKeyCache::Clear() {
    std::unordered_map<std::string, Record> dropped;
    {
        std::lock_guard lock(lock_);
        dropped.swap(byCompany_);
    }
}

}  // namespace zentrika::agent
