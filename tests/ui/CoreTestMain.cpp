// Test main of the view-model tests: a private temporary HOME and a QCoreApplication (the view
// models await futures on its event loop). No display is needed.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "tests/support/PrivateEnvironment.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::test {
void SetTestRoot(const std::filesystem::path& root);
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    zentrika::test::PrivateEnvironment environment("zvm");
    zentrika::test::SetTestRoot(environment.Root());
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
