#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "tools/demo-service/DemoData.h"
#include "tools/demo-service/OidcProvider.h"
#include "tools/demo-service/ServiceOptions.h"

namespace zentrika::demo {

// The demo data as JSON: ids, credentials, public parts and formats, so tests and scripts
// find what they need without reading the printed listing. Never holds a token.
// `controlUrl` is the control channel's address when one is open.
nlohmann::ordered_json DescribeDemoData(const DemoData& data, const std::string& baseUrl,
                                        const ServiceOptions& options, const OidcProvider& oidc,
                                        const std::optional<std::string>& controlUrl = {});

// Writes DescribeDemoData to `path` (mode 0600, replaced atomically).
void WriteDescription(const std::filesystem::path& path, const nlohmann::ordered_json& description);

// The human-readable listing printed at start: users with their passwords and master
// passwords, companies, groups and certificate ids.
void PrintDemoListing(std::ostream& out, const DemoData& data, const std::string& baseUrl,
                      const ServiceOptions& options, const OidcProvider& oidc);

}  // namespace zentrika::demo
