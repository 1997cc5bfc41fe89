#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/nssdb/NssModuleRegistration.h"

namespace zentrika::platform {

// The name the module is listed under in NSS databases (Firefox shows it under "Security
// Devices"); its token is labelled the same.
inline constexpr char kBrowserModuleName[] = "Zentrika";

// Overrides the installed module's path, for tests that run against a build tree.
inline constexpr char kTestModuleVariable[] = "ZENTRIKA_TEST_PKCS11_MODULE";

// The PKCS#11 module the agent lists in the user's browser databases: the installed package's
// (a path fixed when the program is built), or the absolute path in $ZENTRIKA_TEST_PKCS11_MODULE
// when that is set; none when that file does not exist.
std::optional<std::filesystem::path> InstalledPkcs11Module();

// The line the program writes on its standard error for a result that needs telling (a
// database in use, one that failed, one that lists another library under the module's name);
// empty for the others.
std::string RegistrationMessage(const std::string& program, const NssRegistrationResult& result);

// A short word for the outcome ("added", "listed", ...), for logs and tests; OutcomeNamed is
// its inverse (Failed for a word it does not know).
const char* OutcomeName(NssRegistrationResult::Outcome outcome);
NssRegistrationResult::Outcome OutcomeNamed(const std::string& name);

}  // namespace zentrika::platform
