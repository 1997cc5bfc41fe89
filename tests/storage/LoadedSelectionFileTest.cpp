/*
 * Checks the file that remembers a list of certificate selections. Write stores the list in order
 * with owner-only permissions, Read returns it, and an empty write or Clear removes the file. A
 * file that cannot be read as a well-formed list, or a link in its place, reads as an empty set
 * instead of failing.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent/storage/LoadedSelectionFile.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::agent {
namespace {

namespace fs = std::filesystem;

TEST(LoadedSelectionFileTest, WritesReadsAndForgetsTheSetInOrder) {
    const fs::path path = test::MakeTempFolder("loaded") / "Zentrika" / "loaded.json";
    const LoadedSelectionFile file(path);
    EXPECT_TRUE(file.Read().empty()) << "no file yet";

    // The last entry has a quote and a newline in its Id and an empty CompanyId, which is
    // accepted; a missing CompanyId is not.
    const std::vector<RememberedCertificate> set{
        {"cert-2", "company-b"}, {"cert-1", "company-a"}, {"c\"3\n", ""}};
    file.Write(set);
    EXPECT_EQ(file.Read(), set);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the user's own file";

    file.Write({set[1]});
    EXPECT_EQ(file.Read(), std::vector<RememberedCertificate>{set[1]});

    file.Write({});
    EXPECT_FALSE(fs::exists(path)) << "an empty set leaves no file";
    file.Write(set);
    file.Clear();
    EXPECT_FALSE(fs::exists(path));
    file.Clear();  // nothing to forget: no error
}

TEST(LoadedSelectionFileTest, AnUnusableFileIsAnEmptySet) {
    const struct {
        const char* name;
        const char* content;
    } cases[] = {
        {"not JSON", "{ not json"},
        {"not an object", "[]"},
        {"no list", R"({"Other": []})"},
        {"list not an array", R"({"Certificates": {}})"},
        {"entry not an object", R"({"Certificates": ["cert-1"]})"},
        {"Id missing", R"({"Certificates": [{"CompanyId": "a"}]})"},
        {"Id not text", R"({"Certificates": [{"Id": 1, "CompanyId": "a"}]})"},
        {"blank Id", R"({"Certificates": [{"Id": " ", "CompanyId": "a"}]})"},
        {"CompanyId missing", R"({"Certificates": [{"Id": "cert-1"}]})"},
        {"one bad entry among good ones",
         R"({"Certificates": [{"Id": "cert-1", "CompanyId": "a"}, {"Id": null, "CompanyId": "a"}]})"},
    };
    const fs::path folder = test::MakeTempFolder("loaded");
    // Each case overwrites the same path. A single bad entry empties the whole result rather than
    // dropping just that entry.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder / "loaded.json";
        // The temporary stream is destroyed at the end of this statement, flushing and closing the
        // file before the Read below.
        std::ofstream(path, std::ios::trunc) << c.content;
        EXPECT_TRUE(LoadedSelectionFile(path).Read().empty());
    }
    // A link in the file's place is not followed.
    const fs::path target = folder / "elsewhere.json";
    // The target holds a valid set, so an empty Read through the link shows the link was not
    // followed.
    LoadedSelectionFile(target).Write({{"cert-1", "a"}});
    fs::remove(folder / "loaded.json");
    fs::create_symlink(target, folder / "loaded.json");
    EXPECT_TRUE(LoadedSelectionFile(folder / "loaded.json").Read().empty());
}

}  // namespace
}  // namespace zentrika::agent
