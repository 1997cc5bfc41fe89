// The real main window over the real session, its pipe server in this test's private runtime
// folder and the certificate service simulator, driven as a user would: the first activation, a
// wrong then a right password, the master password, loading two groups of a company, signing
// through the key storage provider (checked with openssl), removing two, a load that fails half
// way, minimising into the tray and back, logout, closing and a restart that restores the
// remembered session. A screenshot at each step.

#include <gtest/gtest.h>

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QMenu>
#include <QTableWidget>
#include <algorithm>
#include <set>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <atomic>

#include "agent/ui/CertificateSelectionDialog.h"
#include "agent/ui/LoadedCertificatesDialog.h"
#include "agent/ui/LoginDialog.h"
#include "agent/ui/MainWindow.h"
#include "agent/ui/MasterPasswordDialog.h"
#include "agent/ui/SystemTrayIcon.h"
#include "platform/LocalPipe.h"
#include "protocol/Messages.h"
#include "protocol/PipeCall.h"
#include "protocol/Protocol.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MemoryScan.h"
#include "tests/support/SimulatorProcess.h"
#include "tests/support/WaitUntil.h"
#include "tests/ui/SimulatorSuite.h"
#include "tests/support/TestEnvironment.h"
#include "tests/ui/UiTestSupport.h"
#include "tools/keytool/ProviderLibrary.h"

namespace zentrika::ui {
namespace {
using namespace zentrika::ui::test;
using zentrika::test::SaveScreenshot;

constexpr const char* kProviderColumn = "\tZentrika Key Storage Provider\t";

std::string Openssl() { return QStandardPaths::findExecutable(QStringLiteral("openssl")).toStdString(); }

std::string Text(const QLabel* label) { return label->text().toStdString(); }

// The visible top-level window of type T parented to `owner`, once there is one.
template <class T>
T* WaitForWindow(QWidget* owner) {
    T* found = nullptr;
    const bool shown = QTest::qWaitFor([&] {
        for (auto* candidate : owner->findChildren<T*>(Qt::FindDirectChildrenOnly))
            if (candidate->isVisible()) found = candidate;
        return found != nullptr;
    }, kWaitMs);
    if (shown) zentrika::test::WaitForFramedWindow(found);
    return found;
}

// What the program builds: the run's session with its pipe server, and the window handed it.
// The window goes first, the session after it.
class Agent {
public:
    Agent() = default;
    Agent(std::unique_ptr<agent::AgentSession> session, std::unique_ptr<MainWindow> window)
        : session_(std::move(session)), window_(std::move(window)) {}
    Agent(Agent&&) = default;
    Agent& operator=(Agent&& other) {
        reset();
        session_ = std::move(other.session_);
        window_ = std::move(other.window_);
        return *this;
    }
    ~Agent() { reset(); }
    void reset() {
        window_.reset();
        session_.reset();
    }
    MainWindow* get() const { return window_.get(); }
    MainWindow* operator->() const { return window_.get(); }

private:
    std::unique_ptr<agent::AgentSession> session_;
    std::unique_ptr<MainWindow> window_;
};

class MainWindowTest : public SimulatorSuite {
protected:
    void SetUp() override {
        work = zentrika::test::MakeTempFolder("main");
        credentialFile = work / "credentials.bin";
        loadedSelectionFile = work / "loaded.json";
        providers = work / "providers.conf";
        std::ofstream(providers) << "Zentrika Key Storage Provider=" << ZENTRIKA_KSP_PATH << "\n";
    }

    Agent OpenWindow() {
        agent::AgentSessionOptions options;
        options.apiBaseUrl = simulator->BaseUrl();
        options.credentialFile = credentialFile;
        options.loadedSelectionFile = loadedSelectionFile;
        auto session = std::make_unique<agent::AgentSession>(options);
        session->StartPipeServer();
        auto made = std::make_unique<MainWindow>(*session, "");
        Agent window(std::move(session), std::move(made));
        window->show();
        EXPECT_TRUE(zentrika::test::WaitForFramedWindow(window.get()));
        window->activateWindow();
        // The first activation restores the remembered session under the busy guard.
        EXPECT_TRUE(QTest::qWaitFor([&] { return window->TrayIcon() != nullptr && !window->Shell().IsBusy() &&
                                                 window->ViewModel().TokenStatus() != "Sin sesión activa"; },
                                    kWaitMs));
        return window;
    }

    static QLabel* Line(MainWindow* window, const char* name) { return Child<QLabel>(window, name); }
    static QPushButton* Button(QWidget* window, const char* name) { return Child<QPushButton>(window, name); }

    zentrika::test::e2e::RunResult Tool(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {ZENTRIKA_KEYTOOL_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return zentrika::test::e2e::RunToExit(argv, {{"ZENTRIKA_PROVIDERS_FILE", providers.string()}},
                                              std::chrono::seconds(120));
    }
    // How many certificates the key tool finds bound to the provider in the store.
    int BoundInStore() {
        const auto list = Tool({"list"});
        EXPECT_EQ(list.exitCode, 0) << list.err;
        int count = 0;
        for (std::size_t at = list.out.find(kProviderColumn); at != std::string::npos;
             at = list.out.find(kProviderColumn, at + 1))
            ++count;
        return count;
    }
    // Signs through the provider and verifies the signature with openssl against the
    // certificate the service published.
    void ExpectSignsAndDecryptsCheckedWithOpenssl(const std::string& certificateId) {
        SCOPED_TRACE(certificateId);
        const auto message = work / "message.txt", signature = work / "signature.bin";
        const auto certificate = work / "certificate.pem", publicKey = work / "public.pem";
        std::ofstream(message) << "firmado desde la ventana " << certificateId;
        std::ofstream(certificate) << simulator->Certificate(certificateId)["CertificatePem"].get<std::string>();
        const auto sign = Tool({"sign", "--key-name", certificateId, "--in", message.string(), "--hash",
                                "sha256", "--out", signature.string()});
        ASSERT_EQ(sign.exitCode, 0) << sign.err;
        const auto key = zentrika::test::e2e::RunToExit(
            {Openssl(), "x509", "-pubkey", "-noout", "-in", certificate.string(), "-out", publicKey.string()});
        ASSERT_EQ(key.exitCode, 0) << key.err;
        const auto verify = zentrika::test::e2e::RunToExit({Openssl(), "dgst", "-sha256", "-verify",
                                                            publicKey.string(), "-signature",
                                                            signature.string(), message.string()});
        EXPECT_EQ(verify.exitCode, 0) << verify.out << verify.err;
        EXPECT_NE(verify.out.find("Verified OK"), std::string::npos) << verify.out;

        // And decrypts what openssl encrypted to the same certificate.
        const auto secret = work / "secret.txt", cipher = work / "cipher.bin", plain = work / "plain.bin";
        const std::string text = "descifrado desde la ventana " + certificateId;
        std::ofstream(secret) << text;
        const auto encrypt = zentrika::test::e2e::RunToExit({Openssl(), "pkeyutl", "-encrypt", "-pubin", "-inkey",
                                                             publicKey.string(), "-in", secret.string(), "-out",
                                                             cipher.string()});
        ASSERT_EQ(encrypt.exitCode, 0) << encrypt.err;
        const auto decrypt = Tool({"decrypt", "--key-name", certificateId, "--in", cipher.string(), "--padding",
                                   "pkcs1", "--out", plain.string()});
        ASSERT_EQ(decrypt.exitCode, 0) << decrypt.err;
        std::ifstream in(plain, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
    }

    // Signs in through the login dialog (the window's login button).
    void SignInThroughTheDialog(MainWindow* window, bool remember) {
        QTest::mouseClick(Button(window, "OpenLoginButton"), Qt::LeftButton);
        auto* dialog = WaitForWindow<LoginDialog>(window);
        ASSERT_NE(dialog, nullptr);
        QTest::keyClicks(Child<QLineEdit>(dialog, "userNameEdit"), QString::fromStdString(ana["UserName"]));
        Child<QCheckBox>(dialog, "rememberCheckBox")->setChecked(remember);
        auto* password = Child<QLineEdit>(dialog, "passwordEdit");
        QTest::keyClicks(password, QString::fromStdString(ana["Password"]));
        QTest::keyClick(password, Qt::Key_Return);
        ASSERT_TRUE(QTest::qWaitFor([&] { return window->ViewModel().IsLoggedIn() && !window->Shell().IsBusy(); },
                                    kWaitMs));
    }

    // Opens the selection window (through the master password prompt when asked), picks every
    // certificate of the first company's "Todos" and "Mis certificados" and loads them; answers
    // how many were chosen.
    int LoadCompanyCertificates(MainWindow* window, bool expectMasterPassword, bool rememberMasterPassword = false) {
        QTest::mouseClick(Button(window, "GetCertificatesButton"), Qt::LeftButton);
        if (expectMasterPassword) {
            auto* prompt = WaitForWindow<MasterPasswordDialog>(window);
            EXPECT_NE(prompt, nullptr);
            if (!prompt) return -1;
            SaveScreenshot("main_window_master_password");
            auto* password = Child<QLineEdit>(prompt, "passwordEdit");
            password->clear();
            Child<QCheckBox>(prompt, "rememberCheckBox")->setChecked(rememberMasterPassword);
            QTest::keyClicks(password, QString::fromStdString(ana["MasterPassword"]));
            QTest::keyClick(password, Qt::Key_Return);
        }
        auto* selection = WaitForWindow<CertificateSelectionDialog>(window);
        EXPECT_NE(selection, nullptr);
        if (!selection) return -1;
        auto* groups = Child<QComboBox>(selection, "GroupComboBox");
        auto* available = Child<QListWidget>(selection, "availableList");
        auto* selected = Child<QListWidget>(selection, "selectedList");
        auto* companies = Child<QComboBox>(selection, "CompanyComboBox");
        EXPECT_TRUE(QTest::qWaitFor([&] { return companies->count() >= 2 && available->count() > 0; }, kWaitMs));
        // The company where the user also has certificates of their own.
        companies->setCurrentIndex(companies->findText(QStringLiteral("Industrias Acme S.L.")));
        groups->setCurrentIndex(0);  // "Todos"
        EXPECT_TRUE(QTest::qWaitFor([&] {
            return available->count() > 0 && available->item(0)->text().startsWith(QStringLiteral("ACME"));
        }, kWaitMs));
        QTest::mouseClick(Button(selection, "selectAllButton"), Qt::LeftButton);
        QTest::mouseClick(Button(selection, "addButton"), Qt::LeftButton);
        if (!expectMasterPassword) {  // the earlier set is preselected: "Todos" completes it
            const int chosen = selected->count();
            QTest::mouseClick(Button(selection, "loadButton"), Qt::LeftButton);
            return chosen;
        }
        groups->setCurrentIndex(1);  // "Mis certificados"
        EXPECT_TRUE(QTest::qWaitFor([&] {
            if (available->count() == 0) return false;
            for (int i = 0; i < available->count(); ++i)
                if (!available->item(i)->text().endsWith(QStringLiteral("[Usuario]"))) return false;
            return true;
        }, kWaitMs));
        QTest::mouseClick(Button(selection, "selectAllButton"), Qt::LeftButton);
        QTest::mouseClick(Button(selection, "addButton"), Qt::LeftButton);
        const int chosen = selected->count();
        SaveScreenshot("main_window_certificate_selection");
        QTest::mouseClick(Button(selection, "loadButton"), Qt::LeftButton);
        return chosen;
    }

    std::filesystem::path work, credentialFile, loadedSelectionFile, providers;
};

TEST_F(MainWindowTest, AUserSignsInLoadsSignsRemovesMinimisesLogsOutClosesAndRestarts) {
    auto window = OpenWindow();
    // ---- First activation: signed out, no message.
    EXPECT_EQ(window->windowTitle(), "Zentrika Client");
    EXPECT_EQ(Text(Line(window.get(), "TokenStatusText")), "No se ha iniciado sesión");
    EXPECT_EQ(Text(Line(window.get(), "UserText")), "Usuario: no disponible");
    EXPECT_EQ(Text(Line(window.get(), "CertificateStatusText")), "Certificados no cargados");
    EXPECT_TRUE(Button(window.get(), "OpenLoginButton")->isVisible());
    EXPECT_FALSE(Button(window.get(), "LogoutButton")->isVisible());
    EXPECT_FALSE(window->TrayIcon()->IsShown());
    EXPECT_TRUE(InsideWorkArea(window.get()));
    SaveScreenshot("main_window_first_activation");

    // ---- A wrong password: the same dialog again with the service's text; then the right one.
    QTest::mouseClick(Button(window.get(), "OpenLoginButton"), Qt::LeftButton);
    auto* login = WaitForWindow<LoginDialog>(window.get());
    ASSERT_NE(login, nullptr);
    EXPECT_TRUE(window->Shell().IsBusy());
    auto* user = Child<QLineEdit>(login, "userNameEdit");
    auto* password = Child<QLineEdit>(login, "passwordEdit");
    QTest::keyClicks(user, QString::fromStdString(ana["UserName"]));
    Child<QCheckBox>(login, "rememberCheckBox")->setChecked(true);
    QTest::keyClicks(password, "equivocada");
    QTest::keyClick(password, Qt::Key_Return);
    auto* status = Child<QLabel>(login, "statusLabel");
    ASSERT_TRUE(QTest::qWaitFor([&] { return login->isVisible() && status->isVisible(); }, kWaitMs));
    EXPECT_EQ(user->text().toStdString(), ana["UserName"]);
    EXPECT_FALSE(window->ViewModel().IsLoggedIn());
    SaveScreenshot("main_window_wrong_password");
    EXPECT_EQ(password->text(), QStringLiteral("equivocada"));  // kept: replaced below
    QTest::keyClick(password, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(password, QString::fromStdString(ana["Password"]));
    QTest::keyClick(password, Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->ViewModel().IsLoggedIn() && !window->Shell().IsBusy(); },
                                kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Text(Line(window.get(), "UserText")) != "Usuario: no disponible"; },
                                kWaitMs));
    EXPECT_EQ(Text(Line(window.get(), "TokenStatusText")), "Sesión iniciada correctamente");
    EXPECT_EQ(Text(Line(window.get(), "UserText")), "Usuario: " + ana["Email"].get<std::string>());
    EXPECT_FALSE(Button(window.get(), "OpenLoginButton")->isVisible());
    EXPECT_TRUE(Button(window.get(), "LogoutButton")->isVisible());
    SaveScreenshot("main_window_signed_in");

    // ---- Master password, then a company's "Todos" and "Mis certificados".
    const int chosen = LoadCompanyCertificates(window.get(), true);
    ASSERT_GT(chosen, 2);
    const std::string loadedText = "Certificados cargados: " + std::to_string(chosen);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Text(Line(window.get(), "CertificateStatusText")) == loadedText; },
                                kWaitMs))
        << Text(Line(window.get(), "CertificateStatusText"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Shell().IsBusy(); }, kWaitMs));
    SaveScreenshot("main_window_certificates_loaded");

    // ---- The provider finds them in the store and signs while the window serves.
    EXPECT_EQ(BoundInStore(), chosen);
    const auto loaded = window->Session().LoadedCertificates();
    ASSERT_EQ(static_cast<int>(loaded.size()), chosen);
    ExpectSignsAndDecryptsCheckedWithOpenssl(loaded.front()->Id);
    ExpectSignsAndDecryptsCheckedWithOpenssl(loaded.back()->Id);

    // ---- The list shows them; the activity list shows what the key tool did, newest first,
    // and a request for a certificate that is not loaded as refused.
    auto* certificates = Child<QTableWidget>(window.get(), "certificatesTable");
    ASSERT_EQ(certificates->rowCount(), chosen);
    EXPECT_EQ(certificates->item(0, 0)->text().toStdString(), loaded.front()->CommonName);
    EXPECT_EQ(certificates->item(0, 1)->text().toStdString(), loaded.front()->Alias);
    EXPECT_EQ(certificates->item(0, 2)->text().toStdString(),
              simulator->Company(loaded.front()->CompanyId)["Name"].get<std::string>());
    {
        // This program asks the provider for a key that is not loaded: the agent refuses it.
        auto library = keytool::ProviderLibrary::Load(ZENTRIKA_KSP_PATH, "Zentrika Key Storage Provider");
        auto provider = library->OpenProvider();
        EXPECT_ANY_THROW(provider->OpenKey("no-cargado"));
    }
    auto* activity = Child<QTableWidget>(window.get(), "activityTable");
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return activity->rowCount() > 0 && activity->item(0, 2)->text() == QStringLiteral("no-cargado");
    }, kWaitMs));
    EXPECT_EQ(activity->item(0, 4)->text(), "Rechazada");
    EXPECT_EQ(activity->item(0, 3)->text(), "Clave pública");
    // Programs by their executable and pid.
    EXPECT_EQ(activity->item(0, 1)->text().toStdString(),
              std::filesystem::read_symlink("/proc/self/exe").string() + " (" +
                  std::to_string(::getpid()) + ")");
    std::set<std::string> seen;
    for (int row = 1; row < activity->rowCount(); ++row) {
        EXPECT_TRUE(QRegularExpression(QStringLiteral("/zentrika-keytool \\([0-9]+\\)$"))
                        .match(activity->item(row, 1)->text())
                        .hasMatch())
            << activity->item(row, 1)->text().toStdString();
        EXPECT_EQ(activity->item(row, 4)->text(), "Completada");
        seen.insert(activity->item(row, 3)->text().toStdString() + " " + activity->item(row, 2)->text().toStdString());
    }
    for (const auto& used : {loaded.front(), loaded.back()}) {
        EXPECT_EQ(seen.count("Firma " + used->CommonName), 1u) << used->CommonName;
        EXPECT_EQ(seen.count("Descifrado " + used->CommonName), 1u) << used->CommonName;
    }
    SaveScreenshot("main_window_activity");

    // ---- Removing two updates the count.
    QTest::mouseClick(Button(window.get(), "ShowLoadedCertificatesButton"), Qt::LeftButton);
    auto* loadedWindow = WaitForWindow<LoadedCertificatesDialog>(window.get());
    ASSERT_NE(loadedWindow, nullptr);
    auto* rows = Child<QListWidget>(loadedWindow, "loadedList");
    ASSERT_EQ(rows->count(), chosen);
    rows->item(0)->setSelected(true);
    rows->item(1)->setSelected(true);
    SaveScreenshot("main_window_loaded_certificates");
    QTest::mouseClick(Button(loadedWindow, "removeButton"), Qt::LeftButton);
    const std::string afterRemoval = "Certificados cargados: " + std::to_string(chosen - 2);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Text(Line(window.get(), "CertificateStatusText")) == afterRemoval; },
                                kWaitMs));
    EXPECT_EQ(BoundInStore(), chosen - 2);
    const auto before = window->Session().LoadedCertificates();

    // ---- A load that fails half way: store, registry and count as before, the error shown.
    simulator->AddFault("GET /v1/company-certificates/*/public-part:status=500");
    const int again = LoadCompanyCertificates(window.get(), false);
    ASSERT_GT(again, 0);
    QMessageBox* box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (auto* candidate : window->findChildren<QMessageBox*>())
            if (candidate->isVisible()) box = candidate;
        return box != nullptr;
    }, kWaitMs));
    EXPECT_EQ(box->windowTitle(), "Error obteniendo certificados");
    // The line keeps telling how many stay loaded, and that they work.
    EXPECT_EQ(Text(Line(window.get(), "CertificateStatusText")), ShellFlows::FailedLoadStatus(chosen - 2));
    SaveScreenshot("main_window_load_failed");
    box->button(QMessageBox::Ok) ? QTest::mouseClick(box->button(QMessageBox::Ok), Qt::LeftButton)
                                 : box->buttons().front()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Shell().IsBusy(); }, kWaitMs));
    simulator->ClearFaults();
    const auto after = window->Session().LoadedCertificates();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i]->Id, before[i]->Id);
    EXPECT_EQ(BoundInStore(), chosen - 2);
    ExpectSignsAndDecryptsCheckedWithOpenssl(after.front()->Id);

    // ---- Minimise: the window leaves, the icon shows; a click on the icon brings it back.
    // Minimised through the window manager, as its title-bar button does.
    Xdotool({QStringLiteral("windowminimize"), QString::number(window->winId())});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible() && window->TrayIcon()->IsShown(); }, kWaitMs));
    SaveScreenshot("main_window_in_tray");
    emit window->TrayIcon()->NativeIcon()->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible() && !window->isMinimized() &&
                                             !window->TrayIcon()->IsShown(); }, kWaitMs))
        << "visible " << window->isVisible() << " minimised " << window->isMinimized() << " icon "
        << window->TrayIcon()->IsShown();
    SaveScreenshot("main_window_restored_from_tray");

    // ---- Logout empties the store and forgets the saved session.
    QTest::mouseClick(Button(window.get(), "LogoutButton"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->ViewModel().IsLoggedIn() && !window->Shell().IsBusy(); },
                                kWaitMs));
    EXPECT_EQ(Text(Line(window.get(), "TokenStatusText")), "No se ha iniciado sesión");
    EXPECT_EQ(Text(Line(window.get(), "UserText")), "Usuario: no disponible");
    EXPECT_EQ(Text(Line(window.get(), "CertificateStatusText")), "Certificados no cargados");
    EXPECT_EQ(BoundInStore(), 0);
    SaveScreenshot("main_window_logged_out");
    window.reset();
    window = OpenWindow();  // nothing remembered: still signed out, no message
    EXPECT_FALSE(window->ViewModel().IsLoggedIn());
    EXPECT_TRUE(window->findChildren<QMessageBox*>().isEmpty());

    // ---- Closing empties the store and removes the socket; a restart restores the session.
    SignInThroughTheDialog(window.get(), true);
    const int reloaded = LoadCompanyCertificates(window.get(), true);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return Text(Line(window.get(), "CertificateStatusText")) == "Certificados cargados: " + std::to_string(reloaded);
    }, kWaitMs));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Shell().IsBusy(); }, kWaitMs));
    const std::filesystem::path socket = platform::PipeSocketPath(platform::kPipeName);
    EXPECT_TRUE(std::filesystem::exists(socket)) << socket;
    window->close();
    EXPECT_TRUE(window->IsClosedDown());
    EXPECT_EQ(BoundInStore(), 0);
    EXPECT_FALSE(std::filesystem::exists(socket));
    window.reset();

    window = OpenWindow();
    EXPECT_TRUE(window->ViewModel().IsLoggedIn());
    EXPECT_EQ(Text(Line(window.get(), "TokenStatusText")), "Sesión iniciada correctamente");
    EXPECT_EQ(Text(Line(window.get(), "CertificateStatusText")), "Certificados no cargados");
    SaveScreenshot("main_window_restarted");
    // Another activation neither restores again nor makes a second tray icon.
    const long refreshes = simulator->RequestsReceived("POST /v1/auth/refresh");
    SystemTrayIcon* icon = window->TrayIcon();
    QEvent activation(QEvent::WindowActivate);
    QCoreApplication::sendEvent(window.get(), &activation);
    QCoreApplication::processEvents();
    EXPECT_FALSE(window->Shell().IsBusy());
    EXPECT_EQ(window->TrayIcon(), icon);
    EXPECT_EQ(simulator->RequestsReceived("POST /v1/auth/refresh"), refreshes);
    EXPECT_GE(refreshes, 1);
    window->close();
}

TEST_F(MainWindowTest, ARememberedSessionTheServiceRefusesIsToldAndLeavesTheWindowSignedOut) {
    {
        auto window = OpenWindow();
        SignInThroughTheDialog(window.get(), true);
        window->close();
    }
    simulator->AddFault("POST /v1/auth/refresh:status=401:count=1");
    agent::AgentSessionOptions options;
    options.apiBaseUrl = simulator->BaseUrl();
    options.credentialFile = credentialFile;
    options.loadedSelectionFile = loadedSelectionFile;
    agent::AgentSession session(options);
    session.StartPipeServer();
    MainWindow window(session, "");
    window.show();
    window.activateWindow();
    QMessageBox* box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
        for (auto* candidate : window.findChildren<QMessageBox*>())
            if (candidate->isVisible()) box = candidate;
        return box != nullptr;
    }, kWaitMs));
    EXPECT_EQ(box->windowTitle(), "Inicio de sesión");
    EXPECT_EQ(box->text(), "No se ha podido iniciar sesión.");
    EXPECT_TRUE(window.Shell().IsBusy());
    SaveScreenshot("main_window_restore_refused");
    box->buttons().front()->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window.Shell().IsBusy(); }, kWaitMs));
    EXPECT_FALSE(window.ViewModel().IsLoggedIn());
    EXPECT_EQ(Text(Line(&window, "TokenStatusText")), "No se ha iniciado sesión");
    EXPECT_TRUE(Button(&window, "OpenLoginButton")->isVisible());
    simulator->ClearFaults();
    window.close();
}

// The agent started with the desktop session: with the session and the master password
// remembered, the window's first activation signs in again and loads the last loaded set, so
// programs sign at once; no dialog opens and nothing is clicked.
TEST_F(MainWindowTest, ARememberedSessionAndMasterPasswordServeTheLastLoadedSetWithoutATouch) {
    int chosen = 0;
    {
        auto window = OpenWindow();
        SignInThroughTheDialog(window.get(), true);
        chosen = LoadCompanyCertificates(window.get(), true, /*rememberMasterPassword=*/true);
        ASSERT_GT(chosen, 0);
        const std::string loadedText = "Certificados cargados: " + std::to_string(chosen);
        ASSERT_TRUE(QTest::qWaitFor([&] {
            return Text(Line(window.get(), "CertificateStatusText")) == loadedText && !window->Shell().IsBusy();
        }, kWaitMs));
        window->close();
    }
    EXPECT_EQ(BoundInStore(), 0);

    // Started as the program starts it: shown, never clicked.
    agent::AgentSessionOptions options;
    options.apiBaseUrl = simulator->BaseUrl();
    options.credentialFile = credentialFile;
    options.loadedSelectionFile = loadedSelectionFile;
    agent::AgentSession session(options);
    session.StartPipeServer();
    MainWindow window(session, "");
    window.resize(MainWindow::kWidth, MainWindow::kHeight);
    window.show();
    const std::string loadedText = "Certificados cargados: " + std::to_string(chosen);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return Text(Line(&window, "CertificateStatusText")) == loadedText && !window.Shell().IsBusy();
    }, kWaitMs)) << Text(Line(&window, "CertificateStatusText"));
    EXPECT_EQ(Text(Line(&window, "TokenStatusText")), "Sesión iniciada correctamente");
    EXPECT_TRUE(QTest::qWaitFor([&] {
        return Text(Line(&window, "UserText")) == "Usuario: " + ana["Email"].get<std::string>();
    }, kWaitMs));
    EXPECT_TRUE(window.findChildren<QDialog*>().isEmpty()) << "no dialog and no message";
    EXPECT_EQ(BoundInStore(), chosen);
    const auto loaded = window.Session().LoadedCertificates();
    ASSERT_EQ(static_cast<int>(loaded.size()), chosen);
    // The list names each certificate's company, as after a load by hand.
    auto* certificates = Child<QTableWidget>(&window, "certificatesTable");
    const QString company = QString::fromStdString(
        simulator->Company(loaded.front()->CompanyId)["Name"].get<std::string>());
    const auto firstCompany = [&] {
        return certificates->rowCount() > 0 ? certificates->item(0, 2)->text() : QString();
    };
    EXPECT_TRUE(QTest::qWaitFor([&] { return firstCompany() == company; }, kWaitMs))
        << firstCompany().toStdString();
    SaveScreenshot("main_window_resumed_at_login");
    ExpectSignsAndDecryptsCheckedWithOpenssl(loaded.front()->Id);
    window.close();
}

// Any process of the user with the pipe secret can send requests with key names of up to a
// mebibyte, refused without a sign-in: the list keeps its 200 rows with the names cut, and its
// columns are not sized to what was sent.
TEST_F(MainWindowTest, AFloodOfHugeKeyNamesCostsTheActivityListItsRowsOnly) {
    auto window = OpenWindow();
    auto* activity = Child<QTableWidget>(window.get(), "activityTable");
    constexpr int kRequests = 220;
    std::atomic<int> sent{0}, refused{0};
    // Straight through the pipe: the provider itself refuses names this long.
    std::thread flood([&] {
        for (int i = 0; i < kRequests; ++i) {
            const std::string name = std::to_string(i) + std::string(20'000, 'k');
            const auto answer = protocol::CallAgent(
                static_cast<std::uint32_t>(protocol::MessageType::PublicKeyRequest),
                protocol::EncodeKeyName(name));
            if (answer.outcome == protocol::CallOutcome::AgentError) ++refused;
            ++sent;
        }
    });
    // The window keeps serving its event loop meanwhile. (Sending 220 requests of 40 KB each
    // through the sanitized client takes a while on a loaded machine: waited for on its own.)
    const bool allSent = QTest::qWaitFor([&] { return sent.load() == kRequests; }, 10 * kWaitMs);
    const bool allShown = QTest::qWaitFor([&] {
        return activity->rowCount() == 200 &&
               activity->item(0, 2)->text().startsWith(QString::number(kRequests - 1) + "k");
    }, kWaitMs);
    flood.join();
    ASSERT_TRUE(allSent) << sent.load();
    EXPECT_EQ(refused.load(), kRequests);
    ASSERT_TRUE(allShown) << activity->rowCount();
    for (int row = 0; row < activity->rowCount(); ++row) {
        const QString name = activity->item(row, 2)->text();
        ASSERT_EQ(name.size(), static_cast<qsizetype>(agent::ActivityLog::kKeyNameLimit)) << row;
        ASSERT_TRUE(name.endsWith(QChar(0x2026))) << row;
    }
    EXPECT_LT(activity->horizontalHeader()->sectionSize(2), 4 * window->width());
    QApplication::processEvents();
    EXPECT_TRUE(window->isVisible());
    SaveScreenshot("main_window_activity_flood");
}

TEST_F(MainWindowTest, ClosingWithTheSelectionWindowOpenEndsTheFlowWithoutImporting) {
    auto window = OpenWindow();
    SignInThroughTheDialog(window.get(), false);
    QTest::mouseClick(Button(window.get(), "GetCertificatesButton"), Qt::LeftButton);
    auto* prompt = WaitForWindow<MasterPasswordDialog>(window.get());
    ASSERT_NE(prompt, nullptr);
    auto* password = Child<QLineEdit>(prompt, "passwordEdit");
    QTest::keyClicks(password, QString::fromStdString(ana["MasterPassword"]));
    QTest::keyClick(password, Qt::Key_Return);
    QPointer<CertificateSelectionDialog> selection = WaitForWindow<CertificateSelectionDialog>(window.get());
    ASSERT_NE(selection, nullptr);
    auto* available = Child<QListWidget>(selection, "availableList");
    ASSERT_TRUE(QTest::qWaitFor([&] { return available->count() > 0; }, kWaitMs));
    QTest::mouseClick(Button(selection, "selectAllButton"), Qt::LeftButton);
    QTest::mouseClick(Button(selection, "addButton"), Qt::LeftButton);
    window->close();
    EXPECT_TRUE(!selection || !selection->isVisible());
    // The pending flow resumes, finds the window closed down and ends, clearing the busy flag.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Shell().IsBusy(); }, kWaitMs));
    EXPECT_TRUE(window->Session().LoadedCertificates().empty());
    EXPECT_EQ(BoundInStore(), 0);
}

TEST_F(MainWindowTest, MasterPasswordPromptCancelledOrWrongShowsItsMessage) {
    auto window = OpenWindow();
    SignInThroughTheDialog(window.get(), false);
    struct Case {
        const char* typed;  // nullptr: cancelled
        const char* message;
    };
    for (const Case& c : {Case{nullptr, "Debe ingresar una contraseña maestra para continuar."},
                          Case{"no-es-la-maestra", "La contraseña maestra no es valida."}}) {
        SCOPED_TRACE(c.message);
        QTest::mouseClick(Button(window.get(), "GetCertificatesButton"), Qt::LeftButton);
        auto* prompt = WaitForWindow<MasterPasswordDialog>(window.get());
        ASSERT_NE(prompt, nullptr);
        auto* password = Child<QLineEdit>(prompt, "passwordEdit");
        if (c.typed) {
            QTest::keyClicks(password, c.typed);
            QTest::keyClick(password, Qt::Key_Return);
        } else {
            QTest::keyClick(password, Qt::Key_Escape);
        }
        for (const char* expected : {c.message, "No se puede cargar los certificados sin una contraseña maestra valida."}) {
            QMessageBox* box = nullptr;
            ASSERT_TRUE(QTest::qWaitFor([&] {
                for (auto* candidate : window->findChildren<QMessageBox*>())
                    if (candidate->isVisible() && candidate->text() == QString::fromUtf8(expected)) box = candidate;
                return box != nullptr;
            }, kWaitMs)) << expected;
            EXPECT_EQ(box->windowTitle(), "Contraseña maestra requerida");
            box->buttons().front()->click();
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !window->Shell().IsBusy(); }, kWaitMs));
        EXPECT_FALSE(window->Session().HasMasterPassword());
    }
    window->close();
}

// ---------------------------------------------------------------- keyboard and screen reader

QWidget* Focused() { return QApplication::focusWidget(); }
std::string FocusedName() { return Focused() ? Focused()->objectName().toStdString() : "(none)"; }

// One key press on whatever has the keyboard focus, as the keyboard would deliver it.
void Press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* target = Focused();
    ASSERT_NE(target, nullptr) << "nothing has the focus";
    QTest::keyClick(target, key, modifiers);
}
void Type(const std::string& text) {
    QWidget* target = Focused();
    ASSERT_NE(target, nullptr) << "nothing has the focus";
    QTest::keyClicks(target, QString::fromStdString(text));
}
// Waits until the control named `name` has the focus.
::testing::AssertionResult FocusReaches(const char* name) {
    if (QTest::qWaitFor([&] { return FocusedName() == name; }, kWaitMs)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "focus on " << FocusedName() << ", not " << name;
}
// Tab until the control named `name` has the focus (at most once round a window).
::testing::AssertionResult TabTo(const char* name) {
    for (int i = 0; i < 30 && FocusedName() != name; ++i) {
        if (!Focused()) break;
        QTest::keyClick(Focused(), Qt::Key_Tab);
    }
    if (FocusedName() == name) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "Tab never reached " << name << "; focus on " << FocusedName();
}
TEST_F(MainWindowTest, TheWholeRoadWithTheKeyboardOnly) {
    auto window = OpenWindow();
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isActiveWindow(); }, kWaitMs));
    ASSERT_TRUE(FocusReaches("OpenLoginButton"));

    // ---- Sign in: Space on "Iniciar sesión", the form typed, Enter.
    Press(Qt::Key_Space);
    auto* login = WaitForWindow<LoginDialog>(window.get());
    ASSERT_NE(login, nullptr);
    ASSERT_TRUE(FocusReaches("userNameEdit"));
    Type(ana["UserName"]);
    ASSERT_TRUE(TabTo("passwordEdit"));
    Type(ana["Password"]);
    Press(Qt::Key_Return);
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->ViewModel().IsLoggedIn() && !window->Shell().IsBusy(); },
                                kWaitMs));
    // Back on the first action that is left (the sign-in button is gone), never "Cerrar sesión".
    ASSERT_TRUE(FocusReaches("GetCertificatesButton"));

    // ---- Load: the master password, then the selection window driven by Tab and Space.
    Press(Qt::Key_Space);
    auto* prompt = WaitForWindow<MasterPasswordDialog>(window.get());
    ASSERT_NE(prompt, nullptr);
    ASSERT_TRUE(FocusReaches("passwordEdit"));
    Type(ana["MasterPassword"]);
    Press(Qt::Key_Return);
    auto* selection = WaitForWindow<CertificateSelectionDialog>(window.get());
    ASSERT_NE(selection, nullptr);
    auto* available = Child<QListWidget>(selection, "availableList");
    ASSERT_TRUE(QTest::qWaitFor([&] { return available->count() > 0 && selection->isActiveWindow(); }, kWaitMs));
    ASSERT_TRUE(TabTo("selectAllButton"));
    Press(Qt::Key_Space);
    ASSERT_TRUE(TabTo("addButton"));
    Press(Qt::Key_Space);
    const int chosen = Child<QListWidget>(selection, "selectedList")->count();
    ASSERT_GT(chosen, 1);
    ASSERT_TRUE(TabTo("loadButton"));
    Press(Qt::Key_Space);
    const std::string loadedText = "Certificados cargados: " + std::to_string(chosen);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        return Text(Line(window.get(), "CertificateStatusText")) == loadedText && !window->Shell().IsBusy();
    }, kWaitMs)) << Text(Line(window.get(), "CertificateStatusText"));
    ASSERT_TRUE(FocusReaches("GetCertificatesButton"));
    EXPECT_EQ(Child<QTableWidget>(window.get(), "certificatesTable")->rowCount(), chosen);
    SaveScreenshot("main_window_keyboard_loaded");

    // ---- Remove one: "Ver certificados cargados", the first row, "Quitar".
    ASSERT_TRUE(TabTo("ShowLoadedCertificatesButton"));
    Press(Qt::Key_Space);
    QPointer<LoadedCertificatesDialog> loadedWindow = WaitForWindow<LoadedCertificatesDialog>(window.get());
    ASSERT_NE(loadedWindow, nullptr);
    ASSERT_TRUE(QTest::qWaitFor([&] { return loadedWindow->isActiveWindow(); }, kWaitMs));
    ASSERT_TRUE(TabTo("loadedList"));
    Press(Qt::Key_Down);
    if (Child<QListWidget>(loadedWindow, "loadedList")->selectedItems().isEmpty()) Press(Qt::Key_Space);
    ASSERT_EQ(Child<QListWidget>(loadedWindow, "loadedList")->selectedItems().size(), 1);
    ASSERT_TRUE(TabTo("removeButton"));
    Press(Qt::Key_Space);
    const std::string afterRemoval = "Certificados cargados: " + std::to_string(chosen - 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Text(Line(window.get(), "CertificateStatusText")) == afterRemoval; },
                                kWaitMs));
    if (loadedWindow && loadedWindow->isVisible()) Press(Qt::Key_Escape);
    ASSERT_TRUE(FocusReaches("ShowLoadedCertificatesButton"));
    EXPECT_EQ(Child<QTableWidget>(window.get(), "certificatesTable")->rowCount(), chosen - 1);

    // ---- Sign out: Tab to "Cerrar sesión", Space.
    ASSERT_TRUE(TabTo("LogoutButton"));
    Press(Qt::Key_Space);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->ViewModel().IsLoggedIn() && !window->Shell().IsBusy(); },
                                kWaitMs));
    EXPECT_EQ(BoundInStore(), 0);
    ASSERT_TRUE(FocusReaches("OpenLoginButton"));
    EXPECT_EQ(Child<QTableWidget>(window.get(), "certificatesTable")->rowCount(), 0);

    // ---- Hide into the notification area with the keyboard (the tray menu's other action,
    // Ctrl+Q, ends the screen-reader test); the icon brings the window back.
    Press(Qt::Key_H, Qt::ControlModifier);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->isVisible() && window->TrayIcon()->IsShown(); }, kWaitMs));
    window->TrayIcon()->Menu()->actions().front()->trigger();  // "Abrir de nuevo la ventana"
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isVisible() && !window->isMinimized() &&
                                             !window->TrayIcon()->IsShown(); }, kWaitMs));
    window->close();
}

// What a screen reader finds in the main window: the window as a window, every control that
// takes the focus named in Spanish with its proper role, the busy indicator named.
TEST_F(MainWindowTest, EveryControlOfTheMainWindowIsNamedForAScreenReader) {
    auto window = OpenWindow();
    QAccessibleInterface* root = QAccessible::queryAccessibleInterface(window.get());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->role(), QAccessible::Window);
    EXPECT_EQ(root->text(QAccessible::Name), "Zentrika Client");

    struct Expected {
        const char* name;
        QAccessible::Role role;
        const char* accessibleName;
    };
    const std::vector<Expected> table = {
        {"OpenLoginButton", QAccessible::Button, "Iniciar sesión"},
        {"GetCertificatesButton", QAccessible::Button, "Cargar certificados"},
        {"ShowLoadedCertificatesButton", QAccessible::Button, "Ver certificados cargados"},
        {"LogoutButton", QAccessible::Button, "Cerrar sesión"},
        {"certificatesTable", QAccessible::Table, "Certificados cargados"},
        {"activityTable", QAccessible::Table, "Actividad reciente de las claves"},
        {"BusyRing", QAccessible::ProgressBar, "Operación en curso"},
    };
    for (const Expected& e : table) {
        SCOPED_TRACE(e.name);
        auto* widget = window->findChild<QWidget*>(QString::fromLatin1(e.name));
        ASSERT_NE(widget, nullptr);
        QAccessibleInterface* control = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->role(), e.role);
        EXPECT_EQ(control->text(QAccessible::Name).toStdString(), e.accessibleName);
    }
    // Nothing that takes the focus is left out of the table or unnamed.
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (widget->focusPolicy() == Qt::NoFocus || widget->isWindow()) continue;
        if (qobject_cast<QAbstractScrollArea*>(widget->parentWidget())) continue;  // a table's viewport
        const std::string name = widget->objectName().toStdString();
        SCOPED_TRACE(name + " (" + widget->metaObject()->className() + ")");
        EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](const Expected& e) { return name == e.name; }));
        QAccessibleInterface* control = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(control, nullptr);
        EXPECT_FALSE(control->text(QAccessible::Name).trimmed().isEmpty());
    }
    // The menu that carries the tray's two actions, with their shortcuts.
    auto* exit = window->findChild<QAction*>(QStringLiteral("exitAction"));
    auto* hide = window->findChild<QAction*>(QStringLiteral("hideToTrayAction"));
    ASSERT_TRUE(exit && hide);
    EXPECT_EQ(exit->text().remove(QLatin1Char('&')), "Salir de la aplicacion");
    EXPECT_EQ(exit->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
    EXPECT_EQ(hide->shortcut(), QKeySequence(QStringLiteral("Ctrl+H")));
    // Ctrl+Q leaves the program as the tray menu's "Salir de la aplicacion" does.
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->isActiveWindow() && Focused() != nullptr; }, kWaitMs));
    Press(Qt::Key_Q, Qt::ControlModifier);
    EXPECT_TRUE(QTest::qWaitFor([&] { return window->IsClosedDown(); }, kWaitMs));
}

}  // namespace
}  // namespace zentrika::ui

namespace zentrika::ui {
namespace {

// The program itself, as a process on the test display with its settings file pointing at the
// simulator.
class ClientProgramTest : public MainWindowTest {
protected:
    zentrika::test::e2e::Environment ClientEnvironment() {
        const auto data = work / "data";
        std::filesystem::create_directories(data / "Zentrika");
        std::ofstream(data / "Zentrika" / "clientsettings.json")
            << R"({"DefaultApiBaseUrl": ")" << simulator->BaseUrl() << R"("})";
        return {{"XDG_DATA_HOME", data.string()}, {"LOCALAPPDATA", data.string()}};
    }
};

TEST_F(ClientProgramTest, SigtermEndsItThroughTheClosePathAndASecondLaunchOnlyRaisesIt) {
    const auto environment = ClientEnvironment();
    auto client = zentrika::test::e2e::ChildProcess::Start({ZENTRIKA_CLIENT_PATH}, environment);
    ASSERT_TRUE(client->WaitForLine("zentrika-client ", std::chrono::seconds(120)));
    const std::filesystem::path socket = platform::PipeSocketPath(platform::kPipeName);
    ASSERT_TRUE(QTest::qWaitFor([&] { return std::filesystem::exists(socket); }, kWaitMs));

    const auto second = zentrika::test::e2e::RunToExit({ZENTRIKA_CLIENT_PATH}, environment, std::chrono::seconds(120));
    EXPECT_EQ(second.exitCode, 0) << second.err;
    EXPECT_EQ(second.out.find("zentrika-client "), std::string::npos);
    EXPECT_TRUE(client->Running());
    SaveScreenshot("zentrika_client_started");

    // The agent holds secrets: it writes no core (and is closed to the user's other processes).
    std::ifstream limits("/proc/" + std::to_string(client->Pid()) + "/limits");
    std::string coreLimit;
    for (std::string line; std::getline(limits, line);) {
        if (line.rfind("Max core file size", 0) == 0) coreLimit = line;
    }
    EXPECT_TRUE(std::regex_search(coreLimit, std::regex(R"(size\s+0\s+0\s)"))) << coreLimit;

    client->Signal(SIGTERM);
    EXPECT_EQ(client->Wait(std::chrono::seconds(120)), 0) << client->Stdout() << client->Stderr();
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(ClientProgramTest, ListsThePkcs11ModuleInTheBrowserDatabasesUnlessTheSettingsSayNo) {
    // The module stands in for the installed package's.
    const char* installed = std::getenv("ZENTRIKA_TEST_PKCS11_MODULE");
    const std::string module =
        installed != nullptr && *installed != '\0' ? installed : ZENTRIKA_PKCS11_PROGRAMS_PATH;
    // NSS, which loads every module a database lists, runs only in the helper program.
    const auto libraries = zentrika::test::e2e::RunToExit({"/usr/bin/ldd", ZENTRIKA_CLIENT_PATH});
    ASSERT_EQ(libraries.exitCode, 0) << libraries.err;
    EXPECT_EQ(libraries.out.find("libnss3"), std::string::npos) << libraries.out;
    EXPECT_EQ(libraries.out.find("libnspr4"), std::string::npos) << libraries.out;
    for (const bool registerInBrowsers : {true, false}) {
        SCOPED_TRACE(registerInBrowsers ? "default settings" : "RegisterInBrowsers false");
        const auto home = work / (registerInBrowsers ? "home-on" : "home-off");
        const auto data = work / (registerInBrowsers ? "data-on" : "data-off");
        std::filesystem::create_directories(data / "Zentrika");
        std::ofstream(data / "Zentrika" / "clientsettings.json")
            << R"({"DefaultApiBaseUrl": ")" << simulator->BaseUrl() << R"(")"
            << (registerInBrowsers ? "" : R"(, "RegisterInBrowsers": false)") << "}";
        const auto profile = home / ".mozilla" / "firefox" / "p.default";
        std::filesystem::create_directories(profile);
        std::ofstream(home / ".mozilla" / "firefox" / "profiles.ini")
            << "[Profile0]\nName=default\nIsRelative=1\nPath=p.default\n";
        const zentrika::test::e2e::Environment environment = {
            {"HOME", home.string()},
            {"XDG_DATA_HOME", data.string()},
            {"LOCALAPPDATA", data.string()},
            {"ZENTRIKA_TEST_PKCS11_MODULE", module}};
        auto client = zentrika::test::e2e::ChildProcess::Start({ZENTRIKA_CLIENT_PATH}, environment);
        ASSERT_TRUE(client->WaitForLine("zentrika-client ", std::chrono::seconds(120)))
            << client->Stderr();
        // The helper program registers while the agent runs; the agent does not wait for it
        // when it ends, so the test waits for the databases to list the module first.
        if (registerInBrowsers) {
            EXPECT_TRUE(zentrika::test::WaitUntil(
                [&] {
                    for (const auto& database : {home / ".pki" / "nssdb", profile}) {
                        std::ifstream in(database / "pkcs11.txt");
                        const std::string text(std::istreambuf_iterator<char>(in), {});
                        if (text.find("library=" + module + "\n") == std::string::npos) return false;
                    }
                    return true;
                },
                std::chrono::seconds(120)))
                << client->Stderr();
        }
        client->Signal(SIGTERM);
        ASSERT_EQ(client->Wait(std::chrono::seconds(120)), 0) << client->Stderr();
        EXPECT_EQ(client->Stderr().find("módulo PKCS#11"), std::string::npos) << client->Stderr();
        for (const auto& database : {home / ".pki" / "nssdb", profile}) {
            if (!registerInBrowsers) {
                EXPECT_FALSE(std::filesystem::exists(database / "pkcs11.txt")) << database;
                continue;
            }
            const auto listing = zentrika::test::e2e::RunToExit(
                {"/usr/bin/modutil", "-dbdir", "sql:" + database.string(), "-list"}, {},
                std::chrono::seconds(120));
            EXPECT_NE(listing.out.find("library name: " + module + "\n"), std::string::npos)
                << database << listing.out << listing.err;
        }
    }
}

// The visible windows of the test display with exactly this title, by X window id.
QStringList WindowsTitled(const QString& title) {
    QProcess search;
    search.start(QStringLiteral("xdotool"),
                 {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                  QLatin1Char('^') + QRegularExpression::escape(title) + QLatin1Char('$')});
    search.waitForFinished(kWaitMs);
    return QString::fromUtf8(search.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
QString WaitForNewWindowWithin(const QString& title, int ms) {
    QString found;
    static_cast<void>(QTest::qWaitFor([&] {
        const QStringList ids = WindowsTitled(title);
        if (!ids.isEmpty()) found = ids.front();
        return !found.isEmpty();
    }, ms));
    return found;
}
// A window titled `title` other than those in `seen`, once one shows.
QString WaitForNewWindow(const QString& title, const QStringList& seen = {}) {
    QString found;
    static_cast<void>(QTest::qWaitFor([&] {
        for (const QString& id : WindowsTitled(title))
            if (!seen.contains(id)) found = id;
        return !found.isEmpty();
    }, kWaitMs));
    return found;
}
bool WaitUntilGone(const QString& id, const QString& title) {
    return QTest::qWaitFor([&] { return !WindowsTitled(title).contains(id); }, kWaitMs);
}
// Presses `key` in the program's active window until a window titled `title` shows: a press
// that lands while the window is busy (its buttons disabled) does nothing.
QString PressUntilWindow(const QString& key, const QString& title) {
    QString found;
    static_cast<void>(QTest::qWaitFor([&] {
        Xdotool({QStringLiteral("key"), key});
        found = WaitForNewWindowWithin(title, 2000);
        return !found.isEmpty();
    }, kWaitMs));
    return found;
}

TEST_F(ClientProgramTest, AShortWrongMasterPasswordIsNotLeftInTheAgentsMemory) {
    // A wrong master password short enough for a string's inline buffer (14 bytes), typed with
    // real key presses into the program's own window.
    const std::string wrong = "mala-Clave-913";
    auto client = zentrika::test::e2e::ChildProcess::Start({ZENTRIKA_CLIENT_PATH}, ClientEnvironment());
    ASSERT_TRUE(client->WaitForLine("zentrika-client ", std::chrono::seconds(120)));
    ASSERT_FALSE(WaitForNewWindow(QStringLiteral("Zentrika Client")).isEmpty());

    const QString login = PressUntilWindow(QStringLiteral("space"), QStringLiteral("Iniciar sesión"));
    ASSERT_FALSE(login.isEmpty());
    Xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
    Xdotool({QStringLiteral("type"), QString::fromStdString(ana["UserName"])});
    Xdotool({QStringLiteral("key"), QStringLiteral("Tab")});
    Xdotool({QStringLiteral("type"), QString::fromStdString(ana["Password"])});
    Xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(WaitUntilGone(login, QStringLiteral("Iniciar sesión")));

    // "Cargar certificados" has the focus once the sign-in is done.
    const QString prompt = PressUntilWindow(QStringLiteral("space"), QStringLiteral("Contraseña maestra"));
    if (prompt.isEmpty()) SaveScreenshot("zentrika_client_no_prompt");
    ASSERT_FALSE(prompt.isEmpty()) << simulator->RequestsReceived("POST /v1/auth/token");
    // A repeated press that reached the prompt typed a space: replaced with the rest.
    Xdotool({QStringLiteral("key"), QStringLiteral("ctrl+a")});
    Xdotool({QStringLiteral("type"), QString::fromStdString(wrong)});
    Xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    const QString title = QStringLiteral("Contraseña maestra requerida");
    const QString refused = WaitForNewWindow(title);
    ASSERT_FALSE(refused.isEmpty());

    std::vector<zentrika::test::MemorySecret> secrets;
    zentrika::test::AddSecretText(secrets, "wrong master password", QString::fromStdString(wrong).toStdU16String(),
                                  wrong);
    const auto whileShown = zentrika::test::ScanProcessMemory(client->Pid(), secrets);
    if (!whileShown) GTEST_SKIP() << "reading the non-dumpable agent's memory needs CAP_SYS_PTRACE (root)";
    SaveScreenshot("zentrika_client_master_password_refused");
    EXPECT_TRUE(whileShown->empty()) << zentrika::test::JoinLines(*whileShown);

    // Both boxes dismissed: the refusal, then "No se puede cargar los certificados ...".
    Xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(WaitUntilGone(refused, title));
    const QString cannotLoad = WaitForNewWindow(title, {refused});
    ASSERT_FALSE(cannotLoad.isEmpty());
    Xdotool({QStringLiteral("key"), QStringLiteral("Return")});
    ASSERT_TRUE(WaitUntilGone(cannotLoad, title));
    const auto afterClosing = zentrika::test::ScanProcessMemory(client->Pid(), secrets);
    ASSERT_TRUE(afterClosing);
    EXPECT_TRUE(afterClosing->empty()) << zentrika::test::JoinLines(*afterClosing);

    client->Signal(SIGTERM);
    EXPECT_EQ(client->Wait(std::chrono::seconds(120)), 0) << client->Stderr();
}

TEST_F(ClientProgramTest, AFailureWhileStartingIsReportedWithAnExitCode) {
    // Another pipe server of this user already serves: the program's own cannot start.
    auto window = OpenWindow();
    const auto run = zentrika::test::e2e::RunToExit({ZENTRIKA_CLIENT_PATH}, ClientEnvironment(),
                                                    std::chrono::seconds(120));
    EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
    EXPECT_NE(run.err.find("zentrika-client: no se pudo iniciar: "), std::string::npos) << run.err;
    window->close();
}

}  // namespace
}  // namespace zentrika::ui
