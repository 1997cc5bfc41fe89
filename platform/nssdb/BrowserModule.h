#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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

// Lists the installed module in every NSS database of the user's browsers (BrowserNssDatabases
// of the home folder) on a thread of its own, then hands the results to `done` on that thread.
// The returned thread is joined when it is destroyed; it is not started (not joinable) when
// no module is installed.
std::jthread RegisterInstalledModuleInBackground(
    std::function<void(const std::vector<NssRegistrationResult>&)> done);

// The line the program writes on its standard error for a result that needs telling (a
// database in use, one that failed, one that lists another library under the module's name);
// empty for the others.
std::string RegistrationMessage(const std::string& program, const NssRegistrationResult& result);

// A short word for the outcome ("added", "listed", ...), for logs and tests.
const char* OutcomeName(NssRegistrationResult::Outcome outcome);

}  // namespace zentrika::platform
