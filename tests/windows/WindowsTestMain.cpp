// The main of the Windows test programs: each runs in a private LOCALAPPDATA of its own, so that
// tests never touch the user's files, and says whether it runs under Wine.

#include <gtest/gtest.h>

#include <cstdio>

#include "tests/windows/WindowsTestSupport.h"

namespace {

// Said when tests run (not when they are only listed).
class WineNote : public ::testing::Environment {
public:
    void SetUp() override {
        if (const auto wine = zentrika::test::windows::WineVersion()) {
            std::printf("Running under Wine %s\n", wine->c_str());
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new WineNote);
    zentrika::test::windows::MakePrivateEnvironment();
    const int result = RUN_ALL_TESTS();
    zentrika::test::windows::RemovePrivateEnvironment();
    return result;
}
