// Listing the module in the user's NSS databases, checked with NSS's own modutil: Chromium's
// database made when missing, every Firefox profile of profiles.ini, never a second entry, a
// profile a running Firefox holds and a database that does not open left as they were, an
// entry whose library is gone replaced, another library of the same name kept. Then the helper
// program the agents start: a module that crashes or hangs in a database costs that database,
// FIFOs and devices on the way are refused, and the agent serves and ends normally meanwhile.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <map>
#include <set>

#include "platform/nssdb/BrowserRegistrationProcess.h"
#include "platform/nssdb/NssPathFiles.h"
#include "tests/support/pkcs11/DemoRig.h"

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
    // Keyed by file name only, so two snapshots compare equal exactly when the same names are
    // present with the same SHA-256 of their bytes; a change to time stamps or permissions alone
    // is not seen.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string content = ReadFile(entry.path());
        // Upper-case hex of the digest; only equality between two snapshots matters, not the form.
        files[entry.path().filename().string()] = crypto::HexUpper(crypto::Digest(
            crypto::HashAlgorithm::Sha256,
            ByteView(reinterpret_cast<const std::uint8_t*>(content.data()), content.size())));
    }
    return files;
}

// Whether a process has ended: no longer there, or a zombie its new parent has not reaped yet.
bool Gone(pid_t pid) {
    // Reads Linux's /proc/<pid>/stat; when the file cannot be read, the process has already been
    // reaped.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return true;
    // The command name sits in parentheses and may itself hold spaces or ')', so the state field
    // is found after the last ')': for "123 (sleep) Z 1 ..." the text after it starts with " Z ",
    // a zombie.
    const auto end = stat.rfind(')');
    // A line without ')' also counts as gone.
    return end == std::string::npos || stat.compare(end + 1, 3, " Z ") == 0;
}

// A process that holds a write lock on a file, as a running Firefox holds its profile's
// .parentlock, until the object is destroyed.
class LockHolder {
public:
    // Two pipes: the child reports on `ready` whether it got the lock, then blocks on `release`
    // until the parent closes its write end. A separate process holds the lock because POSIX
    // record locks never conflict with other requests from the process that owns them.
    explicit LockHolder(const fs::path& file) {
        int ready[2], release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            // O_CREAT makes the file when missing. l_start and l_len stay zero from `{}`, so the
            // lock covers the whole file however long it grows.
            const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0600);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            // 'L' only when both the open and the non-blocking F_SETLK succeed; any failure sends
            // 'E', so the constructor never waits for a lock held elsewhere.
            const char state = (fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0) ? 'L' : 'E';
            [[maybe_unused]] ssize_t n = ::write(ready[1], &state, 1);
            char ignored;
            // read returns 0 once the parent closes release[1], or when the parent dies. _exit
            // then skips the atexit handlers inherited from the test process, and the lock ends
            // with the child.
            n = ::read(release[0], &ignored, 1);  // until the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        // Kept open for the object's whole life; closing it is the signal that lets the child end.
        release_ = release[1];
        char state = 0;
        // A short read, as when the child died before writing, leaves locked_ false.
        locked_ = ::read(ready[0], &state, 1) == 1 && state == 'L';
        ::close(ready[0]);
    }
    // The descriptor is closed before waitpid because the child only exits after that close; in
    // the other order the destructor would block forever.
    ~LockHolder() {
        ::close(release_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    // Tests assert this before relying on the profile looking in use.
    bool locked() const { return locked_; }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

// Each test gets a fresh temporary home and passes it explicitly, either to BrowserNssDatabases or
// as HOME to the helper, so the databases under the real home are not used.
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
            // The path is whatever follows the 14 characters of "library name: ", so "  library
            // name: /usr/lib/x.so" gives "/usr/lib/x.so".
            const auto at = line.find("library name: ");
            if (at != std::string::npos) libraries.push_back(line.substr(at + 14));
        }
        return libraries;
    }

    // An empty-password sql: database; the tests below rely on it holding a pkcs11.txt, which one
    // of them copies.
    void NewDatabase(const fs::path& folder) {
        fs::create_directories(folder);
        RunProgram({"/usr/bin/certutil", "-N", "-d", "sql:" + folder.string(), "--empty-password"});
    }

    // -force skips modutil's confirmation prompt. The entry gets the same module name the
    // registration uses, so the registration meets a name that is already taken.
    void AddWithModutil(const fs::path& folder, const std::string& library) {
        RunProgram({"/usr/bin/modutil", "-force", "-dbdir", "sql:" + folder.string(), "-add",
             platform::kBrowserModuleName, "-libfile", library});
    }

    fs::path home_, firefox_;
    // Declared before registration_, since members are initialised in declaration order and
    // registration_ is built from module_.
    const std::string module_ = ProgramsModule();
    const NssModuleRegistration registration_{platform::kBrowserModuleName, module_};
};

TEST_F(NssRegistrationTest, ListsTheModuleOnceInChromiumsDatabaseAndEachFirefoxProfile) {
    const fs::path elsewhere = MakeTempFolder("profile") / "work.profile";
    fs::create_directories(firefox_ / "abc.default-esr");
    fs::create_directories(elsewhere);
    // CRLF line ends, sections out of number order, and an Install section whose Default= names a
    // profile but which is not itself a profile section.
    WriteTestFile(firefox_ / "profiles.ini",
              "[Install4F96D1932A9F858E]\r\nDefault=abc.default-esr\r\nLocked=1\r\n\r\n"
              "[Profile1]\r\nName=work\r\nIsRelative=0\r\nPath=" + elsewhere.string() +
                  "\r\n\r\n[Profile0]\r\nName=default-esr\r\nIsRelative=1\r\n"
                  "Path=abc.default-esr\r\nDefault=1\r\n\r\n"
                  "[Profile2]\r\nName=never-started\r\nIsRelative=1\r\nPath=gone.default\r\n\r\n"
                  "[General]\r\nStartWithLastProfile=1\r\nVersion=2\r\n");
    // Four: Chromium's database first, then the three Profile sections in file order (Profile1's
    // absolute folder before Profile0). gone.default is listed although its folder does not exist.
    const auto databases = platform::BrowserNssDatabases(home_);
    ASSERT_EQ(databases.size(), 4u);
    EXPECT_EQ(databases[0].folder, home_ / ".pki" / "nssdb");
    EXPECT_EQ(databases[1].folder, elsewhere);
    EXPECT_EQ(databases[2].folder, firefox_ / "abc.default-esr");
    EXPECT_EQ(databases[3].folder, firefox_ / "gone.default");

    // Two passes over the same databases: the first adds the module, and the second must find it
    // without adding a second entry, so each listing still holds exactly one library.
    for (const Outcome expected : {Outcome::Added, Outcome::AlreadyListed}) {
        SCOPED_TRACE(platform::OutcomeName(expected));
        const auto results = registration_.RegisterIn(databases);
        ASSERT_EQ(results.size(), 4u);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(results[i].outcome, expected) << results[i].folder << results[i].detail;
            EXPECT_EQ(ListedLibraries(databases[i].folder), std::vector<std::string>{module_});
            // An empty message means these outcomes are not told to the user.
            EXPECT_EQ(platform::RegistrationMessage("zentrika-client", results[i]), "");
        }
        // The missing profile folder is reported Absent and is not created.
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
    // Database files that cannot open, next to a valid pkcs11.txt copied from `free`, so the
    // failure comes from opening the database and not from reading its module list.
    WriteTestFile(broken / "cert9.db", "not an SQLite database, damaged on disk");
    WriteTestFile(broken / "key4.db", "not an SQLite database either");
    WriteTestFile(broken / "pkcs11.txt", ReadFile(free / "pkcs11.txt"));
    WriteTestFile(firefox_ / "profiles.ini",
              "[Profile0]\nIsRelative=1\nPath=in-use.default\n\n[Profile1]\nIsRelative=1\n"
              "Path=broken.default\n\n[Profile2]\nIsRelative=1\nPath=free.default\n");
    // A running Firefox holds a write lock on the profile's .parentlock.
    auto firefox = std::make_unique<LockHolder>(inUse / ".parentlock");
    // Without the lock the InUse outcome would not be exercised at all.
    ASSERT_TRUE(firefox->locked());
    // Taken before registration, to show that neither folder changed by a single byte.
    const auto inUseBefore = Snapshot(inUse), brokenBefore = Snapshot(broken);

    // Index 0 is Chromium's database, made here because it was missing; indexes 1 to 3 are the
    // profiles in profiles.ini order.
    const auto results = registration_.RegisterIn(platform::BrowserNssDatabases(home_));
    // The lock is released right after the run, so the later registration of the same profile can
    // succeed.
    firefox.reset();
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].outcome, Outcome::Added) << results[0].detail;
    EXPECT_EQ(results[1].outcome, Outcome::InUse) << results[1].detail;
    EXPECT_EQ(results[2].outcome, Outcome::Failed);
    EXPECT_EQ(results[3].outcome, Outcome::Added) << results[3].detail;
    // Compared by content digest, so even rewriting the same bytes would pass; any added or
    // changed file would not.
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
    // The detail names the NSS error from opening the damaged database.
    EXPECT_NE(results[2].detail.find("cannot open the database (SEC_ERROR_"), std::string::npos)
        << results[2].detail;

    // Once Firefox has closed, the next start lists it.
    EXPECT_EQ(registration_.RegisterIn(NssDatabase{inUse, NssDatabase::Kind::FirefoxProfile}).outcome,
              Outcome::Added);
    EXPECT_EQ(ListedLibraries(inUse), std::vector<std::string>{module_});
}

// Two entries under the registration's module name: one whose library file is later deleted, one
// whose library stays at another path.
TEST_F(NssRegistrationTest, ReplacesAnEntryWhoseLibraryIsGoneAndKeepsAnotherLibraryOfTheName) {
    // An earlier install's module, listed under the same name, since removed.
    const fs::path stale = home_ / "old" / "libzentrika-pkcs11.so",
                   other = home_ / "mine" / "libzentrika-pkcs11.so";
    fs::create_directories(stale.parent_path());
    fs::create_directories(other.parent_path());
    // Copies of the working module, so each entry starts out pointing at a library that exists.
    fs::copy_file(module_, stale);
    fs::copy_file(module_, other);
    const fs::path staleDatabase = firefox_ / "stale.default", otherDatabase = firefox_ / "other.default";
    NewDatabase(staleDatabase);
    NewDatabase(otherDatabase);
    AddWithModutil(staleDatabase, stale.string());
    AddWithModutil(otherDatabase, other.string());
    // Only the stale entry's library disappears; the other database's library stays on disk.
    fs::remove(stale);

    // Replaced, because the library named by the existing entry no longer exists.
    const auto replaced = registration_.RegisterIn({staleDatabase, NssDatabase::Kind::FirefoxProfile});
    EXPECT_EQ(replaced.outcome, Outcome::Replaced) << replaced.detail;
    EXPECT_EQ(ListedLibraries(staleDatabase), std::vector<std::string>{module_});

    const auto kept = registration_.RegisterIn({otherDatabase, NssDatabase::Kind::FirefoxProfile});
    // The other library still exists at a different path, so the entry is kept and its path is
    // returned in detail.
    EXPECT_EQ(kept.outcome, Outcome::OtherLibrary);
    EXPECT_EQ(kept.detail, other.string());
    EXPECT_EQ(ListedLibraries(otherDatabase), std::vector<std::string>{other.string()});
    EXPECT_EQ(platform::RegistrationMessage("zentrika-client", kept),
              "zentrika-client: la base de datos NSS " + otherDatabase.string() +
                  " ya tiene un módulo \"Zentrika\" con otra biblioteca (" + other.string() +
                  "); se deja como está");
}

// Each case rewrites the same profiles.ini under one temporary folder, so relative paths resolve
// against that folder.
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
    // SCOPED_TRACE tags any failure with the case's name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteTestFile(folder / "profiles.ini", c.text);
        EXPECT_EQ(platform::FirefoxProfileFolders(folder / "profiles.ini"), c.expected);
    }
    // A missing profiles.ini gives an empty list, not an error.
    EXPECT_TRUE(platform::FirefoxProfileFolders(folder / "missing.ini").empty());
}


// ---------------------------------------------------------------- the helper program

class RegistrationHelperTest : public NssRegistrationTest {
protected:
    // Lists `library` in the database of `folder` by hand, as a user's own module: NSS's tools
    // would initialise it, and it crashes or hangs when initialised.
    void ListFaultyModule(const fs::path& folder, const std::string& library) {
        // Appended after certutil made pkcs11.txt, so NewDatabase has to come first. The name
        // "Faulty" differs from the registration's module name, so no name clash is involved.
        NewDatabase(folder);
        std::ofstream(folder / "pkcs11.txt", std::ios::app)
            << "\nlibrary=" << library << "\nname=Faulty\n\n";
    }

    // The limit goes to the helper in milliseconds, so 10 s becomes "10000"; HOME points the
    // helper at the test's home.
    RunResult RunHelper(std::chrono::milliseconds databaseLimit = std::chrono::seconds(20)) {
        return RunToExit({ZENTRIKA_REGISTRATION_HELPER, "--module", module_, "--program",
                          "zentrika-client", "--database-time-limit-ms",
                          std::to_string(databaseLimit.count())},
                         {{"HOME", home_.string()}}, kProgramTimeout);
    }

    // Splits on '\n'; a trailing newline does not produce an empty last element.
    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

TEST_F(RegistrationHelperTest, AModuleThatCrashesOrHangsCostsOnlyItsOwnDatabase) {
    const fs::path shared = home_ / ".pki" / "nssdb", crashing = firefox_ / "crash.default",
                   hanging = firefox_ / "hang.default", free = firefox_ / "free.default";
    // The crashing module goes into Chromium's database and into one profile, the hanging one into
    // a second profile, and `free` stays clean.
    ListFaultyModule(shared, ZENTRIKA_CRASHING_MODULE);
    ListFaultyModule(crashing, ZENTRIKA_CRASHING_MODULE);
    ListFaultyModule(hanging, ZENTRIKA_HANGING_MODULE);
    NewDatabase(free);
    WriteTestFile(firefox_ / "profiles.ini",
                  "[Profile0]\nIsRelative=1\nPath=crash.default\n[Profile1]\nIsRelative=1\n"
                  "Path=hang.default\n[Profile2]\nIsRelative=1\nPath=free.default\n");
    // Taken before the helper runs; a failed database must be left exactly as it was.
    const auto sharedBefore = Snapshot(shared), hangingBefore = Snapshot(hanging);

    // A 10 s limit per database keeps the hanging profile from costing the default 20 s.
    const RunResult run = RunHelper(std::chrono::seconds(10));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Chromium's database comes first, then the profiles in file order; the helper still exits 0
    // although three databases failed.
    EXPECT_EQ(Lines(run.out),
              (std::vector<std::string>{"failed " + shared.string(), "failed " + crashing.string(),
                                        "failed " + hanging.string(), "added " + free.string()}))
        << run.err;
    // Each failed database is told once, in the agent's words.
    for (const auto& folder : {shared, crashing, hanging}) {
        const std::string told = "zentrika-client: no se pudo añadir el módulo PKCS#11 a la base "
                                 "de datos NSS " + folder.string() + ": ";
        const auto at = run.err.find(told);
        ASSERT_NE(at, std::string::npos) << folder << run.err;
        // Searching again from just past the first match proves the message appears only once.
        EXPECT_EQ(run.err.find(told, at + 1), std::string::npos) << run.err;
    }
    // The hanging database is the one cut off by the 10 s limit.
    EXPECT_NE(run.err.find("did not open within 10 s"), std::string::npos) << run.err;
    EXPECT_EQ(Snapshot(shared), sharedBefore);
    EXPECT_EQ(Snapshot(hanging), hangingBefore);
    EXPECT_EQ(ListedLibraries(free), std::vector<std::string>{module_});

    // A database that lists the module already is not opened again, faulty modules or not.
    std::ofstream(crashing / "pkcs11.txt", std::ios::app) << "library=" << module_ << "\nname=Zentrika\n\n";
    // With an entry for module_ now in its pkcs11.txt, the crashing database is reported "listed"
    // rather than "failed", so it was not opened with its crashing module.
    const RunResult again = RunHelper(std::chrono::seconds(10));
    ASSERT_EQ(again.exitCode, 0) << again.err;
    EXPECT_NE(again.out.find("listed " + crashing.string() + "\n"), std::string::npos) << again.out;
    EXPECT_NE(again.out.find("listed " + free.string() + "\n"), std::string::npos) << again.out;
}

TEST_F(RegistrationHelperTest, RefusesFifosDevicesAndOversizedFilesOnTheWayToADatabase) {
    // One profile with its own database; each case plants a fault either in profiles.ini or in
    // that profile's files.
    const fs::path ini = firefox_ / "profiles.ini", profile = firefox_ / "p.default";
    const std::string iniText = "[Profile0]\nIsRelative=1\nPath=p.default\n";
    const struct Case {
        const char* name;
        std::function<void()> plant;
        std::string expectedProfileLine;  // empty: the profile is not listed at all
        std::string told;
    } cases[] = {
        {"profiles.ini is a FIFO", [&] { ::mkfifo(ini.c_str(), 0600); }, "",
         "zentrika-client: no se leyeron los perfiles de Firefox: " + ini.string() +
             " is not a regular file"},
        {"profiles.ini links to /dev/zero", [&] { fs::create_symlink("/dev/zero", ini); }, "",
         "is not a regular file"},
        {"profiles.ini is larger than the bound",
         [&] { WriteTestFile(ini, iniText + std::string(platform::kNssPathFileLimit, '#')); }, "",
         "is larger than"},
        {"the profile's .parentlock is a FIFO",
         [&] {
             // A valid profiles.ini, so the fault lies inside the profile and the profile gets its
             // own "failed" line.
             WriteTestFile(ini, iniText);
             ::mkfifo((profile / ".parentlock").c_str(), 0600);
         },
         "failed " + profile.string(), (profile / ".parentlock").string() + " is not a regular file"},
        {"the profile's pkcs11.txt is a FIFO",
         [&] {
             WriteTestFile(ini, iniText);
             // NewDatabase made a regular pkcs11.txt, which has to go before the FIFO can take its
             // name.
             fs::remove(profile / "pkcs11.txt");
             ::mkfifo((profile / "pkcs11.txt").c_str(), 0600);
         },
         "failed " + profile.string(), (profile / "pkcs11.txt").string() + " is not a regular file"},
        {"the profile's pkcs11.txt links to /dev/zero",
         [&] {
             WriteTestFile(ini, iniText);
             fs::remove(profile / "pkcs11.txt");
             fs::create_symlink("/dev/zero", profile / "pkcs11.txt");
         },
         "failed " + profile.string(), "is not a regular file"},
    };
    // Each case starts from a fresh Firefox folder and profile database and ends by removing
    // Chromium's, so every run reports "added" for Chromium's database.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(firefox_);
        fs::create_directories(firefox_);
        NewDatabase(profile);
        c.plant();
        const RunResult run = RunHelper();
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // Chromium's database is always added first; a refused profiles.ini only drops the profile
        // line.
        std::vector<std::string> expected = {"added " + (home_ / ".pki" / "nssdb").string()};
        if (!c.expectedProfileLine.empty()) expected.push_back(c.expectedProfileLine);
        EXPECT_EQ(Lines(run.out), expected) << run.err;
        // A substring match, since some cases give only the tail of the message.
        EXPECT_NE(run.err.find(c.told), std::string::npos) << run.err;
        fs::remove_all(home_ / ".pki");
    }
}

// The internal module's empty library= is skipped, a trailing CR and surrounding quotes are
// stripped, and only a library= key at the start of a line counts.
TEST(NssPathFilesTest, ReadsTheModuleLibrariesOfPkcs11Txt) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> expected;
    } cases[] = {
        {"the internal module and two others",
         "library=\nname=NSS Internal PKCS #11 Module\nparameters=configdir='sql:/x'\n\n"
         "library=/usr/lib/a.so\nname=A\n\nlibrary=/opt/b c.so\r\nname=B\n",
         {"/usr/lib/a.so", "/opt/b c.so"}},
        {"a quoted value", "library=\"/opt/with space.so\"\nname=Q\n", {"/opt/with space.so"}},
        {"not at the start of a line, or a comment",
         "name=x library=/not/this.so\n#library=/nor/this.so\n parameters=library=/no.so\n", {}},
        {"no end of line at the end", "library=/last.so", {"/last.so"}},
        {"empty", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(platform::Pkcs11TxtLibraries(c.text), c.expected);
    }
}

// The agent's side of the helper: its result lines, and one line on standard error when it
// crashes, fails or passes the time limit (then its whole process group is ended).
TEST(BrowserRegistrationTest, TellsAHelperThatDiesFailsOrPassesItsTimeLimitInOneLine) {
    const fs::path folder = MakeTempFolder("helper");
    // Written by the hanging case's background sleep, read after the loop.
    const fs::path stuck = folder / "stuck.pid";
    const struct {
        const char* name;
        std::string script;
        std::vector<std::string> lines;
        std::string told;  // empty: nothing
    } cases[] = {
        {"answers", "echo 'added /p/a'\necho 'listed /p/b'\n", {"added /p/a", "listed /p/b"}, ""},
        {"ends by a signal", "echo 'added /p/a'\nkill -KILL $$\n", {"added /p/a"},
         "prueba: el registro del módulo PKCS#11 en los navegadores terminó con la señal 9"},
        {"fails", "exit 3\n", {}, "prueba: el registro del módulo PKCS#11 en los navegadores "
                                  "terminó con el estado 3\n"},
        {"hangs, with a child of its own",
         "echo 'added /p/a'\nsleep 1000 &\necho $! > " + stuck.string() + "\nwait\n", {"added /p/a"},
         "prueba: el registro del módulo PKCS#11 en los navegadores no terminó en 2 s y se detuvo\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case overwrites the same script; owner_all makes it executable by its owner.
        const fs::path helper = WriteTestFile(folder / "helper.sh", "#!/bin/sh\n" + c.script);
        fs::permissions(helper, fs::perms::owner_all);
        std::promise<std::vector<std::string>> result;
        // Capture starts before the registration is built, so its one line about the helper is
        // caught.
        testing::internal::CaptureStderr();
        {
            // Options: the helper, a module path, the program name used in messages, and a 2 s
            // time limit. The block scope destroys the registration before the capture ends, so
            // anything written while it shuts down is captured too.
            platform::BrowserRegistration registration(
                {helper, "/no/module.so", "prueba", std::chrono::seconds(2)},
                [&](const std::vector<std::string>& lines) { result.set_value(lines); });
            auto lines = result.get_future();
            // A bound on the wait makes a callback that never comes fail the test instead of
            // hanging it.
            ASSERT_EQ(lines.wait_for(std::chrono::minutes(2)), std::future_status::ready);
            EXPECT_EQ(lines.get(), c.lines);
        }
        const std::string told = testing::internal::GetCapturedStderr();
        if (c.told.empty()) {
            EXPECT_EQ(told, "");
        } else {
            // rfind from 0 checks that the text starts with the expected line; without a trailing
            // newline in the expected text, as in the signal case, what follows is not checked.
            EXPECT_EQ(told.rfind(c.told, 0), 0u) << told;
        }
    }
    // The hanging helper's own child went with it.
    const pid_t child = std::stoi(ReadFile(stuck));
    // The background sleep was in the hanging helper's process group, so ending that group ends it
    // too.
    EXPECT_TRUE(WaitUntil([&] { return Gone(child); }, kProgramTimeout));
}

// A helper still running when the agent ends is ended, and not waited for.
TEST(BrowserRegistrationTest, EndingTheAgentEndsTheHelperWithoutWaitingForIt) {
    const fs::path folder = MakeTempFolder("helper");
    const fs::path started = folder / "started";
    const fs::path helper = WriteTestFile(
        folder / "helper.sh", "#!/bin/sh\necho $$ > " + started.string() + "\nexec sleep 1000\n");
    // The script writes its pid, then exec keeps that pid for sleep, so the file names the
    // sleeping process.
    fs::permissions(helper, fs::perms::owner_all);
    bool called = false;
    auto registration = std::make_unique<platform::BrowserRegistration>(
        platform::BrowserRegistrationOptions{helper, "/no/module.so", "prueba", std::chrono::hours(1)},
        [&](const std::vector<std::string>&) { called = true; });
    // A non-empty file shows the helper is running before the registration is ended.
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(started).empty(); }, kProgramTimeout));
    const pid_t pid = std::stoi(ReadFile(started));
    registration.reset();  // returns although the helper would sleep for an hour
    // The helper never printed a result, so the callback must not run.
    EXPECT_FALSE(called);
    EXPECT_TRUE(WaitUntil([&] { return Gone(pid); }, kProgramTimeout));
}

// The agent with a crashing module in Chromium's database and a hanging one in a Firefox
// profile: it serves a signature while the helper is stuck, and SIGTERM ends it (and the
// helper) at once.
TEST_F(RegistrationHelperTest, TheAgentServesAndEndsWhileTheHelperIsStuck) {
    const fs::path hanging = firefox_ / "hang.default";
    // A crashing module in Chromium's database and a hanging one in the only Firefox profile.
    ListFaultyModule(home_ / ".pki" / "nssdb", ZENTRIKA_CRASHING_MODULE);
    ListFaultyModule(hanging, ZENTRIKA_HANGING_MODULE);
    WriteTestFile(firefox_ / "profiles.ini", "[Profile0]\nIsRelative=1\nPath=hang.default\n");
    const fs::path stuck = home_ / "stuck.pid";
    pkcs11::Simulator simulator;
    pkcs11::AllowSlowAgent();
    auto agent = std::make_unique<pkcs11::DemoAgent>(
        simulator, pkcs11::kDemoUser, std::vector<std::string>{},
        std::vector<std::string>{"--register-in-browsers"},
        e2e::Environment{{"ZENTRIKA_TEST_PKCS11_MODULE", module_},
                         {"HOME", home_.string()},
                         {"ZENTRIKA_FAULTY_MODULE_PID_FILE", stuck.string()}});
    // The agent loaded certificates, so there is something to sign with while the helper is stuck.
    ASSERT_FALSE(agent->Loaded().empty());
    // The helper's process for the hanging profile is inside the module's C_Initialize.
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(stuck).empty(); }, kProgramTimeout));
    // The pid the hanging module wrote from inside its C_Initialize, in the helper's process.
    const pid_t stuckPid = std::stoi(ReadFile(stuck));

    const fs::path message = home_ / "message.txt", signature = home_ / "signature.bin";
    WriteTestFile(message, "signed while the registration hangs");
    // The thumbprint, lower-cased, is passed to pkcs11-tool as the key's id.
    std::string id = agent->Loaded().front().thumbprint;
    for (char& ch : id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    RunProgram({"/usr/bin/pkcs11-tool", "--module", module_, "--sign", "--mechanism",
                "SHA256-RSA-PKCS", "--id", id, "--input-file", message.string(), "--output-file",
                signature.string()});
    // A non-empty signature file shows the sign operation went through the module.
    EXPECT_GT(fs::file_size(signature), 0u);

    // The agent exits with status 0 on SIGTERM while the helper still hangs.
    EXPECT_EQ(agent->Stop(), 0) << agent->Stderr();
    // NSS-DONE would mean the agent waited for the helper to finish.
    EXPECT_EQ(agent->Stdout().find("NSS-DONE"), std::string::npos) << "the helper was not waited for";
    // Ending the agent also ends the helper process stuck in C_Initialize.
    EXPECT_TRUE(WaitUntil([&] { return Gone(stuckPid); }, kProgramTimeout))
        << "the stuck helper outlived the agent";
    // The crash was told in one line, the hang not at all (the agent ended it first).
    EXPECT_NE(agent->Stderr().find("no se pudo añadir el módulo PKCS#11 a la base de datos NSS " +
                                   (home_ / ".pki" / "nssdb").string()),
              std::string::npos)
        << agent->Stderr();
}

}  // namespace
}  // namespace zentrika::test::applications
