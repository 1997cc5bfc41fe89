/*
 * Checks how ClientAppSettings::Load picks one file among a per-user path, a program-folder path
 * and an optional system path, and how it reads the JSON. Member names match in any letter case
 * and text is trimmed; unusable content gives the defaults plus a message on standard error. A
 * parameterised test feeds single-file contents through Load with standard error captured, while
 * the other tests build each file layout in a fresh temporary folder. ExpectSettings compares all
 * five fields with an Expected, whose brace form leaves RegisterInBrowsers true unless a fifth
 * value is given. Only the last test touches the process-wide Current() object.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/storage/ClientAppSettings.h"
#include "platform/Paths.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::agent {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders and truncates, so a second call replaces the earlier content.
// Binary mode writes bytes such as byte-order marks exactly as given.
void WriteText(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

struct Expected {
    std::string apiBaseUrl;
    std::string companyId;
    bool startWithWindows = false;
    std::string extraTrustedCaFile = "";
    bool registerInBrowsers = true;
};

void ExpectSettings(const ClientAppSettings& s, const Expected& e, const std::string& label) {
    EXPECT_EQ(s.DefaultApiBaseUrl, e.apiBaseUrl) << label;
    EXPECT_EQ(s.CompanyId, e.companyId) << label;
    EXPECT_EQ(s.StartWithWindows, e.startWithWindows) << label;
    EXPECT_EQ(s.ExtraTrustedCaFile, e.extraTrustedCaFile) << label;
    EXPECT_EQ(s.RegisterInBrowsers, e.registerInBrowsers) << label;
}

// All-default settings: empty texts, StartWithWindows false and RegisterInBrowsers true.
const Expected kDefaults{};

// Builds UTF-16 little-endian content: the FF FE mark, then each code unit low byte first, so '{'
// becomes 7B 00. Characters outside the basic plane would be written as their two surrogate units.
std::string WithUtf16LeMark(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    for (char16_t unit : text) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

struct ContentCase {
    std::string name;
    std::string content;
    Expected expected;
    std::string told = "";  // what standard error must hold; empty: nothing
};

// Lets GoogleTest print a failing case by its name instead of its raw content bytes.
void PrintTo(const ContentCase& c, std::ostream* os) {
    *os << c.name;
}

class ClientAppSettingsContentTest : public ::testing::TestWithParam<ContentCase> {};

TEST_P(ClientAppSettingsContentTest, LoadsTheLocalFile) {
    const ContentCase& c = GetParam();
    const fs::path folder = test::MakeTempFolder("settings");
    WriteText(folder / "local" / "clientsettings.json", c.content);
    // Standard error is captured only around Load, so the check sees just the loader's own
    // message.
    testing::internal::CaptureStderr();
    const ClientAppSettings settings = ClientAppSettings::Load(
        folder / "local" / "clientsettings.json", folder / "program" / "clientsettings.json");
    const std::string told = testing::internal::GetCapturedStderr();
    ExpectSettings(settings, c.expected, c.name);
    // A file whose settings are not used says so, naming a member of the wrong type; a usable
    // one says nothing.
    if (c.told.empty()) {
        EXPECT_EQ(told, "");
    } else {
        // The message must name the exact local path followed by an opening parenthesis, contain
        // the reason given in c.told, and end with the closing clause about defaults.
        EXPECT_NE(told.find("no se usa el archivo de configuración " +
                            (folder / "local" / "clientsettings.json").string() + " ("),
                  std::string::npos)
            << told;
        EXPECT_NE(told.find(c.told), std::string::npos) << told;
        EXPECT_NE(told.find("); se usan los valores por defecto\n"), std::string::npos) << told;
    }
}

// Only the local file exists in these cases, so every expected value comes from it or from the
// defaults. Null marks a text member absent without any message. Null for StartWithWindows, a
// wrong type, a parse error or a non-object root spoils the whole file. A literal null root gives
// the defaults silently.
INSTANTIATE_TEST_SUITE_P(
    Files, ClientAppSettingsContentTest,
    ::testing::Values(
        ContentCase{"all members",
                    R"({"DefaultApiBaseUrl":"https://api.example/","CompanyId":"c-1",)"
                    R"("StartWithWindows":true})",
                    {"https://api.example/", "c-1", true, ""}},
        ContentCase{"lower-case names and padded values",
                    "{\"defaultapibaseurl\":\"  https://api.example/ \",\"companyid\":\"\\t c-2 "
                    "\\n\",\"startwithwindows\":false}",
                    {"https://api.example/", "c-2", false, ""}},
        ContentCase{"StartWithWindows null spoils the whole file",
                    R"({"DefaultApiBaseUrl":"https://a/","CompanyId":"c","StartWithWindows":null})",
                    kDefaults, "Path: StartWithWindows."},
        ContentCase{
            "StartWithWindows as a string spoils the whole file",
            R"({"DefaultApiBaseUrl":"https://a/","CompanyId":"c","StartWithWindows":"true"})",
            kDefaults, "Path: StartWithWindows."},
        ContentCase{"extra trusted CA file, trimmed, any letter case",
                    R"({"extratrustedcafile":" /etc/zentrika/service-ca.pem "})",
                    {"", "", false, "/etc/zentrika/service-ca.pem"}},
        ContentCase{"browser registration turned off, any letter case",
                    R"({"CompanyId":"c","registerinbrowsers":false})",
                    {"", "c", false, "", false}},
        ContentCase{"browser registration turned on explicitly",
                    R"({"RegisterInBrowsers":true})", kDefaults},
        ContentCase{"RegisterInBrowsers as a string spoils the whole file",
                    R"({"CompanyId":"c","RegisterInBrowsers":"false"})", kDefaults,
                    "Path: RegisterInBrowsers."},
        ContentCase{"comment", "{\"DefaultApiBaseUrl\":\"https://a/\" // api\n}", kDefaults,
                    "parse error"},
        ContentCase{"trailing comma", R"({"DefaultApiBaseUrl":"https://a/","CompanyId":"c",})",
                    kDefaults, "parse error"},
        ContentCase{"base address of spaces only",
                    R"({"DefaultApiBaseUrl":"   ","CompanyId":"c"})",
                    {"", "c", false, ""}},
        ContentCase{"null text members", R"({"DefaultApiBaseUrl":null,"CompanyId":null})",
                    kDefaults},
        ContentCase{"number for text", R"({"DefaultApiBaseUrl":"https://a/","CompanyId":7})",
                    kDefaults, "Path: CompanyId."},
        ContentCase{"literal null", "null", kDefaults},
        ContentCase{"array root", R"([{"CompanyId":"c"}])", kDefaults, "Path: $."},
        ContentCase{"empty file", "", kDefaults, "parse error"},
        ContentCase{"unknown members skipped",
                    R"({"Extra":{"CompanyId":"inner"},"List":[1,2],"CompanyId":"outer"})",
                    {"", "outer", false, ""}},
        ContentCase{"later member of another case wins",
                    R"({"CompanyId":"first","COMPANYID":"second"})",
                    {"", "second", false, ""}},
        ContentCase{"Unicode white space trimmed",
                    "{\"CompanyId\":\"\xC2\xA0"
                    "empresa\xE3\x80\x80\"}",
                    {"", "empresa", false, ""}},
        ContentCase{"UTF-8 byte-order mark", "\xEF\xBB\xBF{\"CompanyId\":\"c\"}", {"", "c", false, ""}},
        ContentCase{"UTF-16 LE byte-order mark",
                    WithUtf16LeMark(u"{\"CompanyId\":\"\u00F1\"}"),
                    {"", "\xC3\xB1", false, ""}}),
    [](const ::testing::TestParamInfo<ContentCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in parameter names, so every
        // other character becomes '_'. For example, "UTF-8 byte-order mark" becomes
        // "UTF_8_byte_order_mark". The mapped names must stay distinct.
        std::string name = info.param.name;
        for (char& c : name) {
            if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
        }
        return name;
    });

TEST(ClientAppSettingsTest, TheLocalFileWinsEvenWhenItIsInvalid) {
    const fs::path folder = test::MakeTempFolder("settings");
    const fs::path local = folder / "local" / "clientsettings.json";
    const fs::path program = folder / "program" / "clientsettings.json";
    WriteText(program, R"({"DefaultApiBaseUrl":"https://program/","CompanyId":"p"})");

    WriteText(local, R"({"DefaultApiBaseUrl":"https://local/"})");
    // Members missing from the local file take their defaults; nothing is taken from the program
    // file.
    ExpectSettings(ClientAppSettings::Load(local, program), {"https://local/", "", false, ""},
                   "valid local file");

    // Once present, the local file is used even when it is not JSON, so the program file's values
    // are not merged in.
    WriteText(local, "{ not json");
    ExpectSettings(ClientAppSettings::Load(local, program), kDefaults, "invalid local file");
}

TEST(ClientAppSettingsTest, TheProgramFolderFileIsUsedWhenNoLocalFileExists) {
    const fs::path folder = test::MakeTempFolder("settings");
    const fs::path local = folder / "local" / "clientsettings.json";
    const fs::path program = folder / "program" / "clientsettings.json";
    ExpectSettings(ClientAppSettings::Load(local, program), kDefaults, "no file at all");

    WriteText(program, R"({"DefaultApiBaseUrl":"https://program/","CompanyId":"p"})");
    ExpectSettings(ClientAppSettings::Load(local, program), {"https://program/", "p", false, ""},
                   "program file only");

    // A folder where the local file would be is no file.
    fs::create_directories(local);
    ExpectSettings(ClientAppSettings::Load(local, program), {"https://program/", "p", false, ""},
                   "folder at the local path");
}

TEST(ClientAppSettingsTest, TheSystemFileIsReadOnlyWhenNeitherOtherFileExists) {
    const fs::path folder = test::MakeTempFolder("settings");
    const fs::path local = folder / "local" / "clientsettings.json";
    const fs::path program = folder / "program" / "clientsettings.json";
    const fs::path system = folder / "etc" / "clientsettings.json";
    WriteText(system, R"({"DefaultApiBaseUrl":"https://system/","CompanyId":"s"})");
    // The three-path overload: the system file comes last in the order local, program, system.
    ExpectSettings(ClientAppSettings::Load(local, program, system), {"https://system/", "s", false, ""},
                   "system file only");

    WriteText(program, R"({"CompanyId":"p"})");
    ExpectSettings(ClientAppSettings::Load(local, program, system), {"", "p", false, ""},
                   "the program folder's file before the system's");

    // Removing the program file leaves the local and system files, and the local one must be
    // chosen.
    fs::remove(program);
    WriteText(local, R"({"CompanyId":"l"})");
    ExpectSettings(ClientAppSettings::Load(local, program, system), {"", "l", false, ""},
                   "the user's file wins");

    // An unusable user file is still the one read: the system's values do not leak in.
    WriteText(local, "{ not json");
    ExpectSettings(ClientAppSettings::Load(local, program, system), kDefaults, "invalid user file");
}

TEST(ClientAppSettingsTest, AnUnreadableLocalFileGivesDefaults) {
    const fs::path folder = test::MakeTempFolder("settings");
    const fs::path local = folder / "local" / "clientsettings.json";
    const fs::path program = folder / "program" / "clientsettings.json";
    // The program file holds a value, so getting the defaults shows the local path was still taken
    // rather than skipped.
    WriteText(program, R"({"CompanyId":"p"})");
    // A socket exists at the local path but cannot be opened as a file, not even by root.
    fs::create_directories(local.parent_path());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path is a fixed-size array that must also hold the terminating NUL. A long temporary
    // path would overflow the strcpy below, so the assertion stops the test first.
    ASSERT_LT(local.string().size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, local.c_str());
    // bind creates the socket's entry at the local path, so Load finds something there that is not
    // a regular file.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ExpectSettings(ClientAppSettings::Load(local, program), kDefaults, "unreadable local file");
    ::close(fd);
}

TEST(ClientAppSettingsTest, AFifoOrALinkAtTheLocalPathGivesDefaultsAtOnce) {
    // Neither is waited on nor followed: the local path is taken and gives the defaults.
    for (const bool fifo : {true, false}) {
        SCOPED_TRACE(fifo ? "FIFO" : "symbolic link");
        const fs::path folder = test::MakeTempFolder("settings");
        const fs::path local = folder / "local" / "clientsettings.json";
        const fs::path program = folder / "program" / "clientsettings.json";
        WriteText(program, R"({"CompanyId":"p"})");
        fs::create_directories(local.parent_path());
        if (fifo) {
            // Opening a FIFO for reading blocks until a writer appears, so a loader that opened it
            // would hang this test.
            ASSERT_EQ(::mkfifo(local.c_str(), 0600), 0);
        } else {
            // The link points at the valid program file, so following it would give CompanyId "p"
            // instead of the defaults.
            fs::create_symlink(program, local);
        }
        ExpectSettings(ClientAppSettings::Load(local, program), kDefaults, "not a plain file");
    }
}

TEST(ClientAppSettingsTest, FixedLocationsFollowTheUserDataAndProgramFolders) {
    // The system path is absolute and fixed. The local path is expected under the test root, and
    // the program path in the program folder.
    EXPECT_EQ(ClientAppSettings::SystemSettingsPath(), fs::path("/etc/zentrika/clientsettings.json"));
    EXPECT_EQ(ClientAppSettings::LocalSettingsPath(),
              test::TestRoot() / "local" / "Zentrika" / "clientsettings.json");
    EXPECT_EQ(ClientAppSettings::ProgramSettingsPath(),
              platform::ProgramFolder() / "clientsettings.json");
}

// The only test that touches the process-wide settings.
TEST(ClientAppSettingsTest, CurrentLoadsOnceAndHandsOutTheSameObject) {
    // Writes at the real local path that Current() reads. The spaces around the URL check that
    // trimming applies here too.
    WriteText(ClientAppSettings::LocalSettingsPath(),
              R"({"DefaultApiBaseUrl":" https://current/ ","CompanyId":"c"})");

    // Eight threads ask for Current() at once, so all of them must get the same object even when
    // their first calls overlap.
    std::vector<const ClientAppSettings*> seen(8, nullptr);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        readers.emplace_back([&seen, i] { seen[i] = &ClientAppSettings::Current(); });
    }
    for (auto& t : readers) t.join();
    // Comparing addresses proves a single object, not just equal values.
    for (const ClientAppSettings* s : seen) EXPECT_EQ(s, seen.front());
    ExpectSettings(*seen.front(), {"https://current/", "c", false, ""}, "first load");

    // Never reloaded: a change takes effect at the next start.
    WriteText(ClientAppSettings::LocalSettingsPath(), R"({"DefaultApiBaseUrl":"https://new/"})");
    // The same address and the old value after the file changed mean the first load is kept for
    // the rest of the process.
    EXPECT_EQ(&ClientAppSettings::Current(), seen.front());
    EXPECT_EQ(ClientAppSettings::Current().DefaultApiBaseUrl, "https://current/");
}

}  // namespace
}  // namespace zentrika::agent
