// What assistive technology finds, asked in-process through Qt's accessibility interface, for
// what the bus-level test (AccessibilityBusTest.cpp, every window a user meets in the real
// program) does not reach: the message box is an alert with a name and its text is readable.
// Escape closes the certificate windows from any control, as their buttons do.
//
// A window is one row of Windows(): how to open it and what its controls are called.

#include <gtest/gtest.h>

#include <QAccessible>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent/ui/CertificateSelectionDialog.h"
#include "agent/ui/DialogSupport.h"
#include "agent/ui/LoadedCertificatesDialog.h"
#include "tests/ui/UiTestSupport.h"

namespace zentrika::ui {
namespace {
using namespace zentrika::ui::test;

// Roles a focusable control may have: something a screen reader can tell the user how to use.
const std::set<QAccessible::Role> kControlRoles = {
    QAccessible::PushButton, QAccessible::CheckBox, QAccessible::RadioButton,
    QAccessible::EditableText, QAccessible::ComboBox, QAccessible::List,
    QAccessible::ListItem, QAccessible::Table, QAccessible::Cell,
    QAccessible::SpinBox, QAccessible::Slider, QAccessible::PageTab,
    QAccessible::MenuItem, QAccessible::Link,
    QAccessible::StaticText,  // a text the user may select and read (a message's text)
};

// Runs every row of Windows() through Qt's accessibility tree. The row's open function shows the
// window and returns an OpenWindow whose keep pointer holds the showing task. The test then checks
// the window's role and name, walks its children with ExpectNamedControls while counting focusable
// ones, and compares each listed NamedControl's accessible name and role. The Escape test builds
// each certificate dialog directly, focuses one named control, sends Escape, and waits until the
// window hides and its ShowAsync task ends with an empty result. Both tests use the main window
// the fixture creates fresh before each test.
struct NamedControl {
    const char* objectName;
    QString name;
    QAccessible::Role role;
};

// A window opened for the test, and what keeps it and its showing alive.
struct OpenWindow {
    // A QPointer becomes null when the widget is deleted, as the message box is once dismissed, so
    // the close at the end of the loop checks it first.
    QPointer<QWidget> window;
    // Type-erased so any task type fits. The message row stores its ShowMessageAsync task here,
    // which keeps that task object alive until the OpenWindow goes out of scope at the end of the
    // loop iteration.
    std::shared_ptr<void> keep;
};

// name feeds SCOPED_TRACE; open receives the main window as parent; role is the expected role of
// the top-level window; controls lists further widgets to check by object name.
struct WindowRow {
    const char* name;
    std::function<OpenWindow(QWidget* main)> open;
    QAccessible::Role role;
    std::vector<NamedControl> controls;
};

// Builds a shared DTO in company "c1" whose alias is "alias " plus the id, e.g. Certificate("a1",
// "Ventas") gives Alias "alias a1". Being a shared pointer, it can be passed straight as a
// SelectableCertificate or dereferenced into a vector of values.
std::shared_ptr<agent::CompanyCertificateDto> Certificate(const char* id, const char* commonName) {
    auto certificate = std::make_shared<agent::CompanyCertificateDto>();
    certificate->Id = id;
    certificate->CompanyId = "c1";
    certificate->CommonName = commonName;
    certificate->Alias = std::string("alias ") + id;
    return certificate;
}

// Every query answers with an already finished future, so the dialog fills without waiting on a
// service. The company id "c1" matches the group's company and Certificate's CompanyId;
// GetMyCertificates answers an empty list.
CertificateQueries ReadyQueries() {
    CertificateQueries q;
    q.GetCompanies = [] {
        return QtFuture::makeReadyFuture(
            std::vector<agent::CompanyListItemDto>{{"c1", "Acme S.A."}});
    };
    q.GetCertificateGroups = [](std::string) {
        return QtFuture::makeReadyFuture(
            std::vector<agent::CertificateGroupDto>{{"g1", "Facturación", "c1"}});
    };
    q.GetCompanyCertificates = [](std::string, std::optional<std::string>) {
        return QtFuture::makeReadyFuture(
            std::vector<agent::CompanyCertificateDto>{*Certificate("a1", "Ventas")});
    };
    q.GetMyCertificates = [](std::string) {
        return QtFuture::makeReadyFuture(std::vector<agent::CompanyUserCertificateDto>{});
    };
    return q;
}

// A function-local static, built once on first call and shared by every test; the open lambdas
// capture nothing, so the table holds no per-test state.
const std::vector<WindowRow>& Windows() {
    static const std::vector<WindowRow> rows = {
        {"message",
         [](QWidget* main) {
             // Held in a shared_ptr so it can go into OpenWindow::keep. The box is shown with main
             // as parent, which is why findChild on main finds it below.
             auto task = std::make_shared<QCoro::Task<>>(ShowMessageAsync(
                 main, QStringLiteral("Error obteniendo certificados"), QStringLiteral("Texto")));
             QMessageBox* box = nullptr;
             // Polls for up to kWaitMs until a QMessageBox child of main exists; on timeout box
             // stays null and the test's ASSERT_NE ends the run.
             EXPECT_TRUE(QTest::qWaitFor(
                 [&] { return (box = main->findChild<QMessageBox*>()) != nullptr; }, kWaitMs));
             // The box deletes itself once dismissed.
             return OpenWindow{box, task};
         },
         QAccessible::AlertMessage,
         {{"qt_msgbox_label", "Texto", QAccessible::StaticText}}},
    };
    return rows;
}

// Builds the failure text: object name and class, or "(no object)", then the role as its integer
// and the accessible name in quotes.
std::string Describe(QAccessibleInterface* iface) {
    const QObject* object = iface->object();
    return (object != nullptr
                ? object->objectName().toStdString() + " " + object->metaObject()->className()
                : std::string("(no object)")) +
           " role " + std::to_string(static_cast<int>(iface->role())) + " name \"" +
           iface->text(QAccessible::Name).toStdString() + "\"";
}

// Every focusable, visible control below `iface` has a name and a proper role.
void ExpectNamedControls(QAccessibleInterface* iface, int& focusable) {
    // Recurses into every visible child whether or not it is focusable, so controls nested in
    // containers are counted too.
    for (int i = 0; i < iface->childCount(); ++i) {
        QAccessibleInterface* child = iface->child(i);
        if (child == nullptr) continue;
        const QAccessible::State state = child->state();
        // An invisible child is skipped together with its whole subtree.
        if (state.invisible) continue;
        if (state.focusable) {
            ++focusable;
            // Trimmed first, so a name of only spaces fails as well.
            EXPECT_FALSE(child->text(QAccessible::Name).trimmed().isEmpty()) << Describe(child);
            EXPECT_TRUE(kControlRoles.count(child->role()) != 0) << Describe(child);
        }
        ExpectNamedControls(child, focusable);
    }
}

// main is rebuilt by SetUp for each test; the unique_ptr deletes it, and by Qt's parent ownership
// its remaining children, after the test.
class AccessibilityTest : public ::testing::Test {
protected:
    void SetUp() override { main = MakeMainWindow(); }
    std::unique_ptr<QWidget> main;
};

TEST_F(AccessibilityTest, EveryWindowAndFocusableControlIsNamedWithAProperRole) {
    for (const WindowRow& row : Windows()) {
        SCOPED_TRACE(row.name);
        OpenWindow open = row.open(main.get());
        QWidget* window = open.window.data();
        ASSERT_NE(window, nullptr);
        // The window must be shown and framed before its accessible role and name are read.
        ASSERT_TRUE(zentrika::test::WaitForFramedWindow(window));

        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(window);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->role(), row.role) << Describe(iface);
        EXPECT_FALSE(iface->text(QAccessible::Name).isEmpty()) << Describe(iface);

        int focusable = 0;
        ExpectNamedControls(iface, focusable);
        // Requires at least one focusable control, so a window whose tree exposes nothing cannot
        // pass without any checks.
        EXPECT_GT(focusable, 0);

        for (const NamedControl& control : row.controls) {
            SCOPED_TRACE(control.objectName);
            // E.g. "qt_msgbox_label" is the message box's label, expected to carry the name
            // "Texto" with the StaticText role.
            QWidget* widget = Child<QWidget>(window, control.objectName);
            ASSERT_NE(widget, nullptr);
            QAccessibleInterface* controlIface = QAccessible::queryAccessibleInterface(widget);
            ASSERT_NE(controlIface, nullptr);
            EXPECT_EQ(controlIface->text(QAccessible::Name), control.name)
                << Describe(controlIface);
            EXPECT_EQ(controlIface->role(), control.role) << Describe(controlIface);
        }
        // Closes only if the QPointer still tracks a live widget.
        if (open.window) open.window->close();
    }
}

TEST_F(AccessibilityTest, EscapeClosesTheCertificateWindowsFromAnyControl) {
    struct Case {
        const char* window;
        const char* focus;
    };
    // Seven cases: four controls of the selection dialog and three of the loaded certificates
    // dialog.
    const Case cases[] = {
        {"selection", "searchEdit"}, {"selection", "availableList"}, {"selection", "selectedList"},
        {"selection", "loadButton"}, {"loaded", "searchEdit"},       {"loaded", "loadedList"},
        {"loaded", "closeButton"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.focus);
        std::unique_ptr<QWidget> window;
        std::shared_ptr<void> showing;
        std::function<bool()> completedEmpty;
        // The selection dialog gets ready answers and one preselected certificate, so its lists
        // have content and Escape must still return nothing.
        if (std::string(c.window) == "selection") {
            auto selection = std::make_unique<CertificateSelectionDialog>(
                ReadyQueries(), std::vector<SelectableCertificate>{Certificate("s1", "Compras")},
                main.get());
            auto task = std::make_shared<QCoro::Task<std::vector<SelectableCertificate>>>(
                selection->ShowAsync());
            // True only once ShowAsync's task has finished and its result is empty; waitFor on a
            // finished task just yields the value.
            completedEmpty = [task] { return task->isReady() && QCoro::waitFor(*task).empty(); };
            // showing keeps the task alive past this branch, while window owns the dialog itself.
            showing = task;
            window = std::move(selection);
        } else {
            auto loaded = std::make_unique<LoadedCertificatesDialog>(
                std::vector<LoadedCertificateItem>{{"a1", "Ventas", "alias a1"}}, main.get());
            auto task =
                std::make_shared<QCoro::Task<std::vector<std::string>>>(loaded->ShowAsync());
            completedEmpty = [task] { return task->isReady() && QCoro::waitFor(*task).empty(); };
            showing = task;
            window = std::move(loaded);
        }
        ASSERT_TRUE(zentrika::test::WaitForFramedWindow(window.get()));
        // The window must be active for setFocus to take effect on one of its controls.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kWaitMs));
        QWidget* focus = Child<QWidget>(window.get(), c.focus);
        ASSERT_NE(focus, nullptr);
        focus->setFocus();
        ASSERT_TRUE(QTest::qWaitFor([&] { return focus->hasFocus(); }, kWaitMs));

        // Escape goes to the focused control rather than to the window, which is what "from any
        // control" means here.
        QTest::keyClick(focus, Qt::Key_Escape);
        EXPECT_TRUE(QTest::qWaitFor([&] { return !window->isVisible(); }, kWaitMs));
        // An empty result shows that Escape cancelled rather than accepted.
        EXPECT_TRUE(QTest::qWaitFor(completedEmpty, kWaitMs));
    }
}

}  // namespace
}  // namespace zentrika::ui
