// Listing the module in the user's NSS databases, in this process, checked with NSS's own
// modutil: Chromium's database made when missing, every Firefox profile of profiles.ini, never
// a second entry, a profile a running Firefox holds and a database that does not open left
// as they were, an entry whose library is gone replaced, another library of the same name kept.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "platform/nssdb/BrowserModule.h"
#include "platform/nssdb/NssModuleRegistration.h"
#include "tests/applications/ApplicationRig.h"

namespace zentrika::test::applications {
namespace {

using platform::NssDatabase;
using platform::NssModuleRegistration;
using Outcome = platform::NssRegistrationResult::Outcome;

// Every file of a folder with a digest of its content.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string content = ReadFile(entry.path());
        files[entry.path().filename().string()] = crypto::HexUpper(crypto::Digest(
            crypto::HashAlgorithm::Sha256,
            ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
    }
    return files;
}

// A process that holds a write lock on a file, as a running Firefox holds its profile's
// .parentlock, until the object is destroyed.
class LockHolder {
public:
    explicit LockHolder(const fs::path& file) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            const char state = (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0) ? 'L' : 'E';
            [[maybe_unused]] ssize_t n = ::write(ready[1], &state, 1);
            char ignored;
            n = ::read(release[0], &ignored, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char state = 0;
        locked_ = ::read(ready[0], &state, 1) == 1 && state == 'L';
        ::close(ready[0]);
    }
    ~LockHolder() {
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

class NssRegistrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_ = MakeTempFolder("home");
        firefox_ = home_ / ".mozilla" / "firefox";
        fs::create_directories(firefox_);
    }

    // The libraries modutil lists for the database, one entry per line.
    std::vector<std::string> ListedLibraries(const fs::path& folder) {
        const std::string listing =
            RunProgram({"/usr/bin/modutil", "-dbdir", "sql:" + folder.string(), "-list"});
        std::vector<std::string> libraries;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            const auto at = line.find("library name: ");
            if (at != std::string::npos) libraries.push_back(line.substr(at + 14));
        }
        return libraries;
    }

    void NewDatabase(const fs::path& folder) {
        fs::create_directories(folder);
        RunProgram({"/usr/bin/certutil", "-N", "-d", "sql:" + folder.string(), "--empty-password"});
    }

    void AddWithModutil(const fs::path& folder, const std::string& library) {
        RunProgram({"/usr/bin/modutil", "-force", "-dbdir", "sql:" + folder.string(), "-add",
             platform::kBrowserModuleName, "-libfile", library});
    }

    fs::path home_, firefox_;
    const std::string module_ = ProgramsModule();
    const NssModuleRegistration registration_{platform::kBrowserModuleName, module_};
};

TEST_F(NssRegistrationTest, ListsTheModuleOnceInChromiumsDatabaseAndEachFirefoxProfile) {
    const fs::path elsewhere = MakeTempFolder("profile") / "work.profile";
    fs::create_directories(firefox_ / "abc.default-esr");
    fs::create_directories(elsewhere);
    WriteTestFile(firefox_ / "profiles.ini",
              "[Install4F96D1932A9F858E]\r\nDefault=abc.default-esr\r\nLocked=1\r\n\r\n"
              "[Profile1]\r\nName=work\r\nIsRelative=0\r\nPath=" + elsewhere.string() +
                  "\r\n\r\n[Profile0]\r\nName=default-esr\r\nIsRelative=1\r\n"
                  "Path=abc.default-esr\r\nDefault=1\r\n\r\n"
                  "[Profile2]\r\nName=never-started\r\nIsRelative=1\r\nPath=gone.default\r\n\r\n"
                  "[General]\r\nStartWithLastProfile=1\r\nVersion=2\r\n");
    const auto databases = platform::BrowserNssDatabases(home_);
    ASSERT_EQ(databases.size(), 4u);
    EXPECT_EQ(databases[0].folder, home_ / ".pki" / "nssdb");
    EXPECT_EQ(databases[1].folder, elsewhere);
    EXPECT_EQ(databases[2].folder, firefox_ / "abc.default-esr");
    EXPECT_EQ(databases[3].folder, firefox_ / "gone.default");

    for (const Outcome expected : {Outcome::Added, Outcome::AlreadyListed}) {
        SCOPED_TRACE(platform::OutcomeName(expected));
        const auto results = registration_.RegisterIn(databases);
        ASSERT_EQ(results.size(), 4u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(results[i].outcome, expected) << results[i].folder << results[i].detail;
            EXPECT_EQ(ListedLibraries(databases[i].folder), std::vector<std::string>{module_});
            EXPECT_EQ(platform::RegistrationMessage("zentrika-client", results[i]), "");
        }
        EXPECT_EQ(results[3].outcome, Outcome::Absent);
        EXPECT_FALSE(fs::exists(databases[3].folder)) << "a profile folder is never made";
    }
    // Made as Chromium makes it: private folders.
    for (const fs::path& folder : {home_ / ".pki", home_ / ".pki" / "nssdb"})
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
}

TEST_F(NssRegistrationTest, LeavesAProfileInUseAndADatabaseThatDoesNotOpenAsTheyWere) {
    const fs::path inUse = firefox_ / "in-use.default", broken = firefox_ / "broken.default",
                   free = firefox_ / "free.default";
    for (const auto& folder : {inUse, free}) NewDatabase(folder);
    fs::create_directories(broken);
    WriteTestFile(broken / "cert9.db", "not an SQLite database, damaged on disk");
    WriteTestFile(broken / "key4.db", "not an SQLite database either");
    WriteTestFile(broken / "pkcs11.txt", ReadFile(free / "pkcs11.txt"));
    WriteTestFile(firefox_ / "profiles.ini",
              "[Profile0]\nIsRelative=1\nPath=in-use.default\n\n[Profile1]\nIsRelative=1\n"
              "Path=broken.default\n\n[Profile2]\nIsRelative=1\nPath=free.default\n");
    // A running Firefox holds a write lock on the profile's .parentlock.
    auto firefox = std::make_unique<LockHolder>(inUse / ".parentlock");
    ASSERT_TRUE(firefox->locked());
    const auto inUseBefore = Snapshot(inUse), brokenBefore = Snapshot(broken);

    const auto results = registration_.RegisterIn(platform::BrowserNssDatabases(home_));
    firefox.reset();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].outcome, Outcome::Added) << results[0].detail;
    EXPECT_EQ(results[1].outcome, Outcome::InUse) << results[1].detail;
    EXPECT_EQ(results[2].outcome, Outcome::Failed);
    EXPECT_EQ(results[3].outcome, Outcome::Added) << results[3].detail;
    EXPECT_EQ(Snapshot(inUse), inUseBefore);
    EXPECT_EQ(Snapshot(broken), brokenBefore);
    EXPECT_EQ(ListedLibraries(free), std::vector<std::string>{module_});

    // Each is told once, in the agent's words.
    EXPECT_EQ(platform::RegistrationMessage("zentrika-client", results[1]),
              "zentrika-client: el perfil de Firefox " + inUse.string() +
                  " está en uso; el módulo PKCS#11 se añadirá cuando el agente se inicie con "
                  "Firefox cerrado");
    EXPECT_EQ(platform::RegistrationMessage("zentrika-client", results[2]),
              "zentrika-client: no se pudo añadir el módulo PKCS#11 a la base de datos NSS " +
                  broken.string() + ": " + results[2].detail);
    EXPECT_NE(results[2].detail.find("cannot open the database (SEC_ERROR_"), std::string::npos)
        << results[2].detail;

    // Once Firefox has closed, the next start lists it.
    EXPECT_EQ(registration_.RegisterIn(NssDatabase{inUse, NssDatabase::Kind::FirefoxProfile}).outcome,
              Outcome::Added);
    EXPECT_EQ(ListedLibraries(inUse), std::vector<std::string>{module_});
}

TEST_F(NssRegistrationTest, ReplacesAnEntryWhoseLibraryIsGoneAndKeepsAnotherLibraryOfTheName) {
    // An earlier install's module, listed under the same name, since removed.
    const fs::path stale = home_ / "old" / "libzentrika-pkcs11.so",
                   other = home_ / "mine" / "libzentrika-pkcs11.so";
    fs::create_directories(stale.parent_path());
    fs::create_directories(other.parent_path());
    fs::copy_file(module_, stale);
    fs::copy_file(module_, other);
    const fs::path staleDatabase = firefox_ / "stale.default", otherDatabase = firefox_ / "other.default";
    NewDatabase(staleDatabase);
    NewDatabase(otherDatabase);
    AddWithModutil(staleDatabase, stale.string());
    AddWithModutil(otherDatabase, other.string());
    fs::remove(stale);

    const auto replaced = registration_.RegisterIn({staleDatabase, NssDatabase::Kind::FirefoxProfile});
    EXPECT_EQ(replaced.outcome, Outcome::Replaced) << replaced.detail;
    EXPECT_EQ(ListedLibraries(staleDatabase), std::vector<std::string>{module_});

    const auto kept = registration_.RegisterIn({otherDatabase, NssDatabase::Kind::FirefoxProfile});
    EXPECT_EQ(kept.outcome, Outcome::OtherLibrary);
    EXPECT_EQ(kept.detail, other.string());
    EXPECT_EQ(ListedLibraries(otherDatabase), std::vector<std::string>{other.string()});
    EXPECT_EQ(platform::RegistrationMessage("zentrika-client", kept),
              "zentrika-client: la base de datos NSS " + otherDatabase.string() +
                  " ya tiene un módulo \"Zentrika\" con otra biblioteca (" + other.string() +
                  "); se deja como está");
}

TEST(FirefoxProfilesTest, ReadsTheProfileSectionsOfProfilesIni) {
    const fs::path folder = MakeTempFolder("ini");
    const struct {
        const char* name;
        std::string text;
        std::vector<fs::path> expected;
    } cases[] = {
        {"relative and absolute, in file order",
         "[Profile0]\nPath=a.default\nIsRelative=1\n[Profile1]\nIsRelative=0\nPath=/srv/b\n",
         {folder / "a.default", "/srv/b"}},
        {"the same folder twice", "[Profile0]\nIsRelative=1\nPath=a\n[Profile1]\nIsRelative=1\nPath=./a\n",
         {folder / "a"}},
        {"other sections and keys, spaces and comments",
         "; written by Firefox\n[General]\nPath=not-a-profile\n[Install1]\nDefault=x\n"
         "[Profile0]\n  IsRelative = 1 \n Path = c \n",
         {folder / "c"}},
        {"a relative path not marked relative is not used", "[Profile0]\nPath=d\n", {}},
        {"no path", "[Profile0]\nName=empty\nIsRelative=1\n", {}},
        {"empty file", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteTestFile(folder / "profiles.ini", c.text);
        EXPECT_EQ(platform::FirefoxProfileFolders(folder / "profiles.ini"), c.expected);
    }
    EXPECT_TRUE(platform::FirefoxProfileFolders(folder / "missing.ini").empty());
}

}  // namespace
}  // namespace zentrika::test::applications
