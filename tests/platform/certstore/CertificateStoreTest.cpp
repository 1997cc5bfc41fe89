/*
 * Tests the per-user certificate store, which keeps one file per certificate, named by its SHA-1
 * thumbprint, in a folder under the user data folder. It covers what is written and read back, how
 * key bindings are inherited and validated, and how damaged entries are skipped. It also checks
 * that entries and folders other users could write, or own, are skipped and reported. Reads go
 * through fresh Store() handles as another process would open them. ReportedEntries installs a
 * collecting reporter for its lifetime and then restores the previous one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <atomic>
#include <functional>
#include <optional>
#include <mutex>
#include <fstream>
#include <thread>

#include "platform/Error.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"
#include "platform/certstore/CertificateStore.h"
#include "platform/certstore/StoreEntryFormat.h"
#include "tests/support/StoreTestSupport.h"

namespace zentrika::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both numeric fields are zero and the key spec is fixed, so tests vary only the container and
// provider names.
platform::KeyProviderInfo Binding(std::string container, std::string provider) {
    return {std::move(container), std::move(provider), 0, 0, platform::kKeySpecSignature};
}

// Binary mode writes the text's bytes unchanged.
void WriteText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

using CertificateStoreTest = UserStoreTest;

TEST_F(CertificateStoreTest, KeepsEachCertificateWithItsBindingUnderItsThumbprint) {
    auto uno = LoadCertificate(kCertUnoPem);
    uno.SetKeyProviderInfo(Binding("cert-1", "Zentrika Key Storage Provider"));
    const auto dos = LoadCertificate(kCertDosPem);
    {
        auto store = Store();
        store.AddReplaceExistingInheritProperties(uno);
        store.AddReplaceExistingInheritProperties(dos);
    }

    EXPECT_EQ(StoreFolder(), platform::UserDataFolder() / "zentrika-certstore" / "My");
    EXPECT_TRUE(std::filesystem::is_regular_file(StoreFolder() / kThumbprintUno));
    // Only owner bits: the store folder is 0700.
    EXPECT_EQ(std::filesystem::status(StoreFolder()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);

    // A fresh handle (as another process would open) reads both back, in thumbprint order.
    const auto all = Store().Enumerate();
    ASSERT_EQ(all.size(), 2u);
    // Thumbprint order puts Dos before Uno.
    EXPECT_EQ(all[0].Thumbprint(), kThumbprintDos);
    EXPECT_FALSE(all[0].GetKeyProviderInfo().has_value());
    EXPECT_EQ(all[1].Thumbprint(), kThumbprintUno);
    EXPECT_EQ(all[1].Der(), uno.Der());
    EXPECT_EQ(all[1].GetKeyProviderInfo(), uno.GetKeyProviderInfo());

    const auto found = Store().FindBySha1(crypto::FromHex(kThumbprintUno));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->GetKeyProviderInfo()->containerName, "cert-1");
    EXPECT_FALSE(Store().FindBySha1(crypto::FromHex(kThumbprintTres)).has_value());
    // A three-byte value cannot be a SHA-1 hash; it finds nothing rather than throwing.
    EXPECT_FALSE(Store().FindBySha1(Bytes{1, 2, 3}).has_value());
}

TEST_F(CertificateStoreTest, ReadingMakesNothingAndTheFirstWriteMakesThePrivateFolders) {
    // What every program that loads the provider or the module does, with no agent ever run.
    const auto uno = LoadCertificate(kCertUnoPem);
    EXPECT_THAT(Store().Enumerate(), IsEmpty());
    EXPECT_FALSE(Store().FindBySha1(uno.Sha1Hash()).has_value());
    EXPECT_FALSE(Store().Delete(uno));
    // No read call may create the store's folders.
    EXPECT_FALSE(std::filesystem::exists(platform::UserDataFolder() / "zentrika-certstore"));

    Store().AddReplaceExistingInheritProperties(uno);
    // Both the store root and the My folder are created owner-only.
    for (const auto& folder : {StoreFolder().parent_path(), StoreFolder()})
        EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_all)
            << folder;
    EXPECT_EQ(Store().Enumerate().size(), 1u);
}

TEST_F(CertificateStoreTest, ReplacingAnEntryInheritsTheBindingTheNewContextLacks) {
    auto bound = LoadCertificate(kCertUnoPem);
    bound.SetKeyProviderInfo(Binding("first", "Provider A"));
    Store().AddReplaceExistingInheritProperties(bound);

    // The new context has no binding, so the stored one is kept.
    Store().AddReplaceExistingInheritProperties(LoadCertificate(kCertUnoPem));
    EXPECT_EQ(Store().FindBySha1(bound.Sha1Hash())->GetKeyProviderInfo(),
              Binding("first", "Provider A"));

    auto rebound = LoadCertificate(kCertUnoPem);
    rebound.SetKeyProviderInfo(Binding("second", "Provider B"));
    // A context with its own binding replaces the old binding.
    Store().AddReplaceExistingInheritProperties(rebound);
    EXPECT_EQ(Store().FindBySha1(bound.Sha1Hash())->GetKeyProviderInfo(),
              Binding("second", "Provider B"));
    EXPECT_THAT(StoredThumbprints(), ElementsAre(kThumbprintUno));
}

TEST_F(CertificateStoreTest, DeleteRemovesOnlyThatEntryAndReportsWhetherItWasThere) {
    const auto uno = LoadCertificate(kCertUnoPem);
    Store().AddReplaceExistingInheritProperties(uno);
    Store().AddReplaceExistingInheritProperties(LoadCertificate(kCertTresPem));

    EXPECT_TRUE(Store().Delete(uno));
    // The second delete finds no file and returns false.
    EXPECT_FALSE(Store().Delete(uno));
    EXPECT_THAT(StoredThumbprints(), ElementsAre(kThumbprintTres));
}

TEST_F(CertificateStoreTest, NamesWithAnyTextRoundTripAndTouchNothingOutsideTheStore) {
    // Dots, slashes, quotes, a backslash, a newline and non-ASCII text; none of them may turn into
    // a path.
    const std::string container = "../../ñandú \"\\\n/etc/passwd 🔑";
    auto uno = LoadCertificate(kCertUnoPem);
    uno.SetKeyProviderInfo(Binding(container, "../Proveedor/\x7f"));
    Store().AddReplaceExistingInheritProperties(uno);

    const auto read = Store().FindBySha1(uno.Sha1Hash());
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->GetKeyProviderInfo()->containerName, container);
    std::vector<std::string> names;
    // Only the two folders, the lock file and the one entry may exist anywhere under the user
    // folder.
    for (const auto& item : std::filesystem::recursive_directory_iterator(UserFolder())) {
        names.push_back(std::filesystem::relative(item.path(), UserFolder()).string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_THAT(names, ElementsAre("zentrika-certstore", "zentrika-certstore/My",
                                   "zentrika-certstore/My/.lock",
                                   std::string("zentrika-certstore/My/") + kThumbprintUno));
}

TEST_F(CertificateStoreTest, BindingNamesThatAreNotTextAreRefusedAndTheOldBindingStays) {
    auto uno = LoadCertificate(kCertUnoPem);
    uno.SetKeyProviderInfo(Binding("kept", "Provider"));
    // An embedded NUL, invalid bytes, an overlong slash and an encoded surrogate are all refused
    // as text.
    for (const std::string& bad : {std::string("a\0b", 3), std::string("\xff\xfe"),
                                   std::string("\xc0\xaf"), std::string("\xed\xa0\x80")}) {
        SCOPED_TRACE(::testing::PrintToString(bad));
        try {
            uno.SetKeyProviderInfo(Binding(bad, "Provider"));
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            // Refusal is a platform error with EINVAL, and the certificate keeps its previous
            // binding.
            EXPECT_EQ(error.kind(), ErrorKind::Platform);
            EXPECT_EQ(error.platformCode(), EINVAL);
        }
        EXPECT_EQ(uno.GetKeyProviderInfo()->containerName, "kept");
    }
}

// Parsed entries are remembered by their content, so every change of the file shows at the
// next look-up: rewritten in place with the same size (same file, possibly the same time
// stamps), removed, written back.
TEST_F(CertificateStoreTest, EveryChangeOfAnEntryShowsAtTheNextLookUp) {
    auto uno = LoadCertificate(kCertUnoPem);
    uno.SetKeyProviderInfo(Binding("cert-a", "Provider"));
    Store().AddReplaceExistingInheritProperties(uno);
    const auto path = StoreFolder() / kThumbprintUno;
    const Bytes original = platform::ReadWholeFile(path);
    std::string text(original.begin(), original.end());
    // The replacement has the same length, so the file size stays equal and only the content
    // differs.
    text.replace(text.find("cert-a"), 6, "cert-b");

    struct Step {
        const char* name;
        std::function<void()> change;
        std::optional<std::string> container;  // none: not found
    };
    const Step steps[] = {
        {"as added", [] {}, "cert-a"},
        {"rewritten in place", [&] { std::ofstream(path, std::ios::binary | std::ios::in) << text; },
         "cert-b"},
        {"removed", [&] { std::filesystem::remove(path); }, std::nullopt},
        {"added again", [&] { Store().AddReplaceExistingInheritProperties(uno); }, "cert-a"},
        {"damaged in place", [&] { std::ofstream(path, std::ios::binary | std::ios::in) << "X"; },
         std::nullopt},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // Two look-ups per step, so that a remembered parse is checked as well as the first one.
        for (int lookUp = 0; lookUp < 2; ++lookUp) {
            const auto found = Store().FindBySha1(uno.Sha1Hash());
            ASSERT_EQ(found.has_value(), step.container.has_value());
            if (found) {
                EXPECT_EQ(found->GetKeyProviderInfo()->containerName, step.container);
            }
        }
    }
}

TEST_F(CertificateStoreTest, DamagedEntriesAreSkippedWithoutStoppingTheListing) {
    auto uno = LoadCertificate(kCertUnoPem);
    uno.SetKeyProviderInfo(Binding("uno", "Provider"));
    Store().AddReplaceExistingInheritProperties(uno);
    Store().AddReplaceExistingInheritProperties(LoadCertificate(kCertTresPem));
    const auto folder = StoreFolder();
    const std::string validDos = [] {
        const auto bytes = platform::SerializeStoreEntry(LoadCertificate(kCertDosPem));
        return std::string(bytes.begin(), bytes.end());
    }();
    const std::string validUnoText = [&] {
        const auto bytes = platform::ReadWholeFile(folder / kThumbprintUno);
        return std::string(bytes.begin(), bytes.end());
    }();
    // A valid Dos entry outside the store, for the symlink below to point at.
    const auto outside = UserFolder() / "outside";
    WriteText(outside, validDos);

    // Entry names that sort before, between and after the good ones.
    struct Damage {
        std::string name;
        std::string content;
    };
    // Every name is forty hex digits, shaped like a thumbprint, so only the content disqualifies
    // it.
    const std::vector<Damage> damages = {
        {"0000000000000000000000000000000000000001", "not json at all"},
        {"0000000000000000000000000000000000000002", ""},
        {"0000000000000000000000000000000000000003", R"({"Format":"zentrika-certstore-entry"})"},
        {"0000000000000000000000000000000000000004",
         R"({"Format":"zentrika-certstore-entry","Version":1,"Certificate":"@@@@"})"},
        {"0000000000000000000000000000000000000005",
         R"({"Format":"zentrika-certstore-entry","Version":1,"Certificate":"AAAA"})"},
        {"0000000000000000000000000000000000000006",
         R"({"Format":"zentrika-certstore-entry","Version":2,"Certificate":"AAAA"})"},
        // Dos's valid content under a name that is not its thumbprint.
        {"0000000000000000000000000000000000000007", validDos},
        // Uno's entry with a provider name that is a number.
        {"7000000000000000000000000000000000000000",
         [&] {
             auto text = validUnoText;
             // "\"Provider\"" is 10 characters with its quotes; 42 puts a number where a string
             // belongs.
             text.replace(text.find("\"Provider\""), 10, "42");
             return text;
         }()},
        {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "{\"Format\": [1, 2"},
    };
    for (const auto& damage : damages) WriteText(folder / damage.name, damage.content);
    // A folder with a thumbprint-shaped name.
    std::filesystem::create_directory(folder / "1111111111111111111111111111111111111111");
    // A link to a well-formed entry outside the store is not followed.
    std::filesystem::create_symlink(outside, folder / kThumbprintDos);
    // Names that are not entries at all.
    WriteText(folder / "readme.txt", validDos);
    // A lower-case hex name is not read as an entry, even with valid content.
    WriteText(folder / "14ecaa22adee491de962e426c4350a1f150a90da", validDos);

    // Only the two intact entries are listed.
    EXPECT_THAT(StoredThumbprints(), ElementsAre(kThumbprintTres, kThumbprintUno));
    EXPECT_FALSE(Store().FindBySha1(crypto::FromHex(kThumbprintDos)).has_value());
    EXPECT_EQ(Store().FindBySha1(uno.Sha1Hash())->GetKeyProviderInfo()->containerName, "uno");
}

// Collects what the store reports while a test runs.
class ReportedEntries {
public:
    // SetReporter returns the reporter it replaces, which the destructor puts back.
    ReportedEntries() {
        previous_ = platform::CertificateStore::SetReporter(
            [this](const platform::CertificateStore::Untrusted& u) {
                // The lock guards reported_ in case the store reports from another thread.
                std::lock_guard lock(mutex_);
                reported_.push_back(u.path.filename().string() + ": " + u.reason);
            });
    }
    ~ReportedEntries() { platform::CertificateStore::SetReporter(std::move(previous_)); }
    // Returns a copy taken under the lock.
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return reported_;
    }

private:
    platform::CertificateStore::Reporter previous_;
    std::mutex mutex_;
    std::vector<std::string> reported_;
};

TEST_F(CertificateStoreTest, EntriesOthersCouldHaveWrittenAreSkippedAndReported) {
    auto uno = LoadCertificate(kCertUnoPem);
    uno.SetKeyProviderInfo(Binding("uno", "Zentrika Key Storage Provider"));
    auto dos = LoadCertificate(kCertDosPem);
    dos.SetKeyProviderInfo(Binding("dos", "Zentrika Key Storage Provider"));
    const auto tres = LoadCertificate(kCertTresPem);
    // Only root can chown, so the other-owner case needs it.
    const bool root = ::geteuid() == 0;
    const struct {
        const char* what;
        mode_t mode;
        bool otherOwner;
        const char* reason;
    } cases[] = {
        {"writable by its group", 0620, false, "writable by group or others"},
        {"writable by everybody", 0602, false, "writable by group or others"},
        {"owned by another user", 0600, true, "owned by another user (uid 65534)"},
    };
    for (const auto& c : cases) {
        if (c.otherOwner && !root) continue;  // only root can give a file away
        SCOPED_TRACE(c.what);
        ReportedEntries reported;
        Store().AddReplaceExistingInheritProperties(uno);
        Store().AddReplaceExistingInheritProperties(dos);
        const auto planted = StoreFolder() / kThumbprintDos;
        // The modes 0620 and 0602 add a group or an other write bit to the entry.
        ASSERT_EQ(::chmod(planted.c_str(), c.mode), 0);
        if (c.otherOwner) {
            // The uid given here is the one the expected reason names.
            ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        }

        EXPECT_THAT(StoredThumbprints(), ElementsAre(kThumbprintUno));
        EXPECT_FALSE(Store().FindBySha1(dos.Sha1Hash()).has_value());
        // Exactly one report, for the planted entry alone.
        EXPECT_THAT(reported.Lines(),
                    ElementsAre(std::string(kThumbprintDos) + ": " + c.reason));
        // Adding the certificate again replaces the planted entry with the user's own.
        Store().AddReplaceExistingInheritProperties(tres);
        Store().AddReplaceExistingInheritProperties(dos);
        EXPECT_THAT(StoredThumbprints(),
                    ElementsAre(kThumbprintDos, kThumbprintTres, kThumbprintUno));
        EXPECT_EQ(Store().FindBySha1(dos.Sha1Hash())->GetKeyProviderInfo()->containerName, "dos");
        // The next case starts from an empty store.
        std::filesystem::remove_all(StoreFolder());
    }
}

TEST_F(CertificateStoreTest, AStoreFolderOthersCouldWriteIsNotUsedAtAll) {
    auto uno = LoadCertificate(kCertUnoPem);
    uno.SetKeyProviderInfo(Binding("uno", "Zentrika Key Storage Provider"));
    const bool root = ::geteuid() == 0;
    const struct {
        const char* what;
        mode_t mode;
        bool otherOwner;
    } cases[] = {
        {"writable by its group", 0770, false},
        {"writable by everybody", 0703, false},
        {"owned by another user", 0700, true},
    };
    for (const auto& c : cases) {
        if (c.otherOwner && !root) continue;
        SCOPED_TRACE(c.what);
        ReportedEntries reported;
        Store().AddReplaceExistingInheritProperties(uno);
        // The modes 0770 and 0703 make the whole folder writable by the group or by others.
        ASSERT_EQ(::chmod(StoreFolder().c_str(), c.mode), 0);
        if (c.otherOwner) {
            ASSERT_EQ(::chown(StoreFolder().c_str(), 65534, 65534), 0);
        }

        // Even Uno's owner-only entry is ignored once its folder is suspect.
        EXPECT_THAT(StoredThumbprints(), IsEmpty());
        EXPECT_FALSE(Store().FindBySha1(uno.Sha1Hash()).has_value());
        // Writes into such a folder throw as well.
        EXPECT_THROW(Store().AddReplaceExistingInheritProperties(LoadCertificate(kCertDosPem)),
                     Error);
        // The folder produces one report, not one per entry.
        ASSERT_EQ(reported.Lines().size(), 1u);
        EXPECT_NE(reported.Lines()[0].find("none of its entries is used"), std::string::npos);
        std::filesystem::remove_all(StoreFolder());
    }
}

TEST_F(CertificateStoreTest, ReadersNeverSeeAHalfWrittenEntry) {
    auto uno = LoadCertificate(kCertUnoPem);
    uno.SetKeyProviderInfo(Binding("key-start", "Provider"));
    Store().AddReplaceExistingInheritProperties(uno);
    std::atomic<bool> done{false};
    std::atomic<int> misses{0};
    // Each pass opens a new handle and counts any look-up that lacks the entry or its binding.
    std::thread reader([&] {
        while (!done.load()) {
            const auto found =
                platform::CertificateStore::OpenCurrentUser("My").FindBySha1(uno.Sha1Hash());
            if (!found || !found->GetKeyProviderInfo()) ++misses;
        }
    });
    // A hundred rewrites run while the reader looks; seeing a partial file would count as a miss.
    for (int i = 0; i < 100; ++i) {
        uno.SetKeyProviderInfo(Binding("key-" + std::to_string(i), "Provider"));
        Store().AddReplaceExistingInheritProperties(uno);
    }
    done = true;
    reader.join();
    EXPECT_EQ(misses.load(), 0);
    // The last binding written is key-99.
    EXPECT_EQ(Store().FindBySha1(uno.Sha1Hash())->GetKeyProviderInfo()->containerName, "key-99");
}

TEST_F(CertificateStoreTest, StoreNamesOtherThanLettersAndDigitsAreRefused) {
    // Empty, parent-folder, slashed, spaced and absolute names.
    for (const char* name : {"", "..", "My/..", "../My", "My Store", "/tmp"}) {
        SCOPED_TRACE(name);
        try {
            platform::CertificateStore::OpenCurrentUser(name);
            ADD_FAILURE() << "opened";
        } catch (const Error& error) {
            EXPECT_EQ(error.kind(), ErrorKind::Argument);
            EXPECT_EQ(error.argumentName(), "storeName");
        }
    }
    // Refusal happens before any folder is created.
    EXPECT_FALSE(std::filesystem::exists(UserFolder() / "zentrika-certstore"));
}

}  // namespace
}  // namespace zentrika::test
