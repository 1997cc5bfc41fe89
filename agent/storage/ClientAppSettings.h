#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agent/storage/JsonLimits.h"

namespace zentrika::agent {

// The settings file "clientsettings.json" as written (absent members stay absent).
struct ClientAppSettingsFile {
    std::optional<std::string> DefaultApiBaseUrl;
    std::optional<std::string> CompanyId;
    bool StartWithWindows = false;
    std::optional<std::string> ExtraTrustedCaFile;
    bool RegisterInBrowsers = true;
};

// Reads the settings file's JSON: member names matched without regard to letter case, unknown
// members skipped, text members as strings or null, StartWithWindows and RegisterInBrowsers as
// true or false.
class ClientAppSettingsJsonContext {
public:
    // No record when the text is the literal null; a JSON error when the text is not valid
    // JSON for the record.
    static std::optional<ClientAppSettingsFile> Parse(std::string_view json,
                                                      const JsonLimits& limits = {});
};

// The agent's deployment settings, read once per run and never written back.
class ClientAppSettings {
public:
    std::string DefaultApiBaseUrl;  // trimmed; empty when absent or blank
    std::string CompanyId;          // trimmed; empty when absent
    bool StartWithWindows = false;  // read but acted on by nothing
    // A PEM file of certificate authorities trusted for the API's HTTPS beside the system's
    // (trimmed; empty: the system's only). There is no setting that turns verification off.
    std::string ExtraTrustedCaFile;
    // Whether the agent lists the installed PKCS#11 module in the user's browser databases
    // (~/.pki/nssdb, each Firefox profile) when it starts.
    bool RegisterInBrowsers = true;

    // The process-wide settings: the first caller runs Load, callers arriving meanwhile wait
    // for it, later callers get the same object.
    static const ClientAppSettings& Current();

    // Builds the settings from the first of these paths where a file is: the local settings
    // path, the program settings path, the system settings path. Only that one file is read.
    // Never fails: any problem gives the defaults. A file that is there but unreadable or
    // invalid (a member of the wrong type included, named) is told in one line on standard
    // error, the agent's log.
    static ClientAppSettings Load();
    static ClientAppSettings Load(const std::filesystem::path& localSettingsPath,
                                  const std::filesystem::path& programSettingsPath,
                                  const std::filesystem::path& systemSettingsPath = {});

    // <user data folder>/Zentrika/clientsettings.json (empty when the folder cannot be found).
    static const std::filesystem::path& LocalSettingsPath();
    // <program folder>/clientsettings.json (empty when the program folder cannot be found).
    static const std::filesystem::path& ProgramSettingsPath();
    // /etc/zentrika/clientsettings.json: an installation's file for every user of the machine.
    static const std::filesystem::path& SystemSettingsPath();

    static constexpr std::string_view kFileName = "clientsettings.json";
};

}  // namespace zentrika::agent
