// The tray icon under a real X display with a tray host (trayer): showing and hiding, the left
// click, both menu entries and dismissing the menu, each through real X input; and the failure
// without a tray host.

#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

#include "agent/ui/SystemTrayIcon.h"
#include "platform/Error.h"
#include "tests/support/TestDisplay.h"
#include "tests/ui/UiTestSupport.h"

namespace zentrika::ui {
namespace {
using namespace zentrika::ui::test;

// Qt's own widgets that sit in the tray host, one per shown icon.
QList<QWidget*> DockedIconWidgets() {
    QList<QWidget*> docked;
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (QByteArray(widget->metaObject()->className()) == "QSystemTrayIconSys" &&
            widget->isVisible())
            docked << widget;
    return docked;
}
int DockedIcons() {
    return static_cast<int>(DockedIconWidgets().size());
}
// Where the tray host shows the icon, in screen coordinates, as the X server says
// (QSystemTrayIcon::geometry() does not know it for an embedded icon).
QRect DockedIconRect() {
    const auto docked = DockedIconWidgets();
    if (docked.size() != 1) return {};
    QProcess xwininfo;
    xwininfo.start(QStringLiteral("xwininfo"), {QStringLiteral("-id"), QString::number(docked[0]->winId())});
    xwininfo.waitForFinished(kWaitMs);
    int x = -1, y = -1;
    for (const QString& line : QString::fromUtf8(xwininfo.readAllStandardOutput()).split(u'\n')) {
        const QString field = line.trimmed();
        if (field.startsWith(QStringLiteral("Absolute upper-left X:"))) x = field.section(u':', 1).trimmed().toInt();
        if (field.startsWith(QStringLiteral("Absolute upper-left Y:"))) y = field.section(u':', 1).trimmed().toInt();
    }
    if (x <= 0 || y < 0) return {};  // not placed by the tray host yet
    return QRect(QPoint(x, y), docked[0]->size());
}

class TrayIconTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, kWaitMs));
        tray = std::make_unique<SystemTrayIcon>(
            QStringLiteral("Zentrika Client"), [this] { ++restores; }, [this] { ++exits; });
    }
    // Shows the icon and waits until the tray host has placed it.
    QRect ShowDocked() {
        tray->Show();
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                const QRect rect = DockedIconRect();
                return rect.width() > 0 && rect.top() >= 0;
            },
            kWaitMs));
        return DockedIconRect();
    }
    void OpenMenu(QRect icon) {
        ClickAt(icon.center(), 3);
        ASSERT_TRUE(QTest::qWaitFor([&] { return tray->Menu()->isVisible(); }, kWaitMs));
    }
    QPoint EntryCentre(const char* objectName) {
        QAction* action = tray->Menu()->findChild<QAction*>(QString::fromUtf8(objectName));
        EXPECT_NE(action, nullptr);
        return tray->Menu()->mapToGlobal(tray->Menu()->actionGeometry(action).center());
    }

    std::unique_ptr<SystemTrayIcon> tray;
    int restores = 0;
    int exits = 0;
};

TEST_F(TrayIconTest, ShowHideAndDisposeAreIdempotent) {
    tray->Hide();  // never shown: nothing happens
    EXPECT_FALSE(tray->IsShown());
    EXPECT_EQ(DockedIcons(), 0);
    ShowDocked();
    tray->Show();
    EXPECT_TRUE(tray->IsShown());
    EXPECT_EQ(DockedIcons(), 1);
    tray->Hide();
    EXPECT_TRUE(QTest::qWaitFor([] { return DockedIcons() == 0; }, kWaitMs));
    ShowDocked();
    tray->Dispose();
    tray->Dispose();
    EXPECT_TRUE(tray->IsDisposed());
    EXPECT_FALSE(tray->IsShown());
    EXPECT_TRUE(QTest::qWaitFor([] { return DockedIcons() == 0; }, kWaitMs));
    tray->Show();  // after disposal: nothing
    tray->Hide();
    EXPECT_FALSE(tray->IsShown());
    EXPECT_EQ(DockedIcons(), 0);
}

TEST_F(TrayIconTest, LeftClickAndBothMenuEntriesActAndDismissingDoesNothing) {
    const QRect icon = ShowDocked();
    ClickAt(icon.center(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return restores == 1; }, kWaitMs));
    EXPECT_EQ(exits, 0);

    OpenMenu(icon);
    const QStringList entries = [&] {
        QStringList texts;
        for (QAction* a : tray->Menu()->actions()) texts << a->text();
        return texts;
    }();
    EXPECT_EQ(entries, (QStringList{QStringLiteral("Abrir de nuevo la ventana"),
                                    QStringLiteral("Salir de la aplicacion")}));
    zentrika::test::SaveScreenshot("tray_menu");
    ClickAt(EntryCentre("restoreAction"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return restores == 2; }, kWaitMs));
    EXPECT_FALSE(tray->Menu()->isVisible());

    OpenMenu(icon);
    ClickAt(EntryCentre("exitAction"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return exits == 1; }, kWaitMs));

    OpenMenu(icon);
    const QRect area = tray->Menu()->screen()->availableGeometry();
    ClickAt(QPoint(area.left() + 20, area.bottom() - 20));  // somewhere else
    ASSERT_TRUE(QTest::qWaitFor([&] { return !tray->Menu()->isVisible(); }, kWaitMs));
    // Whatever the click could have triggered has been delivered by now.
    QCoreApplication::processEvents();
    EXPECT_EQ(restores, 2);
    EXPECT_EQ(exits, 1);
}

TEST_F(TrayIconTest, TooltipIsCutTo127Units) {
    EXPECT_EQ(tray->Tooltip(), "Zentrika Client");
    SystemTrayIcon longTip(QString(200, QChar(u'x')), {}, {});
    EXPECT_EQ(longTip.Tooltip().size(), 127);
    EXPECT_EQ(longTip.NativeIcon()->toolTip().size(), 127);
    // Never half of a surrogate pair.
    SystemTrayIcon pairs(QString(126, QChar(u'x')) + QString::fromUtf8("😀😀"), {}, {});
    EXPECT_EQ(pairs.Tooltip().size(), 126);
}

TEST_F(TrayIconTest, WithoutATrayHostShowFailsWithTheText) {
    tray.reset();
    zentrika::test::Display().StopTray();
    const bool gone = QTest::qWaitFor([] { return !QSystemTrayIcon::isSystemTrayAvailable(); }, kWaitMs);
    if (gone) {
        SystemTrayIcon orphan(QStringLiteral("Zentrika Client"), {}, {});
        try {
            orphan.Show();
            ADD_FAILURE() << "no error";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "No se pudo crear el icono de la bandeja del sistema.");
        }
        EXPECT_FALSE(orphan.IsShown());
    }
    zentrika::test::Display().StartTray();
    ASSERT_TRUE(gone) << "Qt still sees a tray";
    EXPECT_TRUE(QTest::qWaitFor([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, kWaitMs));
}

}  // namespace
}  // namespace zentrika::ui
