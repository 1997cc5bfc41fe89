#pragma once

// Showing a dialog in a window test and waiting for its answer, shared by the dialog tests.

#include <gtest/gtest.h>

#include <QTest>

#include <qcoro/qcorotask.h>

#include "tests/support/WindowTest.h"
#include "tests/ui/UiTestSupport.h"

namespace zentrika::ui::test {

// Shows a dialog through its ShowAsync and waits until it is framed and active, so that it
// takes input; answers the showing.
template <class Dialog>
auto ShowWhenActive(Dialog& dialog) {
    auto task = dialog.ShowAsync();
    EXPECT_TRUE(zentrika::test::WaitForFramedWindow(&dialog));
    EXPECT_TRUE(QTest::qWaitForWindowActive(&dialog, kWaitMs));
    return task;
}

// Waits until a showing ended and answers its result.
template <class T>
T Finish(QCoro::Task<T>& task) {
    EXPECT_TRUE(QTest::qWaitFor([&] { return task.isReady(); }, kWaitMs));
    return QCoro::waitFor(task);
}

}  // namespace zentrika::ui::test
