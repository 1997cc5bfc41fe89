#include "platform/nssdb/NssModuleRegistration.h"

#include "platform/nssdb/NssPathFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// NSS and NSPR.
#include <nss.h>
#include <nssutil.h>
#include <pk11pub.h>
#include <prerror.h>
#include <secmod.h>
// utilpars.h declares its functions without C linkage for C++.
extern "C" {
#include <utilpars.h>
}

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

namespace zentrika::platform {
namespace {

namespace fs = std::filesystem;

bool SameFile(const std::string& listed, const fs::path& path) {
    if (listed == path.string()) return true;
    std::error_code ec;
    return fs::equivalent(listed, path, ec) && !ec;
}

// Creates the missing folders of `folder` with mode 0700, as Chromium creates ~/.pki/nssdb.
void CreatePrivateFolders(const fs::path& folder) {
    fs::path built;
    for (const auto& part : folder) {
        built /= part;
        if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot create the folder " + built.string());
        }
    }
}

// The lock Firefox takes on a profile while it runs: a write lock on the whole of the file
// ".parentlock" in the profile folder (made by the first Firefox that ran the profile, and left
// there). Held here, as an open-file-description lock, while the profile's database is changed,
// so that a Firefox starting meanwhile does not open it half written; a Firefox holding it
// already means the profile is in use. A profile without the file was never opened by a
// Firefox: nothing is made in it for the lock.
class FirefoxProfileLock {
public:
    enum class State { Held, NeverOpened, InUse, Failed };

    explicit FirefoxProfileLock(const fs::path& profile) {
        const fs::path file = profile / ".parentlock";
        // Not blocking: a FIFO in the file's place opens at once (for reading and writing,
        // so that no reader is needed) and is refused below.
        fd_ = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
        if (fd_ < 0) {
            if (errno == ENOENT) {
                state_ = State::NeverOpened;
            } else {
                error_ = "cannot open " + file.string() + ": " + std::strerror(errno);
            }
            return;
        }
        struct stat st {};
        if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            error_ = file.string() + " is not a regular file";
            return;
        }
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        if (::fcntl(fd_, F_OFD_SETLK, &lock) == 0) {
            state_ = State::Held;
        } else if (errno == EAGAIN || errno == EACCES) {
            state_ = State::InUse;
        } else {
            error_ = "cannot lock " + file.string() + ": " + std::strerror(errno);
        }
    }
    ~FirefoxProfileLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    FirefoxProfileLock(const FirefoxProfileLock&) = delete;
    FirefoxProfileLock& operator=(const FirefoxProfileLock&) = delete;

    State state() const { return state_; }
    const std::string& error() const { return error_; }

private:
    int fd_ = -1;
    State state_ = State::Failed;
    std::string error_;
};

// NSS keeps one set of open databases per process.
std::mutex& NssMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string NssError(const std::string& what) {
    static std::once_flag tables;
    std::call_once(tables, [] { NSS_InitializePRErrorTable(); });
    const PRErrorCode code = PR_GetError();
    const char* name = PR_ErrorToName(code);
    return what + " (" + (name != nullptr ? std::string(name) : std::to_string(code)) + ")";
}

struct ListedModule {
    std::string name;
    std::string library;
};

struct PortText {
    void operator()(char* text) const { PORT_Free(text); }
};

std::string SpecValue(const char* name, const char* spec) {
    std::unique_ptr<char, PortText> value(NSSUTIL_ArgGetParamValue(name, spec));
    return value ? std::string(value.get()) : std::string();
}

// NSS open on one database folder for the life of the object.
class NssSession {
public:
    explicit NssSession(const fs::path& folder) {
        if (NSS_IsInitialized()) {
            error_ = "NSS is already in use in this process";
            return;
        }
        const std::string configDirectory = "sql:" + folder.string();
        // NOROOTINIT: no built-in root certificates module is loaded, nor added to the database.
        if (NSS_Initialize(configDirectory.c_str(), "", "", "secmod.db", NSS_INIT_NOROOTINIT) !=
            SECSuccess) {
            error_ = NssError("cannot open the database");
            return;
        }
        open_ = true;
    }
    ~NssSession() {
        if (open_) NSS_Shutdown();
    }
    NssSession(const NssSession&) = delete;
    NssSession& operator=(const NssSession&) = delete;

    bool open() const { return open_; }
    const std::string& error() const { return error_; }

    // Every module the database lists, loaded or not (a module whose library is missing is
    // listed but not loaded).
    std::optional<std::vector<ListedModule>> Listed() const {
        SECMODModule* database = nullptr;
        SECMODListLock* lock = SECMOD_GetDefaultModuleListLock();
        SECMOD_GetReadLock(lock);
        for (SECMODModuleList* item = SECMOD_GetDBModuleList(); item != nullptr; item = item->next) {
            if (database == nullptr || SECMOD_GetDefaultModDBFlag(item->module))
                database = item->module;
        }
        if (database != nullptr) database = SECMOD_ReferenceModule(database);
        SECMOD_ReleaseReadLock(lock);
        if (database == nullptr) return std::nullopt;
        std::vector<ListedModule> listed;
        char** specs = SECMOD_GetModuleSpecList(database);
        if (specs != nullptr) {
            for (char** spec = specs; *spec != nullptr; ++spec)
                listed.push_back({SpecValue("name", *spec), SpecValue("library", *spec)});
            SECMOD_FreeModuleSpecList(database, specs);
        }
        SECMOD_DestroyModule(database);
        if (specs == nullptr) return std::nullopt;
        return listed;
    }

    // A new database of Chromium's gets an empty password, as Chromium sets on the database it
    // creates (and `certutil -N --empty-password`).
    void SetEmptyPasswordWhenNew() const {
        PK11SlotInfo* slot = PK11_GetInternalKeySlot();
        if (slot == nullptr) return;
        if (PK11_NeedUserInit(slot)) PK11_InitPin(slot, nullptr, nullptr);
        PK11_FreeSlot(slot);
    }

private:
    bool open_ = false;
    std::string error_;
};

}  // namespace

std::vector<fs::path> FirefoxProfileFolders(const fs::path& iniFile) {
    const NssPathFile file = ReadNssPathFile(iniFile);
    if (file.state != NssPathFile::State::Read) return {};
    return ParseFirefoxProfiles(file.text, iniFile.parent_path());
}

std::vector<NssDatabase> BrowserNssDatabases(const fs::path& home) {
    std::vector<NssDatabase> databases = {{home / ".pki" / "nssdb", NssDatabase::Kind::Shared}};
    for (const auto& folder : FirefoxProfileFolders(home / ".mozilla" / "firefox" / "profiles.ini"))
        databases.push_back({folder, NssDatabase::Kind::FirefoxProfile});
    return databases;
}

NssModuleRegistration::NssModuleRegistration(std::string moduleName, fs::path modulePath)
    : moduleName_(std::move(moduleName)), modulePath_(std::move(modulePath)) {}

NssRegistrationResult NssModuleRegistration::RegisterIn(const NssDatabase& database) const {
    using Outcome = NssRegistrationResult::Outcome;
    NssRegistrationResult result{database.folder, Outcome::Failed, {}};
    auto failed = [&](std::string detail) {
        result.outcome = Outcome::Failed;
        result.detail = std::move(detail);
        return result;
    };

    std::error_code ec;
    std::optional<FirefoxProfileLock> profileLock;
    if (database.kind == NssDatabase::Kind::FirefoxProfile) {
        if (!fs::is_directory(database.folder, ec)) {
            result.outcome = Outcome::Absent;
            return result;
        }
        profileLock.emplace(database.folder);
        if (profileLock->state() == FirefoxProfileLock::State::InUse) {
            result.outcome = Outcome::InUse;
            return result;
        }
        if (profileLock->state() == FirefoxProfileLock::State::Failed)
            return failed(profileLock->error());
    } else {
        try {
            CreatePrivateFolders(database.folder);
        } catch (const std::system_error& e) {
            return failed(e.what());
        }
    }

    // NSS opens the database's files itself, and loads every module pkcs11.txt lists: a
    // database whose files are not what they should be is not opened, and one that lists the
    // module already is not opened either.
    if (std::string problem = NssDatabaseFilesProblem(database.folder); !problem.empty())
        return failed(std::move(problem));
    const NssPathFile moduleList = ReadNssPathFile(database.folder / "pkcs11.txt");
    if (moduleList.state == NssPathFile::State::Refused) return failed(moduleList.why);
    for (const auto& library : Pkcs11TxtLibraries(moduleList.text)) {
        if (library == modulePath_.string()) {
            result.outcome = Outcome::AlreadyListed;
            return result;
        }
    }

    std::lock_guard guard(NssMutex());
    NssSession session(database.folder);
    if (!session.open()) return failed(session.error());
    if (database.kind == NssDatabase::Kind::Shared) session.SetEmptyPasswordWhenNew();

    const auto listed = session.Listed();
    if (!listed) return failed(NssError("cannot read the module list"));
    bool replacing = false;
    for (const auto& module : *listed) {
        if (!module.library.empty() && SameFile(module.library, modulePath_)) {
            result.outcome = Outcome::AlreadyListed;
            return result;
        }
    }
    for (const auto& module : *listed) {
        if (module.name != moduleName_) continue;
        if (fs::exists(module.library, ec)) {
            // Someone listed another library under this name on purpose: theirs stays.
            result.outcome = Outcome::OtherLibrary;
            result.detail = module.library;
            return result;
        }
        replacing = true;
    }

    // A module that cannot be loaded keeps its name: NSS adds no other module under it until
    // the entry is deleted.
    int deletedType = 0;
    if (replacing && SECMOD_DeleteModule(moduleName_.c_str(), &deletedType) != SECSuccess)
        return failed(NssError("cannot remove the entry whose library is gone"));
    if (SECMOD_AddNewModule(moduleName_.c_str(), modulePath_.c_str(), 0, 0) != SECSuccess)
        return failed(NssError("cannot add the module " + modulePath_.string()));
    // NSS does not report a failed write of the module list: read it back.
    const auto after = session.Listed();
    bool written = false;
    if (after) {
        for (const auto& module : *after)
            written = written || (!module.library.empty() && SameFile(module.library, modulePath_));
    }
    if (!written) return failed("the module list was not written");
    result.outcome = replacing ? Outcome::Replaced : Outcome::Added;
    return result;
}

std::vector<NssRegistrationResult> NssModuleRegistration::RegisterIn(
    const std::vector<NssDatabase>& databases) const {
    std::vector<NssRegistrationResult> results;
    results.reserve(databases.size());
    for (const auto& database : databases) results.push_back(RegisterIn(database));
    return results;
}

}  // namespace zentrika::platform
