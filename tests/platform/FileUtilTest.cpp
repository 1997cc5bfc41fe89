// Files replaced so that a crash at any point leaves the old or the new content: writers killed
// with SIGKILL while they replace a file over and over, and the leftovers of gone writers
// removed while those of a running writer stay.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

#include "platform/Error.h"
#include "platform/FileUtil.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::test {
namespace {

namespace fs = std::filesystem;
using platform::ReadWholeFile;
using platform::RemoveLeftoverTemporaryFiles;
using platform::TemporaryPathFor;
using platform::WriteFileAtomic;

Bytes Filled(std::uint8_t value, std::size_t size) { return Bytes(size, value); }

std::set<std::string> Names(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

TEST(FileUtilTest, AWriterKilledAtAnyPointLeavesTheOldOrTheNewContent) {
    const fs::path folder = MakeTempFolder("atomic");
    const fs::path file = folder / "credentials.bin";
    // Large enough that most kills land inside a write.
    const Bytes old = Filled('a', 512 * 1024), fresh = Filled('b', 512 * 1024);
    WriteFileAtomic(file, old, 0600);
    int leftoversSeen = 0;
    for (int round = 1; round <= 16; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int progress[2];
        ASSERT_EQ(::pipe(progress), 0);
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            ::close(progress[0]);
            for (unsigned i = 0;; ++i) {
                const char tick = 1;
                if (::write(progress[1], &tick, 1) != 1) ::_exit(1);
                try {
                    WriteFileAtomic(file, i % 2 == 0 ? fresh : old, 0600);
                } catch (...) {
                    ::_exit(2);
                }
            }
        }
        ::close(progress[1]);
        // Killed as it starts its `round`-th replacement, or a little after.
        char tick;
        for (int n = 0; n < round; ++n) ASSERT_EQ(::read(progress[0], &tick, 1), 1);
        ::kill(writer, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(writer, &status, 0), writer);
        ::close(progress[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own: " << status;

        const Bytes content = ReadWholeFile(file);
        EXPECT_TRUE(content == old || content == fresh) << "a file of " << content.size() << " bytes";
        if (Names(folder).size() > 1) ++leftoversSeen;
        RemoveLeftoverTemporaryFiles(folder);
        EXPECT_EQ(Names(folder), std::set<std::string>{"credentials.bin"});
    }
    RecordProperty("rounds_with_a_leftover", leftoversSeen);
}

TEST(FileUtilTest, RemovesOnlyTheLeftoversOfWritersThatAreGone) {
    const fs::path folder = MakeTempFolder("leftovers");
    const fs::path file = folder / "loaded.json";
    WriteFileAtomic(file, Filled('x', 10), 0600);

    // A writer that stopped between writing and renaming: its temporary file stays behind.
    const pid_t gone = ::fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) {
        platform::WriteFileExclusive(TemporaryPathFor(file), Filled('y', 5), 0600);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(gone, &status, 0), gone);
    // One still running (this process) and a name with no process id (an earlier version's).
    const fs::path running = TemporaryPathFor(file);
    platform::WriteFileExclusive(running, Filled('z', 5), 0600);
    WriteTestFile(folder / ".loaded.json.tmp-0A1B2C3D4E5F", "old form");
    // Not temporary files of a writer: left alone.
    WriteTestFile(folder / ".hidden", "mine");
    fs::create_directory(folder / ".pipe.secret.tmp-999999999-AB");
    ASSERT_EQ(Names(folder).size(), 6u);

    RemoveLeftoverTemporaryFiles(folder);
    EXPECT_EQ(Names(folder), (std::set<std::string>{"loaded.json", running.filename().string(),
                                                    ".hidden", ".pipe.secret.tmp-999999999-AB"}));
    EXPECT_EQ(ReadWholeFile(file), Filled('x', 10));
    RemoveLeftoverTemporaryFiles(folder / "missing");  // nothing there: nothing happens
}

}  // namespace
}  // namespace zentrika::test
