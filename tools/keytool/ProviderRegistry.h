#pragma once

// Which library implements a key storage provider: the stand-in for the system's registration
// of key storage providers. A registration file holds lines
//     <provider name>=<absolute path of the library>
// with '#' starting a comment line; blank lines are ignored and white space around the name and
// the path is dropped. Names compare ignoring ASCII case, as provider names do.
//
// Files are searched in this order, and the first that registers the name wins:
//   1. $ZENTRIKA_PROVIDERS_FILE, when set (it must then exist);
//   2. <XDG_CONFIG_HOME or ~/.config>/zentrika/providers.conf (the user's registration);
//   3. providers.conf in the folder of the running program (a development build's own);
//   4. /etc/zentrika/providers.conf (the system's registration).
// A file names code that will be loaded into the process, so it is refused unless it is a
// regular file owned by the user or by root and writable by nobody else; a registration whose
// path is not absolute is refused too.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zentrika::keytool {

inline constexpr char kProvidersFileVariable[] = "ZENTRIKA_PROVIDERS_FILE";
inline constexpr char kProvidersFileName[] = "providers.conf";

struct ProviderRegistration {
    std::string providerName;
    std::filesystem::path libraryPath;
    std::filesystem::path registrationFile;  // where it was found
};

struct RegistrationSource {
    std::filesystem::path file;
    bool required = false;  // a missing file is an error (the one the environment names)
};

// The files of the search order above, for the current environment.
std::vector<RegistrationSource> DefaultRegistrationSources();

// The registration of `providerName` from the first source that has one; none when no source
// registers it. Throws KeyToolError(ProviderUnavailable) for a source that is refused or
// cannot be read, a malformed line, or a relative library path.
std::optional<ProviderRegistration> FindProviderRegistration(
    std::string_view providerName, const std::vector<RegistrationSource>& sources);

// Every registration of one file, after the same checks.
std::vector<ProviderRegistration> ReadRegistrationFile(const std::filesystem::path& file);

}  // namespace zentrika::keytool
