// The certificate selection and loaded certificates windows under a real X display: against the
// certificate service simulator (companies, groups, labels, search, the selection and its
// order), against queries the test answers by hand (a company overtaken by another, failures,
// the window closed during a query), and the loaded certificates list.

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPromise>
#include <QPushButton>
#include <QTest>
#include <deque>
#include <memory>

#include "agent/api/ZentrikaApiSessionService.h"
#include "agent/ui/CertificateSelectionDialog.h"
#include "agent/ui/LoadedCertificatesDialog.h"
#include "platform/Error.h"
#include "tests/api/InMemoryCredentialStore.h"
#include "tests/ui/SimulatorSuite.h"
#include "tests/ui/UiTestSupport.h"

namespace zentrika::ui {
namespace {
using namespace zentrika::ui::test;
using agent::CertificateGroupDto;
using agent::CompanyCertificateDto;
using agent::CompanyListItemDto;
using agent::CompanyUserCertificateDto;

// Drives the certificate selection and loaded certificates dialogs through their widgets. Rows and
// Entries read list and combo texts, SelectionControls finds the selection dialog's widgets by
// object name, and each fixture starts ShowAsync and keeps the returned task so the result can be
// read once the window closes. CertificateSelectionSimulatorTest signs one suite-wide session in
// and routes every query through it. CertificateSelectionQueryTest gives the dialog
// HandAnsweredQueries instead: each query stays pending in a queue until the test answers or fails
// it in order, so the test decides when and how each reply arrives. LoadedCertificatesTest gets a
// fixed list and needs no queries.
QStringList Rows(QListWidget* list) {
    QStringList rows;
    for (int i = 0; i < list->count(); ++i) rows << list->item(i)->text();
    return rows;
}
QStringList Entries(QComboBox* combo) {
    QStringList entries;
    for (int i = 0; i < combo->count(); ++i) entries << combo->itemText(i);
    return entries;
}

// The controls of a selection window.
struct SelectionControls {
    // Looks every widget up once at construction; the struct owns none of them, and the dialog
    // must outlive it.
    explicit SelectionControls(QWidget* w)
        : company(Child<QComboBox>(w, "CompanyComboBox")),
          group(Child<QComboBox>(w, "GroupComboBox")),
          search(Child<QLineEdit>(w, "searchEdit")),
          available(Child<QListWidget>(w, "availableList")),
          selected(Child<QListWidget>(w, "selectedList")),
          status(Child<QLabel>(w, "statusLabel")),
          add(Child<QPushButton>(w, "addButton")),
          selectAll(Child<QPushButton>(w, "selectAllButton")),
          remove(Child<QPushButton>(w, "removeButton")),
          load(Child<QPushButton>(w, "loadButton")),
          cancel(Child<QPushButton>(w, "cancelButton")) {}
    QComboBox* company;
    QComboBox* group;
    QLineEdit* search;
    QListWidget* available;
    QListWidget* selected;
    QLabel* status;
    QPushButton* add;
    QPushButton* selectAll;
    QPushButton* remove;
    QPushButton* load;
    QPushButton* cancel;
};

// Uses ASSERT so the test returns on timeout, and streams the condition's source text so the
// failure names what was awaited; like any gtest ASSERT, it only works in functions returning
// void.
#define WAIT_FOR(condition) ASSERT_TRUE(QTest::qWaitFor([&] { return (condition); }, kWaitMs)) << #condition

// Polls isReady for up to kWaitMs; callers then read the result with QCoro::waitFor.
template <class T>
bool WaitReady(QCoro::Task<T>& task) {
    return QTest::qWaitFor([&] { return task.isReady(); }, kWaitMs);
}

// ---- Against the simulator

// The suite's simulator, with ana signed in to a session of the suite's own.
class CertificateSelectionSimulatorTest : public SimulatorSuite {
protected:
    // Runs once per suite after the simulator starts; login is awaited synchronously, so every
    // test begins signed in.
    static void SetUpTestSuite() {
        SimulatorSuite::SetUpTestSuite();
        session = new agent::ZentrikaApiSessionService(
            simulator->BaseUrl(), std::make_shared<agent::test::InMemoryCredentialStore>());
        session->LoginAsync(ana["UserName"], SecretString(ana["Password"].get<std::string>()), false).waitForFinished();
    }
    // Deletes the session before the simulator it talks to is torn down, the reverse of setup.
    static void TearDownTestSuite() {
        delete session;
        session = nullptr;
        SimulatorSuite::TearDownTestSuite();
    }
    // The lambdas capture nothing and read the static session when called, so they stay valid for
    // the whole suite.
    static CertificateQueries Queries() {
        CertificateQueries q;
        q.GetCompanies = [] { return session->GetCompaniesAsync(); };
        q.GetCertificateGroups = [](std::string c) { return session->GetCertificateGroupsAsync(c); };
        q.GetCompanyCertificates = [](std::string c, std::optional<std::string> g) {
            return session->GetCompanyCertificatesAsync(c, g);
        };
        q.GetMyCertificates = [](std::string c) { return session->GetMyCertificatesAsync(c); };
        return q;
    }
    // Waits until the available list has a row, meaning companies, groups and the first company's
    // certificates have all been answered before the test starts.
    void Open(std::vector<SelectableCertificate> preselected = {}) {
        main = MakeMainWindow();
        window = std::make_unique<CertificateSelectionDialog>(Queries(), preselected, main.get());
        controls = std::make_unique<SelectionControls>(window.get());
        shown.emplace(window->ShowAsync());
        ASSERT_TRUE(zentrika::test::WaitForFramedWindow(window.get()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return controls->available->count() > 0; }, kWaitMs));
    }
    // Selects the group entry and waits for its certificates.
    void ChooseGroup(const QString& label) {
        // findText matches the whole label; the ASSERT reports the label if no entry has it.
        const int index = controls->group->findText(label);
        ASSERT_GE(index, 0) << label.toStdString();
        controls->group->setCurrentIndex(index);
        // An empty status text is taken as the sign that the group's certificates have arrived,
        // since the dialog shows a loading text while a query runs.
        ASSERT_TRUE(QTest::qWaitFor([&] { return controls->status->text().isEmpty(); }, kWaitMs));
    }
    // Clears the selection first so only the given labels end up selected; each label must match
    // exactly one row.
    void SelectRows(QListWidget* list, const QStringList& labels) {
        list->clearSelection();
        for (const auto& label : labels) {
            auto found = list->findItems(label, Qt::MatchExactly);
            ASSERT_EQ(found.size(), 1) << label.toStdString();
            found[0]->setSelected(true);
        }
    }

    // Shared by every test in the suite and owned through SetUpTestSuite and TearDownTestSuite.
    static inline agent::ZentrikaApiSessionService* session = nullptr;
    std::unique_ptr<QWidget> main;
    std::unique_ptr<CertificateSelectionDialog> window;
    std::unique_ptr<SelectionControls> controls;
    std::optional<QCoro::Task<std::vector<SelectableCertificate>>> shown;
};

TEST_F(CertificateSelectionSimulatorTest, CompaniesGroupsLabelsSearchAndTheLoadedOrder) {
    Open();
    EXPECT_EQ(window->windowTitle(), "Zentrika Client");
    EXPECT_TRUE(InsideWorkArea(window.get()));
    EXPECT_EQ(Entries(controls->company),
              (QStringList{QStringLiteral("Bodegas Norte S.A."), QStringLiteral("Industrias Acme S.L.")}));
    controls->company->setCurrentIndex(1);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return controls->group->count() == 4 && controls->status->text().isEmpty(); }, kWaitMs));
    EXPECT_EQ(Entries(controls->group),
              (QStringList{QStringLiteral("Todos"), QStringLiteral("Mis certificados"),
                           QStringLiteral("Facturación"), QStringLiteral("Recursos Humanos")}));
    EXPECT_EQ(Rows(controls->available),
              (QStringList{QStringLiteral("ACME FACTURACION SELLO ELECTRONICO - Sello Acme Facturación [Compañía]"),
                           QStringLiteral("ACME RECURSOS HUMANOS - Firma Recursos Humanos [Compañía]"),
                           QStringLiteral("ACME SELLO LEGADO - Sello legado (clave PEM RSA) [Compañía]")}));

    // The search ignores case and is used untrimmed; only spaces show everything.
    QTest::keyClicks(controls->search, "SELLO LEG");
    // The upper-case text still matches the one row containing "SELLO LEGADO".
    EXPECT_EQ(Rows(controls->available).size(), 1);
    controls->search->clear();
    QTest::keyClicks(controls->search, "firma recursos");
    EXPECT_EQ(Rows(controls->available),
              QStringList{QStringLiteral("ACME RECURSOS HUMANOS - Firma Recursos Humanos [Compañía]")});
    controls->search->clear();
    QTest::keyClicks(controls->search, "   ");
    EXPECT_EQ(Rows(controls->available).size(), 3);
    controls->search->clear();

    // Add one, then the user's own certificate, then one more of a group.
    SelectRows(controls->available, {QStringLiteral("ACME SELLO LEGADO - Sello legado (clave PEM RSA) [Compañía]")});
    QTest::mouseClick(controls->add, Qt::LeftButton);
    EXPECT_EQ(Rows(controls->available).size(), 2);  // selected entries leave the available rows
    // Switching the group rebuilds the available rows from that group's certificates only.
    ChooseGroup(QStringLiteral("Mis certificados"));
    EXPECT_EQ(Rows(controls->available), QStringList{QStringLiteral("ANA GARCIA - Ana García (Acme) [Usuario]")});
    QTest::mouseClick(controls->selectAll, Qt::LeftButton);
    QTest::mouseClick(controls->add, Qt::LeftButton);
    QTest::mouseClick(controls->add, Qt::LeftButton);  // nothing selected any more: no duplicate
    ChooseGroup(QStringLiteral("Facturación"));
    EXPECT_EQ(Rows(controls->available),
              QStringList{QStringLiteral("ACME FACTURACION SELLO ELECTRONICO - Sello Acme Facturación [Compañía]")});
    QTest::mouseClick(controls->selectAll, Qt::LeftButton);
    QTest::mouseClick(controls->add, Qt::LeftButton);
    // The selected list shows its rows in label order, whatever order they were added in; the load
    // result below is checked against the adding order instead.
    EXPECT_EQ(Rows(controls->selected),
              (QStringList{QStringLiteral("ACME FACTURACION SELLO ELECTRONICO - Sello Acme Facturación [Compañía]"),
                           QStringLiteral("ACME SELLO LEGADO - Sello legado (clave PEM RSA) [Compañía]"),
                           QStringLiteral("ANA GARCIA - Ana García (Acme) [Usuario]")}));
    zentrika::test::SaveScreenshot("certificate_selection_window");

    // Remove one; the rest load in the order they were added, not the shown order.
    SelectRows(controls->selected, {QStringLiteral("ANA GARCIA - Ana García (Acme) [Usuario]")});
    QTest::mouseClick(controls->remove, Qt::LeftButton);
    EXPECT_EQ(Rows(controls->selected).size(), 2);
    // Expected result: the legacy seal first, then the invoicing seal. The user certificate was
    // removed and is absent.
    QTest::mouseClick(controls->load, Qt::LeftButton);
    ASSERT_TRUE(WaitReady(*shown));
    const auto result = QCoro::waitFor(*shown);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(result[0]->CommonName, "ACME SELLO LEGADO");
    EXPECT_EQ(result[1]->CommonName, "ACME FACTURACION SELLO ELECTRONICO");
    EXPECT_FALSE(window->isVisible());
}

TEST_F(CertificateSelectionSimulatorTest, LoadWithNothingSelectedKeepsTheWindowAndCancelReturnsNothing) {
    Open();
    // Nothing is selected yet, so loading must refuse with a status text and keep the window.
    QTest::mouseClick(controls->load, Qt::LeftButton);
    EXPECT_EQ(controls->status->text(), "Seleccione al menos un certificado.");
    EXPECT_TRUE(window->isVisible());
    QTest::mouseClick(controls->selectAll, Qt::LeftButton);
    QTest::mouseClick(controls->add, Qt::LeftButton);
    // Cancel discards the selection just filled, so the task's result is empty.
    QTest::mouseClick(controls->cancel, Qt::LeftButton);
    ASSERT_TRUE(WaitReady(*shown));
    EXPECT_TRUE(QCoro::waitFor(*shown).empty());
}

TEST_F(CertificateSelectionSimulatorTest, PreselectionStaysAndTheCloseButtonReturnsNothing) {
    // Three preselected entries: one with empty name and alias, shown with placeholder texts; one
    // with the same Id, dropped as a duplicate; and one with a blank Id, also dropped. The single
    // row is tagged as a user certificate because of its DTO type.
    auto loaded = std::make_shared<CompanyUserCertificateDto>();
    loaded->Id = "loaded-1";
    loaded->CommonName = "";
    loaded->Alias = "";
    auto duplicate = std::make_shared<CompanyCertificateDto>();
    duplicate->Id = "loaded-1";
    auto blank = std::make_shared<CompanyCertificateDto>();
    blank->Id = "  ";
    Open({loaded, duplicate, blank});
    EXPECT_EQ(Rows(controls->selected),
              QStringList{QStringLiteral("(Sin nombre común) - (Sin alias) [Usuario]")});
    // Closing the window like its close button returns nothing, just as cancel does.
    CloseActiveWindowLikeTheCloseButton();
    ASSERT_TRUE(WaitReady(*shown));
    EXPECT_TRUE(QCoro::waitFor(*shown).empty());
}

// ---- Against queries the test answers by hand

struct HandAnsweredQueries {
    // fail and answer both capture the same promise; a test resolves each call through exactly one
    // of them.
    struct Call {
        std::string what;  // "companies", "groups <id>", "all <id>", "mine <id>", "group <id> <g>"
        std::function<void(std::exception_ptr)> fail;
        std::function<void()> answer;
    };
    // Kept in the order the dialog issues its queries; Answer and Fail take from the front, so
    // tests must name calls in that order.
    std::deque<Call> calls;

    // Starts a promise, queues the call and returns its still unfinished future. The value is
    // moved into the answer lambda and copied into the promise when answered.
    template <class T>
    QFuture<T> Pending(std::string what, T value) {
        auto promise = std::make_shared<QPromise<T>>();
        promise->start();
        calls.push_back({std::move(what),
                         [promise](std::exception_ptr e) {
                             promise->setException(e);
                             promise->finish();
                         },
                         [promise, value = std::move(value)] {
                             promise->addResult(value);
                             promise->finish();
                         }});
        return promise->future();
    }
    // The lambdas capture this, so this object must outlive the dialog that calls them. Companies
    // come back unsorted, with one blank id; each company c gets one group "g-c" and one
    // certificate "cert-c". E.g. GetCompanyCertificates("b", no group) queues "all b" and yields
    // the row "Certificado b - alias b [Compañía]".
    CertificateQueries Make() {
        CertificateQueries q;
        q.GetCompanies = [this] {
            return Pending<std::vector<CompanyListItemDto>>(
                "companies", {{"b", "Beta"}, {"a", "Alfa"}, {" ", "Sin id"}});
        };
        q.GetCertificateGroups = [this](std::string c) {
            return Pending<std::vector<CertificateGroupDto>>("groups " + c, {{"g-" + c, "Grupo " + c, c}});
        };
        q.GetCompanyCertificates = [this](std::string c, std::optional<std::string> g) {
            CompanyCertificateDto cert;
            cert.Id = "cert-" + c;
            cert.CommonName = "Certificado " + c;
            cert.Alias = "alias " + c;
            return Pending<std::vector<CompanyCertificateDto>>((g ? "group " : "all ") + c, {cert});
        };
        q.GetMyCertificates = [this](std::string c) {
            return Pending<std::vector<CompanyUserCertificateDto>>("mine " + c, {});
        };
        return q;
    }
    // Waits for the next call, checks what it asks and answers it.
    bool Answer(const std::string& what) {
        // Returns false on timeout so callers can wrap it in ASSERT_TRUE.
        if (!QTest::qWaitFor([&] { return !calls.empty(); }, kWaitMs)) return false;
        Call call = std::move(calls.front());
        calls.pop_front();
        // Uses EXPECT, so a call out of order is reported but still answered, and the dialog does
        // not stall.
        EXPECT_EQ(call.what, what);
        call.answer();
        return true;
    }
    bool Fail(const std::string& what, const std::string& message) {
        if (!QTest::qWaitFor([&] { return !calls.empty(); }, kWaitMs)) return false;
        Call call = std::move(calls.front());
        calls.pop_front();
        EXPECT_EQ(call.what, what);
        // The dialog shows the error's message after its own prefix, as the tests below check.
        call.fail(std::make_exception_ptr(Error::InvalidState(message)));
        return true;
    }
};

// Open does not wait for anything: no list can fill until the test answers the pending queries.
class CertificateSelectionQueryTest : public ::testing::Test {
protected:
    void Open(std::vector<SelectableCertificate> preselected = {}) {
        main = MakeMainWindow();
        window = std::make_unique<CertificateSelectionDialog>(queries.Make(), preselected, main.get());
        controls = std::make_unique<SelectionControls>(window.get());
        shown.emplace(window->ShowAsync());
    }
    // Declared before window, so it is destroyed after the dialog and the captured this stays
    // valid while the dialog lives.
    HandAnsweredQueries queries;
    std::unique_ptr<QWidget> main;
    std::unique_ptr<CertificateSelectionDialog> window;
    std::unique_ptr<SelectionControls> controls;
    std::optional<QCoro::Task<std::vector<SelectableCertificate>>> shown;
};

TEST_F(CertificateSelectionQueryTest, OnlyTheLastChosenCompanyIsShown) {
    Open();
    ASSERT_TRUE(queries.Answer("companies"));
    // After the companies arrive, the list is sorted with Alfa first and without the blank-id
    // company, and a groups query for Alfa follows.
    WAIT_FOR(queries.calls.size() == 1);  // Alfa's groups asked for
    EXPECT_EQ(Entries(controls->company), (QStringList{QStringLiteral("Alfa"), QStringLiteral("Beta")}));
    EXPECT_EQ(controls->status->text(), "Cargando grupos de certificados...");
    // The user moves on to Beta while Alfa's groups are still on their way.
    controls->company->setCurrentIndex(1);
    // Beta's groups query is queued behind Alfa's, which is still unanswered.
    ASSERT_TRUE(QTest::qWaitFor([&] { return queries.calls.size() == 2; }, kWaitMs));
    ASSERT_TRUE(queries.Answer("groups a"));  // late: discarded
    ASSERT_TRUE(queries.Answer("groups b"));
    // With Beta's groups in and no group chosen, the dialog asks for all of Beta's certificates.
    ASSERT_TRUE(queries.Answer("all b"));
    WAIT_FOR(controls->available->count() == 1);
    EXPECT_EQ(Entries(controls->group),
              (QStringList{QStringLiteral("Todos"), QStringLiteral("Mis certificados"), QStringLiteral("Grupo b")}));
    EXPECT_EQ(Rows(controls->available), QStringList{QStringLiteral("Certificado b - alias b [Compañía]")});
    EXPECT_FALSE(controls->status->isVisible());
    // No further query is pending: the late answer for Alfa started none.
    EXPECT_TRUE(queries.calls.empty());
}

TEST_F(CertificateSelectionQueryTest, AFailedCertificateQueryKeepsTheSelection) {
    auto loaded = std::make_shared<CompanyCertificateDto>();
    loaded->Id = "loaded";
    loaded->CommonName = "Cargado";
    loaded->Alias = "ya";
    Open({loaded});
    ASSERT_TRUE(queries.Answer("companies"));
    ASSERT_TRUE(queries.Answer("groups a"));
    // The certificate query fails with a message that must appear after the dialog's error prefix.
    ASSERT_TRUE(queries.Fail("all a", "Servicio no disponible (503)"));
    WAIT_FOR(controls->status->text().startsWith("Error"));
    EXPECT_EQ(controls->status->text(), "Error cargando certificados: Servicio no disponible (503)");
    EXPECT_EQ(controls->available->count(), 0);
    // The preselected certificate stays selected even though the available list is empty.
    EXPECT_EQ(Rows(controls->selected), QStringList{QStringLiteral("Cargado - ya [Compañía]")});

    // A failed group query shows its text and keeps everything else.
    controls->company->setCurrentIndex(1);
    ASSERT_TRUE(queries.Fail("groups b", "sin grupos"));
    WAIT_FOR(controls->status->text().contains("grupos:"));
    EXPECT_EQ(controls->status->text(), "Error cargando grupos: sin grupos");
    EXPECT_EQ(controls->selected->count(), 1);
}

TEST_F(CertificateSelectionQueryTest, NoCompaniesOrAFailedCompanyQueryEndInTheirTexts) {
    Open();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !queries.calls.empty(); }, kWaitMs));
    // Failed directly rather than through Fail, so the call's text goes unchecked.
    queries.calls.front().fail(std::make_exception_ptr(Error::InvalidState("<h1>502</h1>")));
    queries.calls.pop_front();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controls->status->text().startsWith("Error"); }, kWaitMs));
    EXPECT_EQ(controls->status->text(), "Error cargando compañías: <h1>502</h1>");
    // PlainText makes the HTML-like message show literally rather than as markup.
    EXPECT_EQ(controls->status->textFormat(), Qt::PlainText);
    EXPECT_TRUE(window->isVisible());

    // A service without companies.
    HandAnsweredQueries empty;
    CertificateQueries q = empty.Make();
    q.GetCompanies = [&empty] { return empty.Pending<std::vector<CompanyListItemDto>>("companies", {}); };
    CertificateSelectionDialog none(q, {}, main.get());
    SelectionControls c(&none);
    auto task = none.ShowAsync();
    ASSERT_TRUE(empty.Answer("companies"));
    WAIT_FOR(c.status->text().startsWith("No hay"));
    EXPECT_EQ(c.status->text(), "No hay compañías disponibles.");
    EXPECT_EQ(c.company->count(), 0);
    EXPECT_EQ(c.group->count(), 0);
    // Closing ends the ShowAsync task, which the wait below confirms.
    none.close();
    ASSERT_TRUE(WaitReady(task));
}

TEST_F(CertificateSelectionQueryTest, ClosingDuringAQueryIsSafe) {
    Open();
    ASSERT_TRUE(queries.Answer("companies"));
    // Alfa's groups query is left pending on purpose.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !queries.calls.empty(); }, kWaitMs));  // groups a
    ASSERT_TRUE(zentrika::test::WaitForFramedWindow(window.get()));
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kWaitMs));
    CloseActiveWindowLikeTheCloseButton();
    ASSERT_TRUE(WaitReady(*shown));
    EXPECT_TRUE(QCoro::waitFor(*shown).empty());
    // The dialog is destroyed while that query is still unanswered.
    window.reset();  // gone while its query still runs
    ASSERT_TRUE(queries.Answer("groups a"));
    // The answer reaches a coroutine whose window is gone: it ends without asking for more.
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    // No new query queued shows the coroutine stopped without touching the destroyed window.
    EXPECT_TRUE(queries.calls.empty());
}

// ---- Loaded certificates

class LoadedCertificatesTest : public ::testing::Test {
protected:
    // Four items, unsorted, one with a blank id; ShowAsync starts and the window is framed before
    // each test.
    void SetUp() override {
        main = MakeMainWindow();
        window = std::make_unique<LoadedCertificatesDialog>(
            std::vector<LoadedCertificateItem>{{"id-3", "Zeta", "z"},
                                               {"id-1", "Alfa", ""},
                                               {"xyz-2", "Beta", "b"},
                                               {" ", "Sin id", "x"}},
            main.get());
        list = Child<QListWidget>(window.get(), "loadedList");
        search = Child<QLineEdit>(window.get(), "searchEdit");
        status = Child<QLabel>(window.get(), "statusLabel");
        shown.emplace(window->ShowAsync());
        ASSERT_TRUE(zentrika::test::WaitForFramedWindow(window.get()));
    }
    std::unique_ptr<QWidget> main;
    std::unique_ptr<LoadedCertificatesDialog> window;
    QListWidget* list = nullptr;
    QLineEdit* search = nullptr;
    QLabel* status = nullptr;
    std::optional<QCoro::Task<std::vector<std::string>>> shown;
};

TEST_F(LoadedCertificatesTest, SortedLabelsAndSelectAllTakesOnlyTheVisibleRows) {
    EXPECT_EQ(window->windowTitle(), "Certificados cargados");
    EXPECT_TRUE(InsideWorkArea(window.get()));
    // Rows are sorted by name and read "name (alias)"; the blank-id item is dropped.
    EXPECT_EQ(Rows(list), (QStringList{QStringLiteral("Alfa ()"), QStringLiteral("Beta (b)"),
                                       QStringLiteral("Zeta (z)")}));
    zentrika::test::SaveScreenshot("loaded_certificates_window");
    QTest::keyClicks(search, "ID-");  // part of an Id, another case
    EXPECT_EQ(Rows(list), (QStringList{QStringLiteral("Alfa ()"), QStringLiteral("Zeta (z)")}));
    // Select all takes only the two filtered rows; Remove returns their ids in shown row order,
    // Alfa's before Zeta's.
    QTest::mouseClick(Child<QPushButton>(window.get(), "selectAllButton"), Qt::LeftButton);
    QTest::mouseClick(Child<QPushButton>(window.get(), "removeButton"), Qt::LeftButton);
    ASSERT_TRUE(WaitReady(*shown));
    EXPECT_EQ(QCoro::waitFor(*shown), (std::vector<std::string>{"id-1", "id-3"}));
}

TEST_F(LoadedCertificatesTest, RemoveNeedsASelectionAndClosingRemovesNothing) {
    list->selectAll();
    QTest::keyClicks(search, "beta");  // rows rebuilt: the hidden ones are no longer selected
    // With nothing selected, Remove must refuse, show its status text and keep the window open.
    list->clearSelection();
    QTest::mouseClick(Child<QPushButton>(window.get(), "removeButton"), Qt::LeftButton);
    EXPECT_EQ(status->text(), "Seleccione al menos un certificado para eliminar.");
    EXPECT_TRUE(status->isVisible());
    EXPECT_TRUE(window->isVisible());
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get(), kWaitMs));
    CloseActiveWindowLikeTheCloseButton();
    ASSERT_TRUE(WaitReady(*shown));
    EXPECT_TRUE(QCoro::waitFor(*shown).empty());
}

}  // namespace
}  // namespace zentrika::ui
