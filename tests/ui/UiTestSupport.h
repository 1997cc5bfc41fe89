#pragma once

// Helpers of the window tests: real input through the X server (xdotool), waiting for
// conditions, and a stand-in for the main window that dialogs are parented to.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPoint>
#include <QProcess>
#include <QStringList>
#include <QTest>
#include <QWidget>
#include <memory>

#include "tests/support/WindowTest.h"

namespace zentrika::ui::test {

inline constexpr int kWaitMs = 60000;  // generous: sanitizer builds on a loaded machine

// Runs xdotool against the test display and waits for it.
inline void Xdotool(const QStringList& args) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), args);
    process.waitForFinished(kWaitMs);
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

// A real click (press and release through the X server) at a global position.
inline void ClickAt(QPoint global, int button = 1) {
    Xdotool({QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y()),
             QStringLiteral("click"), QString::number(button)});
}

// Alt+F4 through the X server: openbox closes the active window as its close button does.
inline void CloseActiveWindowLikeTheCloseButton() {
    Xdotool({QStringLiteral("key"), QStringLiteral("alt+F4")});
}

// The main window's stand-in: a plain, shown top-level window.
inline std::unique_ptr<QWidget> MakeMainWindow() {
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(QStringLiteral("Zentrika Client"));
    window->resize(640, 400);
    window->show();
    zentrika::test::WaitForFramedWindow(window.get());
    return window;
}

// The frame of a top-level window lies inside the available geometry of its screen.
inline ::testing::AssertionResult InsideWorkArea(const QWidget* window) {
    const QRect area = window->screen()->availableGeometry();
    const QRect frame = zentrika::test::FrameFromServer(window);
    if (area.contains(frame)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "frame (" << frame.x() << "," << frame.y() << " " << frame.width() << "x"
           << frame.height() << ") outside the work area (" << area.x() << "," << area.y() << " "
           << area.width() << "x" << area.height() << ")";
}

template <class T>
T* Child(QWidget* parent, const char* name) {
    T* child = parent->findChild<T*>(QString::fromUtf8(name));
    EXPECT_NE(child, nullptr) << name;
    return child;
}

}  // namespace zentrika::ui::test
