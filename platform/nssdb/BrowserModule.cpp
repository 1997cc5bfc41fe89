/*
 * Locates the PKCS#11 module to register, turns a database's registration result into the line
 * shown on standard error, and maps each outcome to a short word and back. The path lookup and the
 * message use the module name and the test variable from the header. The word mapping is what lets
 * result lines such as "added <folder>" be written by one process and read back by another.
 */
#include "platform/nssdb/BrowserModule.h"

#include <cstdlib>
#include <system_error>

namespace zentrika::platform {

// A non-empty test variable replaces the built-in path. A relative path, a missing file or a
// non-regular file all give nullopt, and a stat error left in ec counts as missing.
std::optional<std::filesystem::path> InstalledPkcs11Module() {
    std::filesystem::path path = ZENTRIKA_INSTALLED_PKCS11_MODULE;
    if (const char* test = std::getenv(kTestModuleVariable); test != nullptr && *test != '\0')
        path = test;
    std::error_code ec;
    if (!path.is_absolute() || !std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    return path;
}

// Only the three outcomes the user must act on or know about get a line, each starting with the
// program name. The Failed and OtherLibrary lines carry result.detail.
std::string RegistrationMessage(const std::string& program, const NssRegistrationResult& result) {
    using Outcome = NssRegistrationResult::Outcome;
    const std::string folder = result.folder.string();
    switch (result.outcome) {
        case Outcome::InUse:
            return program + ": el perfil de Firefox " + folder +
                   " está en uso; el módulo PKCS#11 se añadirá cuando el agente se inicie con "
                   "Firefox cerrado";
        case Outcome::Failed:
            return program + ": no se pudo añadir el módulo PKCS#11 a la base de datos NSS " +
                   folder + ": " + result.detail;
        case Outcome::OtherLibrary:
            return program + ": la base de datos NSS " + folder + " ya tiene un módulo \"" +
                   kBrowserModuleName + "\" con otra biblioteca (" + result.detail +
                   "); se deja como está";
        case Outcome::Added:
        case Outcome::AlreadyListed:
        case Outcome::Replaced:
        case Outcome::Absent:
            break;
    }
    // Reached for the four quiet outcomes, which need no message.
    return {};
}

const char* OutcomeName(NssRegistrationResult::Outcome outcome) {
    using Outcome = NssRegistrationResult::Outcome;
    switch (outcome) {
        case Outcome::Added: return "added";
        case Outcome::AlreadyListed: return "listed";
        case Outcome::OtherLibrary: return "other-library";
        case Outcome::Replaced: return "replaced";
        case Outcome::Absent: return "absent";
        case Outcome::InUse: return "in-use";
        case Outcome::Failed: return "failed";
    }
    // Reached only for a value outside the enumerators, which is reported as failed.
    return "failed";
}

NssRegistrationResult::Outcome OutcomeNamed(const std::string& name) {
    using Outcome = NssRegistrationResult::Outcome;
    // Failed is left out of the loop, so "failed" and any unknown word both reach the fallback:
    // "listed" gives AlreadyListed, while "Added" or "" give Failed.
    for (const Outcome outcome : {Outcome::Added, Outcome::AlreadyListed, Outcome::OtherLibrary,
                                  Outcome::Replaced, Outcome::Absent, Outcome::InUse}) {
        if (name == OutcomeName(outcome)) return outcome;
    }
    return Outcome::Failed;
}

}  // namespace zentrika::platform
