// Test main of the window test programs: a private temporary HOME, a private X display with a
// window manager and a tray host, then a QApplication on it. The program ends explicitly (a
// closed dialog never ends it).

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QTest>
#include <QWidget>
#include <memory>

#include "tests/support/PrivateEnvironment.h"
#include "tests/support/TestDisplay.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WindowTest.h"

namespace zentrika::test {
void SetTestRoot(const std::filesystem::path& root);

namespace {
TestDisplay* g_display = nullptr;
}

TestDisplay& Display() {
    return *g_display;
}

std::filesystem::path SaveScreenshot(const QString& name) {
    const char* configured = ::getenv("ZENTRIKA_SCREENSHOT_DIR");
    std::filesystem::path folder =
        configured && *configured ? std::filesystem::path(configured)
                                  : std::filesystem::path(ZENTRIKA_SCREENSHOT_DEFAULT_DIR);
    std::filesystem::create_directories(folder);
    const std::filesystem::path file = folder / (name.toStdString() + ".png");
    // Let the window manager and pending repaints settle so the picture shows what a user sees.
    QTest::qWait(150);
    QScreen* screen = QGuiApplication::primaryScreen();
    const QPixmap shot = screen->grabWindow(0);
    shot.save(QString::fromStdString(file.string()), "PNG");
    return file;
}

namespace {
QString RunX11Tool(const QString& tool, const QStringList& args) {
    QProcess process;
    process.start(tool, args);
    process.waitForFinished(60000);
    return QString::fromUtf8(process.readAllStandardOutput());
}
}  // namespace

QRect FrameFromServer(const QWidget* window) {
    if (!window->windowHandle()) return {};
    const QString id = QString::number(window->winId());
    // The client area where the server has it...
    int x = 0, y = 0, width = 0, height = 0;
    for (const QString& line : RunX11Tool(QStringLiteral("xwininfo"), {QStringLiteral("-id"), id}).split(u'\n')) {
        const QString field = line.trimmed();
        const int value = field.section(u':', 1).trimmed().toInt();
        if (field.startsWith(QStringLiteral("Absolute upper-left X:"))) x = value;
        if (field.startsWith(QStringLiteral("Absolute upper-left Y:"))) y = value;
        if (field.startsWith(QStringLiteral("Width:"))) width = value;
        if (field.startsWith(QStringLiteral("Height:"))) height = value;
    }
    // ...grown by the frame the window manager announced: left, right, top, bottom.
    const QString extents = RunX11Tool(QStringLiteral("xprop"),
                                       {QStringLiteral("-id"), id, QStringLiteral("_NET_FRAME_EXTENTS")});
    const QStringList values = extents.section(u'=', 1).split(u',', Qt::SkipEmptyParts);
    if (values.size() != 4) return QRect(x, y, width, height);
    const int left = values[0].trimmed().toInt(), right = values[1].trimmed().toInt();
    const int top = values[2].trimmed().toInt(), bottom = values[3].trimmed().toInt();
    return QRect(x - left, y - top, width + left + right, height + top + bottom);
}

bool WaitForFramedWindow(QWidget* window) {
    // Qt's own frameGeometry() can stay stale when the frame arrives late; ask the X server.
    const bool framed = QTest::qWaitFor(
        [&] {
            return window->isVisible() && window->windowHandle() &&
                   window->windowHandle()->isExposed() &&
                   FrameFromServer(window).height() > window->geometry().height();
        },
        30000);
    if (!framed) {
        const QRect f = FrameFromServer(window), g = window->geometry();
        fprintf(stderr, "window not framed: visible %d frame %d,%d %dx%d client %d,%d %dx%d\n",
                window->isVisible(), f.x(), f.y(), f.width(), f.height(), g.x(), g.y(), g.width(),
                g.height());
    }
    return framed;
}

}  // namespace zentrika::test

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // A peer that hangs up turns a write into an EPIPE error instead of ending the program.
    ::signal(SIGPIPE, SIG_IGN);
    zentrika::test::PrivateEnvironment environment("zui");
    zentrika::test::SetTestRoot(environment.Root());
    // Qt talks to the private display only: no session bus (the tray uses the X11 protocol)
    // and no other display server.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("XDG_SESSION_TYPE", "x11", 1);
    zentrika::test::TestDisplayOptions options;
#ifdef ZENTRIKA_TEST_SCREEN_SIZE
    // A program built for another screen size (for example a small laptop screen).
    options.width = ZENTRIKA_TEST_SCREEN_WIDTH;
    options.height = ZENTRIKA_TEST_SCREEN_HEIGHT;
#endif
    auto display = std::make_unique<zentrika::test::TestDisplay>(environment.Root() / "display", options);
    zentrika::test::g_display = display.get();
    ::setenv("DISPLAY", display->Name().c_str(), 1);
    int result = 0;
    {
        QApplication app(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        result = RUN_ALL_TESTS();
    }
    zentrika::test::g_display = nullptr;
    display.reset();
    return result;
}

// libdbus, loaded by Qt's platform integration, keeps one buffer it never frees.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libdbus-1.so\n";
}
