/*
 * Finds the agent's settings file among three candidate paths, parses its JSON into a record of
 * optional members and turns that record into trimmed settings. Load picks one path, reads and
 * parses that file, and on any exception writes one line to standard error and returns the
 * defaults. Current keeps a single Load result for the process, and each path getter computes its
 * path once.
 */
#include "agent/storage/ClientAppSettings.h"

#include <errno.h>

#include <exception>
#include <iostream>
#include <system_error>

#include "agent/storage/JsonDocuments.h"
#include "agent/storage/TextEncoding.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"

namespace zentrika::agent {
namespace {

// A folder that cannot be determined leaves its path empty, which Load treats as no file.
template <class FolderFunction>
std::filesystem::path SettingsPathIn(FolderFunction folder) {
    try {
        return folder() / ClientAppSettings::kFileName;
    } catch (...) {
        return {};
    }
}

bool FileExistsAt(const std::filesystem::path& path) {
    // The error_code overloads never throw, so a failed existence check counts as no file, and a
    // directory with the settings name is not taken as the file.
    std::error_code ec;
    return !path.empty() && std::filesystem::exists(path, ec) &&
           !std::filesystem::is_directory(path, ec);
}

ClientAppSettings FromFile(const ClientAppSettingsFile& file) {
    ClientAppSettings settings;
    // Absent members leave the strings empty; present ones are trimmed, so " abc " becomes "abc".
    if (file.DefaultApiBaseUrl)
        settings.DefaultApiBaseUrl = TrimWhiteSpace(*file.DefaultApiBaseUrl);
    if (file.CompanyId) settings.CompanyId = TrimWhiteSpace(*file.CompanyId);
    settings.StartWithWindows = file.StartWithWindows;
    settings.RegisterInBrowsers = file.RegisterInBrowsers;
    if (file.ExtraTrustedCaFile) {
        settings.ExtraTrustedCaFile = TrimWhiteSpace(*file.ExtraTrustedCaFile);
    }
    return settings;
}

}  // namespace

std::optional<ClientAppSettingsFile> ClientAppSettingsJsonContext::Parse(std::string_view json,
                                                                       const JsonLimits& limits) {
    const PlainJson document = ParsePlainJson(json, limits);
    const PlainJsonValue root(document);
    // The literal null gives no record, which Load turns into the defaults through value_or.
    if (root.IsNull()) return std::nullopt;
    // A root that is an array, string or number is refused with the path "$".
    if (!root.IsObject()) ThrowJsonConversionError("ClientAppSettingsFile", "$");
    ClientAppSettingsFile file;
    auto readText = [](const PlainJsonValue& value, std::string_view name) {
        const std::optional<std::string_view> text = ReadJsonText(value, name);
        return text ? std::optional<std::string>(*text) : std::nullopt;
    };
    // Members are visited in the order written, so with "companyid":"a" then "CompanyId":"b" the
    // second wins and CompanyId is "b"; an explicit null also clears an earlier value, and unknown
    // names match no branch.
    root.ForEachMember([&](std::string_view name, const PlainJsonValue& value) {
        if (JsonNameMatches(name, "DefaultApiBaseUrl")) {
            file.DefaultApiBaseUrl = readText(value, "DefaultApiBaseUrl");
        } else if (JsonNameMatches(name, "CompanyId")) {
            file.CompanyId = readText(value, "CompanyId");
        } else if (JsonNameMatches(name, "StartWithWindows")) {
            // A null or a string here throws, so the whole file is rejected and the defaults are
            // used.
            file.StartWithWindows = ReadJsonBoolean(value, "StartWithWindows");
        } else if (JsonNameMatches(name, "ExtraTrustedCaFile")) {
            file.ExtraTrustedCaFile = readText(value, "ExtraTrustedCaFile");
        } else if (JsonNameMatches(name, "RegisterInBrowsers")) {
            file.RegisterInBrowsers = ReadJsonBoolean(value, "RegisterInBrowsers");
        }
    });
    return file;
}

const ClientAppSettings& ClientAppSettings::Current() {
    // A function-local static: initialised exactly once, concurrent first readers wait for it.
    static const ClientAppSettings current = Load();
    return current;
}

ClientAppSettings ClientAppSettings::Load() {
    return Load(LocalSettingsPath(), ProgramSettingsPath(), SystemSettingsPath());
}

// With systemSettingsPath left empty and neither other file present, the empty path is chosen and
// fails the existence check, giving the defaults.
ClientAppSettings ClientAppSettings::Load(const std::filesystem::path& localSettingsPath,
                                          const std::filesystem::path& programSettingsPath,
                                          const std::filesystem::path& systemSettingsPath) {
    // Only one file is read: the first that exists, even when it is unusable.
    const std::filesystem::path& chosen = FileExistsAt(localSettingsPath)     ? localSettingsPath
                                          : FileExistsAt(programSettingsPath) ? programSettingsPath
                                                                              : systemSettingsPath;
    // No file at all: the defaults, nothing to tell.
    if (!FileExistsAt(chosen)) return {};
    try {
        const std::string text = DecodeTextFile(platform::ReadWholeFile<Bytes>(chosen));
        const std::optional<ClientAppSettingsFile> file = ClientAppSettingsJsonContext::Parse(text);
        // A null file becomes an empty record, so RegisterInBrowsers stays true and
        // StartWithWindows false.
        return FromFile(file.value_or(ClientAppSettingsFile{}));
    } catch (const std::exception& e) {
        // Unreadable or invalid (a member of the wrong type is named in the message): the
        // defaults, and the reason told, so that a setting that is not applied never goes
        // unnoticed.
        std::cerr << std::string(program_invocation_short_name) + ": no se usa el archivo de "
                         "configuración " + chosen.string() + " (" + e.what() +
                         "); se usan los valores por defecto\n"
                  << std::flush;
        return {};
    }
}

const std::filesystem::path& ClientAppSettings::LocalSettingsPath() {
    // The folder is looked up once per process; a lookup that threw stays an empty path for the
    // rest of the run.
    static const std::filesystem::path path = SettingsPathIn(platform::ZentrikaDataFolder);
    return path;
}

const std::filesystem::path& ClientAppSettings::ProgramSettingsPath() {
    static const std::filesystem::path path = SettingsPathIn(platform::ProgramFolder);
    return path;
}

const std::filesystem::path& ClientAppSettings::SystemSettingsPath() {
    static const std::filesystem::path path = std::filesystem::path("/etc/zentrika") / kFileName;
    return path;
}

}  // namespace zentrika::agent
