/*
 * Tests the encrypted file that holds a refresh token and a master password as one protected JSON
 * object. Operations go through fresh SecureCredentialStore instances, so each observation comes
 * from the file on disk. Helpers read and write that file raw and unprotect it with the store's
 * entropy to inspect the JSON. Save changes only the token and SaveMasterPassword only the
 * password, each keeping the other member. The clears blank their member and delete the file once
 * neither holds non-blank text, while unreadable or non-regular files read as nothing and are
 * replaced or deleted by writes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/storage/SecureCredentialStore.h"
#include "platform/Crypto.h"
#include "platform/DataProtection.h"
#include "platform/Error.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::agent {
namespace {

namespace fs = std::filesystem;

// What the store shows from outside: the file, and what each read answers.
struct Observed {
    bool fileExists = false;
    std::optional<std::string> refreshToken;       // set when TryLoad answers true
    std::optional<std::string> masterPassword;  // set when TryLoadMasterPassword answers true
};

// A value is recorded only when a load answers true, so a blank token or password shows as absent
// here. Separate instances work because they all report the same StoragePath.
Observed Observe() {
    Observed o;
    o.fileExists = fs::exists(SecureCredentialStore().StoragePath());
    SavedSession session;
    if (SecureCredentialStore().TryLoad(session)) o.refreshToken = session.RefreshToken.value();
    SecretString password;
    if (SecureCredentialStore().TryLoadMasterPassword(password)) {
        o.masterPassword = std::string(password.view());
    }
    return o;
}

SavedSession WithRefreshToken(std::optional<std::string> token) {
    SavedSession session;
    session.RefreshToken = std::move(token);
    return session;
}

Bytes ReadFile() {
    return platform::ReadWholeFile<Bytes>(SecureCredentialStore().StoragePath());
}

// Creates the folder first, since a test may have removed it, and writes with mode 0600, matching
// the permissions checked on the store's own file.
void WriteFile(ByteView bytes) {
    fs::create_directories(SecureCredentialStore().StoragePath().parent_path());
    platform::WriteFileAtomic(SecureCredentialStore().StoragePath(), bytes, 0600);
}

// The JSON inside the file, opened as the store opens it.
std::string StoredJson() {
    // Unprotects with the store's own entropy, so it opens only files the store itself could read.
    const SecureBytes plain = platform::UnprotectData(ReadFile(), SecureCredentialStore::Entropy());
    return std::string(plain.begin(), plain.end());
}

// Plants JSON that Save would never produce, such as odd name case or extra members, in a form the
// store can open.
void WriteProtectedJson(std::string_view json) {
    WriteFile(platform::ProtectData(AsBytes(json), SecureCredentialStore::Entropy()));
}

class SecureCredentialStoreTest : public ::testing::Test {
protected:
    // Every test starts with no credential file; the assertion stops the test if removal failed.
    void SetUp() override {
        fs::remove(SecureCredentialStore().StoragePath());
        ASSERT_FALSE(fs::exists(SecureCredentialStore().StoragePath()));
    }
};

// The entropy is 21 bytes; the "another entropy" case below uses a different value of the same
// length.
TEST_F(SecureCredentialStoreTest, TheFileLivesInTheUserDataFolder) {
    EXPECT_EQ(SecureCredentialStore().StoragePath(),
              test::TestRoot() / "local" / "Zentrika" / "credentials.bin");
    EXPECT_EQ(SecureCredentialStore::Entropy().size(), 21u);
}

// With the whole folder gone, both clears must succeed without recreating the folder or the file.
TEST_F(SecureCredentialStoreTest, NoFileReadsAsNothingAndClearsCreateNothing) {
    fs::remove_all(SecureCredentialStore().StoragePath().parent_path());
    SecureCredentialStore().Clear();
    SecureCredentialStore().ClearMasterPassword();
    const Observed o = Observe();
    EXPECT_FALSE(o.fileExists);
    EXPECT_FALSE(o.refreshToken);
    EXPECT_FALSE(o.masterPassword);
    EXPECT_FALSE(fs::exists(SecureCredentialStore().StoragePath().parent_path()));
}

// Each script applies the operations in a different order and checks the file and both loads after
// every step. The file exists while either member is non-blank and disappears on whichever clear
// blanks the last one.
TEST_F(SecureCredentialStoreTest, FollowsTheStateTransitions) {
    struct Step {
        std::string operation;
        bool fileExists;
        std::optional<std::string> refreshToken;
        std::optional<std::string> masterPassword;
    };
    const auto apply = [](const std::string& op) {
        if (op == "Save rt-1") SecureCredentialStore().Save(WithRefreshToken("rt-1"));
        if (op == "Save rt-2") SecureCredentialStore().Save(WithRefreshToken("rt-2"));
        if (op == "SaveMasterPassword")
            SecureCredentialStore().SaveMasterPassword(
                "contrase\xC3\xB1"
                "a");
        if (op == "Clear") SecureCredentialStore().Clear();
        if (op == "ClearMasterPassword") SecureCredentialStore().ClearMasterPassword();
    };
    const std::vector<std::vector<Step>> scripts = {
        {
            {"Save rt-1", true, "rt-1", std::nullopt},
            {"SaveMasterPassword", true, "rt-1", "contraseña"},
            {"Save rt-2", true, "rt-2", "contraseña"},
            {"Clear", true, std::nullopt, "contraseña"},
            {"ClearMasterPassword", false, std::nullopt, std::nullopt},
        },
        {
            {"SaveMasterPassword", true, std::nullopt, "contraseña"},
            {"Save rt-1", true, "rt-1", "contraseña"},
            {"ClearMasterPassword", true, "rt-1", std::nullopt},
            {"Clear", false, std::nullopt, std::nullopt},
        },
        {
            {"Save rt-1", true, "rt-1", std::nullopt},
            {"Clear", false, std::nullopt, std::nullopt},
            {"SaveMasterPassword", true, std::nullopt, "contraseña"},
            {"ClearMasterPassword", false, std::nullopt, std::nullopt},
        },
        {
            // Logout: Clear, then ClearMasterPassword, leaves no file.
            {"SaveMasterPassword", true, std::nullopt, "contraseña"},
            {"Save rt-1", true, "rt-1", "contraseña"},
            {"Clear", true, std::nullopt, "contraseña"},
            {"ClearMasterPassword", false, std::nullopt, std::nullopt},
        },
    };
    for (std::size_t s = 0; s < scripts.size(); ++s) {
        // The scripts share one path, so each starts from no file.
        fs::remove(SecureCredentialStore().StoragePath());
        for (const Step& step : scripts[s]) {
            apply(step.operation);
            const Observed o = Observe();
            const std::string label = "script " + std::to_string(s) + ", " + step.operation;
            EXPECT_EQ(o.fileExists, step.fileExists) << label;
            EXPECT_EQ(o.refreshToken, step.refreshToken) << label;
            EXPECT_EQ(o.masterPassword, step.masterPassword) << label;
        }
    }
}

// Clear writes an empty token rather than dropping the member, because the password still keeps
// the file.
TEST_F(SecureCredentialStoreTest, WritesCompactJsonWithBothMembers) {
    SecureCredentialStore().Save(WithRefreshToken("rt-1"));
    EXPECT_EQ(StoredJson(), R"({"RefreshToken":"rt-1","MasterPassword":""})");

    SecureCredentialStore().SaveMasterPassword("pw \"1\"");
    EXPECT_EQ(StoredJson(), R"({"RefreshToken":"rt-1","MasterPassword":"pw \"1\""})");

    SecureCredentialStore().Clear();
    EXPECT_EQ(StoredJson(), R"({"RefreshToken":"","MasterPassword":"pw \"1\""})");
}

// Save takes only the token from the session and keeps the password already stored.
TEST_F(SecureCredentialStoreTest, SaveIgnoresTheGivenMasterPassword) {
    SecureCredentialStore().SaveMasterPassword("kept");
    SavedSession session = WithRefreshToken("rt-1");
    session.MasterPassword = "ignored";
    SecureCredentialStore().Save(session);
    EXPECT_EQ(StoredJson(), R"({"RefreshToken":"rt-1","MasterPassword":"kept"})");
}

// A blank or absent token is written as given, as empty text or null, but TryLoad treats both as
// no session.
TEST_F(SecureCredentialStoreTest, SaveOfABlankOrAbsentTokenKeepsTheMasterPassword) {
    SecureCredentialStore().SaveMasterPassword("pw");
    SecureCredentialStore().Save(WithRefreshToken(""));
    EXPECT_EQ(StoredJson(), R"({"RefreshToken":"","MasterPassword":"pw"})");
    EXPECT_FALSE(Observe().refreshToken);

    SecureCredentialStore().Save(WithRefreshToken(std::nullopt));
    EXPECT_EQ(StoredJson(), R"({"RefreshToken":null,"MasterPassword":"pw"})");
    const Observed o = Observe();
    EXPECT_FALSE(o.refreshToken);
    EXPECT_EQ(o.masterPassword, "pw");

    // Nothing non-blank left after forgetting the password: the file goes.
    SecureCredentialStore().Save(WithRefreshToken("  "));
    SecureCredentialStore().ClearMasterPassword();
    EXPECT_FALSE(fs::exists(SecureCredentialStore().StoragePath()));
}

// TryLoad returns members exactly as stored: surrounding spaces stay on the token, names in other
// letter case are accepted, and extra members are ignored.
TEST_F(SecureCredentialStoreTest, TryLoadHandsOutTheStoredSessionAsItIs) {
    WriteProtectedJson(R"({"refreshtoken":" rt ","MASTERPASSWORD":"pw","Extra":[1,{"a":null}]})");
    SavedSession session;
    ASSERT_TRUE(SecureCredentialStore().TryLoad(session));
    EXPECT_EQ(session.RefreshToken, " rt ");
    EXPECT_EQ(session.MasterPassword, "pw");
}

// The password comes back byte for byte, trailing space included. Saving it alone leaves no token
// to load.
TEST_F(SecureCredentialStoreTest, TryLoadMasterPasswordGivesTheTextAsSaved) {
    SecureCredentialStore().SaveMasterPassword(
        "\xC3\xB1"
        "a\xF0\x9F\x98\x80 ");
    SecretString password;
    ASSERT_TRUE(SecureCredentialStore().TryLoadMasterPassword(password));
    EXPECT_EQ(password, "\xC3\xB1"
                        "a\xF0\x9F\x98\x80 ");
    EXPECT_FALSE(Observe().refreshToken);
}

// A false answer resets the outputs instead of leaving the caller's stale values: both session
// members become empty text and the password is emptied.
TEST_F(SecureCredentialStoreTest, FalseAnswersLeaveTheOutputsEmpty) {
    SecureCredentialStore().SaveMasterPassword("pw");
    SavedSession session = WithRefreshToken("stale");
    EXPECT_FALSE(SecureCredentialStore().TryLoad(session));
    EXPECT_EQ(session.RefreshToken, "");
    EXPECT_EQ(session.MasterPassword, "");

    SecureCredentialStore().ClearMasterPassword();
    SecretString password = "xy";
    EXPECT_FALSE(SecureCredentialStore().TryLoadMasterPassword(password));
    EXPECT_TRUE(password.empty());
}

// Blank includes non-ASCII white space. Each attempt throws an Argument error naming
// masterPassword, and the file bytes stay identical afterwards.
TEST_F(SecureCredentialStoreTest, BlankMasterPasswordIsAnArgumentErrorAndWritesNothing) {
    SecureCredentialStore().Save(WithRefreshToken("rt-1"));
    const Bytes before = ReadFile();
    for (const std::string blank : {"", "   ", "\t\r\n", "\xC2\xA0\xE3\x80\x80"}) {
        try {
            SecureCredentialStore().SaveMasterPassword(blank);
            ADD_FAILURE() << "accepted a blank password";
        } catch (const Error& e) {
            EXPECT_EQ(e.kind(), ErrorKind::Argument);
            EXPECT_EQ(e.message(), "La contraseña maestra es obligatoria.");
            EXPECT_EQ(e.argumentName(), "masterPassword");
        }
    }
    EXPECT_EQ(ReadFile(), before);
}

// Files the store cannot read: every read answers nothing, a clear deletes the file and a
// save replaces it with a file that holds only the new member.
struct UnreadableCase {
    std::string name;
    // A factory rather than stored bytes, so the random case draws fresh bytes each time a file is
    // written.
    std::function<Bytes()> content;
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const UnreadableCase& c, std::ostream* os) {
    *os << c.name;
}

class UnreadableFileTest : public SecureCredentialStoreTest,
                           public ::testing::WithParamInterface<UnreadableCase> {};

// The function-local static is built once and outlives ValuesIn. The cases cover unprotected
// bytes, data protected with other or no entropy, a damaged blob, and correctly protected content
// that is invalid JSON, has a wrong kind or is null.
const std::vector<UnreadableCase>& UnreadableCases() {
    static const std::vector<UnreadableCase> cases = {
        {"random bytes", [] { return ToBytes(crypto::RandomBytes(200)); }},
        {"empty file", [] { return Bytes(); }},
        {"plain JSON",
         [] { return ToBytes(AsBytes(R"({"RefreshToken":"rt","MasterPassword":"pw"})")); }},
        {"another entropy",
         [] {
             return platform::ProtectData(AsBytes(R"({"RefreshToken":"rt","MasterPassword":"pw"})"),
                                          AsBytes("Another21ByteEntropy!"));
         }},
        {"no entropy",
         [] {
             return platform::ProtectData(
                 AsBytes(R"({"RefreshToken":"rt","MasterPassword":"pw"})"));
         }},
        {"truncated blob",
         [] {
             Bytes blob = platform::ProtectData(AsBytes(R"({"RefreshToken":"rt"})"),
                                                SecureCredentialStore::Entropy());
             // Cutting five bytes off a valid blob damages it while keeping the right entropy.
             blob.resize(blob.size() - 5);
             return blob;
         }},
        {"protected invalid JSON",
         [] {
             return platform::ProtectData(AsBytes(R"({"RefreshToken":"rt",})"),
                                          SecureCredentialStore::Entropy());
         }},
        {"protected JSON of the wrong kind",
         [] {
             return platform::ProtectData(AsBytes(R"({"RefreshToken":42,"MasterPassword":"pw"})"),
                                          SecureCredentialStore::Entropy());
         }},
        {"protected JSON null",
         [] { return platform::ProtectData(AsBytes("null"), SecureCredentialStore::Entropy()); }},
    };
    return cases;
}

// Reading an unreadable file answers nothing and must neither delete nor rewrite it.
TEST_P(UnreadableFileTest, ReadsAsNothingAndIsLeftAlone) {
    const Bytes content = GetParam().content();
    WriteFile(content);
    const Observed o = Observe();
    EXPECT_FALSE(o.refreshToken);
    EXPECT_FALSE(o.masterPassword);
    EXPECT_EQ(ReadFile(), content);
}

TEST_P(UnreadableFileTest, ClearAndClearMasterPasswordDeleteIt) {
    // Each clear gets a freshly written copy, since the first one deletes the file.
    for (const auto clear :
         {&SecureCredentialStore::Clear, &SecureCredentialStore::ClearMasterPassword}) {
        WriteFile(GetParam().content());
        SecureCredentialStore store;
        (store.*clear)();
        EXPECT_FALSE(fs::exists(SecureCredentialStore().StoragePath()));
    }
}

// A save over an unreadable file keeps nothing of the old content: the member not being saved
// comes out empty.
TEST_P(UnreadableFileTest, SavesReplaceItWithOnlyTheNewMember) {
    WriteFile(GetParam().content());
    SecureCredentialStore().Save(WithRefreshToken("rt-new"));
    EXPECT_EQ(StoredJson(), R"({"RefreshToken":"rt-new","MasterPassword":""})");

    WriteFile(GetParam().content());
    SecureCredentialStore().SaveMasterPassword("pw-new");
    EXPECT_EQ(StoredJson(), R"({"RefreshToken":"","MasterPassword":"pw-new"})");
}

INSTANTIATE_TEST_SUITE_P(Files, UnreadableFileTest, ::testing::ValuesIn(UnreadableCases()),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

TEST_F(SecureCredentialStoreTest, TheFileNeverHoldsTheSecretsInClear) {
    const std::string token = "refresh-token-8c1f2e";
    const std::string password = "master-password-77aa";
    SecureCredentialStore().Save(WithRefreshToken(token));
    SecureCredentialStore().SaveMasterPassword(password);

    const Bytes file = ReadFile();
    const std::string raw(file.begin(), file.end());
    // The member name must be absent too, which shows the JSON itself is not stored in clear.
    for (const std::string& secret : {token, password, std::string("RefreshToken")}) {
        EXPECT_EQ(raw.find(secret), std::string::npos) << secret;
    }
    EXPECT_EQ(fs::status(SecureCredentialStore().StoragePath()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // No temporary file is left beside it.
    std::size_t entries = 0;
    // After the saves, the folder must hold the credential file once and no entry whose name
    // contains ".tmp".
    for (const auto& entry :
         fs::directory_iterator(SecureCredentialStore().StoragePath().parent_path())) {
        entries += entry.path().filename() == "credentials.bin" ? 1 : 0;
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos);
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(SecureCredentialStoreTest, AFolderInTheWayMakesWritesFail) {
    // The data folder's place is taken by a file: the write reports it to the caller.
    const fs::path folder = SecureCredentialStore().StoragePath().parent_path();
    fs::remove_all(folder);
    std::ofstream(folder).put('x');
    // Both save paths must report the blocked folder by throwing, and nothing can be loaded
    // afterwards.
    EXPECT_THROW(SecureCredentialStore().Save(WithRefreshToken("rt")), Error);
    EXPECT_THROW(SecureCredentialStore().SaveMasterPassword("pw"), Error);
    const Observed o = Observe();
    EXPECT_FALSE(o.refreshToken);
    // Removes the blocking file so later tests can recreate the folder.
    fs::remove(folder);
}

// Two threads each update one member 30 times. If a save read the file, changed its member and
// wrote it back while the other thread did the same, one thread's newer value could be overwritten
// with an older one. Each thread checks its own member right after saving, and the final file must
// hold both last values.
TEST_F(SecureCredentialStoreTest, ConcurrentReadModifyWritesLoseNothing) {
    constexpr int kRounds = 30;
    // One list per thread, so neither thread writes the other's vector.
    std::vector<std::string> failures[2];
    std::thread tokens([&] {
        for (int i = 0; i < kRounds; ++i) {
            const std::string value = "rt-" + std::to_string(i);
            SecureCredentialStore().Save(WithRefreshToken(value));
            SavedSession session;
            // Only this thread writes the token, so it must read back its own last value.
            if (!SecureCredentialStore().TryLoad(session) || session.RefreshToken != value) {
                failures[0].push_back(value);
            }
        }
    });
    std::thread passwords([&] {
        for (int i = 0; i < kRounds; ++i) {
            const std::string value = "pw-" + std::to_string(i);
            SecureCredentialStore().SaveMasterPassword(value);
            SecretString password;
            if (!SecureCredentialStore().TryLoadMasterPassword(password) || password != value) {
                failures[1].push_back(value);
            }
        }
    });
    tokens.join();
    passwords.join();
    EXPECT_TRUE(failures[0].empty()) << "lost tokens: " << failures[0].size();
    EXPECT_TRUE(failures[1].empty()) << "lost passwords: " << failures[1].size();
    const Observed o = Observe();
    EXPECT_EQ(o.refreshToken, "rt-" + std::to_string(kRounds - 1));
    EXPECT_EQ(o.masterPassword, "pw-" + std::to_string(kRounds - 1));
}

// The valid file is moved aside as real.bin so a link can point at readable content. With a FIFO
// both loads must answer false at once, and a link must not be followed. SaveMasterPassword then
// puts a regular file in place.
TEST_F(SecureCredentialStoreTest, AFifoOrALinkInPlaceOfTheFileRemembersNothingAtOnce) {
    SecureCredentialStore store;
    const auto path = store.StoragePath();
    const auto real = path.parent_path() / "real.bin";
    store.SaveMasterPassword("Maestra-1");
    fs::rename(path, real);
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "symbolic link");
        if (fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            fs::create_symlink(real, path);
        }
        SavedSession session;
        EXPECT_FALSE(store.TryLoad(session));
        SecretString password;
        EXPECT_FALSE(store.TryLoadMasterPassword(password));
        // A save replaces whatever is there with a file of its own.
        store.SaveMasterPassword("Maestra-2");
        // symlink_status examines the path itself, so a link left in place would not count as a
        // regular file.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
        EXPECT_TRUE(store.TryLoadMasterPassword(password));
        // Removes the new file so the next iteration can create its link at the same path.
        fs::remove(path);
    }
}

}  // namespace
}  // namespace zentrika::agent
