#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zentrika::platform {

// An NSS database (an "sql:" folder) that programs of the user read their PKCS#11 modules from.
struct NssDatabase {
    enum class Kind {
        // ~/.pki/nssdb: Chromium and the NSS tools. Created when missing, as Chromium does.
        Shared,
        // A Firefox profile folder: used only when it exists, and only while no Firefox holds
        // the profile's lock.
        FirefoxProfile,
    };
    std::filesystem::path folder;
    Kind kind = Kind::Shared;
};

// The NSS databases browsers of the user read, for the home folder `home`: ~/.pki/nssdb, then
// the folder of each profile listed in ~/.mozilla/firefox/profiles.ini (relative paths resolved
// against that file's folder), each once, in the order listed. A missing or unreadable
// profiles.ini lists no profile.
std::vector<NssDatabase> BrowserNssDatabases(const std::filesystem::path& home);

// The profile folders listed in the Firefox profiles.ini `iniFile` ([Profile...] sections,
// Path= with IsRelative=), each once.
std::vector<std::filesystem::path> FirefoxProfileFolders(const std::filesystem::path& iniFile);

// What became of one database.
struct NssRegistrationResult {
    enum class Outcome {
        Added,          // the module was not listed; it is now
        AlreadyListed,  // the module's library was listed already: nothing was written
        OtherLibrary,   // an entry of the module's name lists another library that exists:
                        // the user's own choice, left as it is (the library in `detail`)
        Replaced,       // an entry of the module's name whose library no longer exists was
                        // replaced by the module
        Absent,         // a Firefox profile folder that does not exist: nothing was done
        InUse,          // a running Firefox holds the profile: nothing was done
        Failed,         // the database could not be opened or written: see `detail`
    };
    std::filesystem::path folder;
    Outcome outcome = Outcome::Failed;
    std::string detail;  // Failed: what failed, with NSS's error name; OtherLibrary: the library
};

// Lists one PKCS#11 module in NSS databases through NSS's own module database functions
// (libnss3), as modutil does, never by writing pkcs11.txt itself. Idempotent: a database that
// lists the module's library already (under any name) is left as it is. An entry of the same
// name whose library is gone is deleted first (NSS adds nothing under a taken name); one whose
// library exists is the user's own choice and is left alone (OtherLibrary).
//
// NSS keeps one set of databases per process: registrations of all objects run one at a time,
// and a process in which something else has initialised NSS gets Failed for every database.
// Opening a database loads and initialises every module it lists, and adding the module loads
// it too: whatever code the user's databases name runs in the calling process, which may crash
// or hang there. Only the registration helper (zentrika-register-browsers) calls this, one
// database per short-lived child process; the agent never does. A database that lists the
// module's library already (read from its pkcs11.txt) is not opened at all.
class NssModuleRegistration {
public:
    NssModuleRegistration(std::string moduleName, std::filesystem::path modulePath);

    const std::string& ModuleName() const { return moduleName_; }
    const std::filesystem::path& ModulePath() const { return modulePath_; }

    NssRegistrationResult RegisterIn(const NssDatabase& database) const;
    std::vector<NssRegistrationResult> RegisterIn(const std::vector<NssDatabase>& databases) const;

private:
    std::string moduleName_;
    std::filesystem::path modulePath_;
};

}  // namespace zentrika::platform
