#pragma once

// Support for window tests: they run under the private X display the window test main starts
// (tests/support/WindowTestMain.cpp), inside a QApplication.

#include <QRect>
#include <QString>
#include <filesystem>

class QWidget;

namespace zentrika::test {

class TestDisplay;

// The display of this test program.
TestDisplay& Display();

// Saves the whole screen (window frames, menus and the tray included) as
// "<screenshot folder>/<name>.png" and returns the path. The folder is the build folder's
// "screenshots" unless ZENTRIKA_SCREENSHOT_DIR says otherwise.
std::filesystem::path SaveScreenshot(const QString& name);

// The window's frame (title bar and borders included) as the X server has it, in screen
// coordinates; empty when the window has no native window.
QRect FrameFromServer(const QWidget* window);

// Waits until the window is shown, exposed and framed by the window manager (its frame is
// larger than its client area), processing events meanwhile. False after a generous limit.
bool WaitForFramedWindow(QWidget* window);

}  // namespace zentrika::test
