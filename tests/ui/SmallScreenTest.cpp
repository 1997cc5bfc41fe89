// Placement on a small screen (1024x600) whose work area starts below a tray host's strut: every
// window of the agent, even those larger than the screen, lies inside the available geometry
// with its title bar reachable.

#include <gtest/gtest.h>

#include <QFuture>
#include <QTest>

#include "agent/ui/CertificateSelectionDialog.h"
#include "agent/ui/LoadedCertificatesDialog.h"
#include "agent/ui/LoginDialog.h"
#include "agent/ui/MasterPasswordDialog.h"
#include "tests/ui/UiTestSupport.h"

namespace zentrika::ui {
namespace {
using namespace zentrika::ui::test;

TEST(SmallScreenTest, EveryWindowLiesInsideTheWorkArea) {
    auto main = MakeMainWindow();
    const QRect area = main->screen()->availableGeometry();
    ASSERT_LT(area.width(), CertificateSelectionDialog::kWidth);
    ASSERT_GT(area.top(), 0);
    // The main window moved to a corner: windows still centre in the work area.
    main->move(area.right() - 200, area.bottom() - 150);

    CertificateQueries none;
    none.GetCompanies = [] { return QFuture<std::vector<agent::CompanyListItemDto>>(); };
    CertificateSelectionDialog selection(none, {}, main.get());
    auto selecting = selection.ShowAsync();
    ASSERT_TRUE(zentrika::test::WaitForFramedWindow(&selection));
    EXPECT_TRUE(InsideWorkArea(&selection));
    zentrika::test::SaveScreenshot("small_screen_certificate_selection");
    selection.close();

    LoadedCertificatesDialog loaded({{"1", "Uno", "u"}}, main.get());
    auto viewing = loaded.ShowAsync();
    ASSERT_TRUE(zentrika::test::WaitForFramedWindow(&loaded));
    EXPECT_TRUE(InsideWorkArea(&loaded));
    loaded.close();

    LoginDialog login("", main.get());
    auto signingIn = login.ShowAsync();
    ASSERT_TRUE(zentrika::test::WaitForFramedWindow(&login));
    EXPECT_TRUE(InsideWorkArea(&login));
    login.reject();

    MasterPasswordDialog master(MasterPasswordOperations{}, main.get());
    auto unlocking = master.ShowAsync();
    ASSERT_TRUE(zentrika::test::WaitForFramedWindow(&master));
    EXPECT_TRUE(InsideWorkArea(&master));
    master.reject();
    EXPECT_TRUE(QTest::qWaitFor(
        [&] { return selecting.isReady() && viewing.isReady() && signingIn.isReady() && unlocking.isReady(); },
        kWaitMs));
}

}  // namespace
}  // namespace zentrika::ui
