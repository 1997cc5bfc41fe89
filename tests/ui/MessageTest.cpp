// The one-button message box and the placement helper under a real X display.

#include <gtest/gtest.h>

#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include "agent/ui/DialogSupport.h"
#include "tests/ui/UiTestSupport.h"

namespace zentrika::ui {
namespace {
using namespace zentrika::ui::test;

// Polls until the parent has a visible QMessageBox child or kWaitMs passes; the result of qWaitFor
// is ignored, so callers must check for null, and the box returned after a timeout may still be
// hidden.
QMessageBox* OpenMessageBox(QWidget* parent) {
    QMessageBox* box = nullptr;
    (void)QTest::qWaitFor(
        [&] {
            box = parent->findChild<QMessageBox*>();
            return box && box->isVisible();
        },
        kWaitMs);
    return box;
}

TEST(MessageTest, ShowsPlainTextWithOneDefaultAcceptButtonAndEndsWhenDismissed) {
    auto main = MakeMainWindow();
    // The markup must appear literally because the box uses plain text, and 200 lines exceed
    // kMaxServiceTextLines, so the text shown is cut.
    QString page = QStringLiteral("<b>no negrita</b>\n");
    for (int i = 0; i < 200; ++i) page += QStringLiteral("linea %1\n").arg(i);
    auto shown = ShowMessageAsync(main.get(), QStringLiteral("Inicio de sesión"), page);
    QMessageBox* box = OpenMessageBox(main.get());
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(zentrika::test::WaitForFramedWindow(box));
    EXPECT_EQ(box->windowTitle(), "Inicio de sesión");
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_TRUE(box->text().startsWith(QStringLiteral("<b>no negrita</b>")));
    EXPECT_LE(box->text().count(QChar(u'\n')), kMaxServiceTextLines);
    ASSERT_EQ(box->buttons().size(), 1);
    EXPECT_EQ(box->buttons()[0]->text(), "Aceptar");
    EXPECT_EQ(box->defaultButton(), box->buttons()[0]);
    EXPECT_TRUE(InsideWorkArea(box));
    zentrika::test::SaveScreenshot("message_box");
    EXPECT_TRUE(QTest::qWaitForWindowActive(box, kWaitMs));
    QTest::keyClick(box, Qt::Key_Return);
    EXPECT_TRUE(QTest::qWaitFor([&] { return shown.isReady(); }, kWaitMs));
    // Finding no message box child afterwards shows the box was deleted, not just hidden.
    EXPECT_EQ(main->findChild<QMessageBox*>(), nullptr);  // deleted once dismissed
}

TEST(MessageTest, ServiceTextBoundsLengthLinesAndUnbrokenRuns) {
    // A 300-character run with no spaces gets zero-width spaces, U+200B, as wrap points.
    const QString runs = ServiceText(QString(300, QChar(u'a')));
    EXPECT_GT(runs.count(QChar(0x200B)), 5);  // wrap points in a run without spaces
    // A 5000-character text is cut to at most kMaxServiceTextLength characters plus one ellipsis,
    // U+2026.
    const QString cut = ServiceText(QString(5000, QChar(u'b')));
    EXPECT_LE(cut.size(), kMaxServiceTextLength + 1);
    EXPECT_TRUE(cut.endsWith(QChar(0x2026)));
    // The literal is split after \x01 because a hex escape would otherwise also take the c; the
    // tab and the control character each become a space, and CRLF becomes a single newline.
    EXPECT_EQ(ServiceText(QStringLiteral("a\tb\x01" "c\r\nd")), QStringLiteral("a b c\nd"));
    EXPECT_EQ(ServiceText(QStringLiteral("Texto corto.")), QStringLiteral("Texto corto."));
}

TEST(MessageTest, PlacementKeepsAWindowInsideTheWorkAreaBelowTheTray) {
    auto main = MakeMainWindow();
    const QRect area = main->screen()->availableGeometry();
    // The tray host's strut must move the work area below the top of the screen, otherwise the
    // centring check could not tell the area's origin from the screen's.
    ASSERT_GT(area.top(), 0) << "the tray host's strut moves the work area's origin";
    QDialog dialog(main.get());
    // A request larger than the screen must still leave the whole frame inside the work area.
    PlaceInWorkArea(&dialog, QSize(5000, 5000), main.get());  // larger than the screen
    dialog.show();
    ASSERT_TRUE(zentrika::test::WaitForFramedWindow(&dialog));
    EXPECT_TRUE(InsideWorkArea(&dialog));
    PlaceInWorkArea(&dialog, QSize(300, 200), main.get());
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.size() == QSize(300, 200); }, kWaitMs));
    EXPECT_TRUE(QTest::qWaitFor([&] { return InsideWorkArea(&dialog); }, kWaitMs));
    // Centred in the area itself, its origin included.
    const QPoint centre = zentrika::test::FrameFromServer(&dialog).center();
    EXPECT_LE(std::abs(centre.x() - area.center().x()), 8);
    EXPECT_LE(std::abs(centre.y() - area.center().y()), 24);
}

}  // namespace
}  // namespace zentrika::ui
