// The JSON readers of the certificate service's and the identity provider's answers.

#include "agent/api/ZentrikaApiSessionJsonContext.h"
#include "fuzz/FuzzInput.h"
#include "platform/Error.h"

namespace {

using zentrika::agent::ZentrikaApiSessionJsonContext;

// Parses the same input as type T. Only zentrika::Error is tolerated; anything else escapes and
// counts as a finding.
template <class T>
void Read(std::string_view json) {
    zentrika::fuzz::ExpectOnlyOwnErrors([&] { (void)ZentrikaApiSessionJsonContext::Parse<T>(json); });
}

}  // namespace

// Each input is fed to every answer reader in turn, so one input exercises all the shapes. It
// returns 0 whatever the parsers decide.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zentrika::agent;
    // The bytes are viewed as text without copying or checking, so they may hold NULs or invalid
    // UTF-8.
    const std::string_view json = zentrika::fuzz::AsText(data, size);
    Read<AuthTokenResponse>(json);
    Read<UserInfoResponse>(json);
    Read<UserKeys>(json);
    Read<CompanyKeysDto>(json);
    Read<CertificateKeyDto>(json);
    Read<std::vector<CompanyListItemDto>>(json);
    Read<std::vector<CertificateGroupDto>>(json);
    Read<std::vector<CompanyCertificateDto>>(json);
    Read<std::vector<CompanyUserCertificateDto>>(json);
    Read<MessageResponse>(json);
    Read<ExternalProviderConfigurationResponse>(json);
    Read<OpenIdConfigurationDocument>(json);
    Read<OidcTokenDocument>(json);
    return 0;
}
