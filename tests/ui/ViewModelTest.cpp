// The shell's view models, the login view model and its validation.

#include <gtest/gtest.h>

#include <QMetaProperty>
#include <QObject>
#include <QSignalSpy>
#include <optional>
#include <string>
#include <vector>

#include "agent/ui/LoginViewModel.h"
#include "agent/ui/MainWindowViewModel.h"
#include "agent/ui/MasterPasswordViewModel.h"

namespace zentrika::ui {
namespace {

// Records, in order, which change signals a view model emitted.
struct ChangeLog {
    // Signal names in emission order; a signal emitted twice shows up twice, so both missing and
    // extra notifications fail the comparison.
    std::vector<std::string> names;
    template <class ViewModel, class Signal>
    void Watch(ViewModel& vm, Signal signal, const char* name) {
        // The connection has no context object, so it lasts as long as vm. The log must stay alive
        // while vm can still emit.
        QObject::connect(&vm, signal, [this, name] { names.emplace_back(name); });
    }
};

// Every property of the view models tells its changes: a window that copies state into its
// controls on these signals would otherwise show a stale value.
TEST(ViewModelPropertiesTest, EveryPropertyHasAChangeSignal) {
    MainWindowViewModel main;
    ShellState shell;
    LoginViewModel login;
    // Create returns an owning pointer; the loop below uses its raw pointer.
    const auto master = MasterPasswordViewModel::Create({});
    for (const QObject* vm : {static_cast<const QObject*>(&main), static_cast<const QObject*>(&shell),
                              static_cast<const QObject*>(&login),
                              static_cast<const QObject*>(master.get())}) {
        const QMetaObject* meta = vm->metaObject();
        // propertyOffset skips properties inherited from QObject. This check makes sure each view
        // model declares at least one property of its own, so the loop below cannot pass with
        // nothing to check.
        EXPECT_GT(meta->propertyCount(), meta->propertyOffset()) << meta->className();
        for (int i = meta->propertyOffset(); i < meta->propertyCount(); ++i)
            EXPECT_TRUE(meta->property(i).hasNotifySignal())
                << meta->className() << "::" << meta->property(i).name();
    }
}

TEST(MainWindowViewModelTest, StartsWithTheSignedOutTexts) {
    MainWindowViewModel vm;
    // The signed-out defaults that a window shows before any status is applied.
    EXPECT_EQ(vm.TokenStatus(), "Sin sesión activa");
    EXPECT_EQ(vm.UserEmail(), "Usuario: no disponible");
    EXPECT_EQ(vm.CertificateStatus(), "Certificados no cargados");
    EXPECT_FALSE(vm.IsLoggedIn());
}

TEST(MainWindowViewModelTest, SettersNotifyOnlyRealChangesAndLetterCaseIsAChange) {
    MainWindowViewModel vm;
    ChangeLog log;
    log.Watch(vm, &MainWindowViewModel::tokenStatusChanged, "tokenStatus");
    log.Watch(vm, &MainWindowViewModel::userEmailChanged, "userEmail");
    log.Watch(vm, &MainWindowViewModel::certificateStatusChanged, "certificateStatus");
    log.Watch(vm, &MainWindowViewModel::isLoggedInChanged, "isLoggedIn");
    // Setting the value it already holds must emit nothing.
    vm.SetTokenStatus("Sin sesión activa");  // the value it already has
    vm.SetIsLoggedIn(false);
    EXPECT_TRUE(log.names.empty());
    // Differs only by the lower-case first letter, so the comparison must be case-sensitive and
    // this counts as a change.
    vm.SetTokenStatus("sin sesión activa");
    vm.SetIsLoggedIn(true);
    vm.SetUserEmail("Usuario: x");
    vm.SetCertificateStatus("y");
    // One entry per setter, in the order the setters were called.
    EXPECT_EQ(log.names, (std::vector<std::string>{"tokenStatus", "isLoggedIn", "userEmail",
                                                   "certificateStatus"}));
}

TEST(MainWindowViewModelTest, UserAndCertificateStatusTexts) {
    const struct {
        std::optional<std::string> email;
        std::string expected;
    } users[] = {
        {std::nullopt, "Usuario: no disponible"},
        {"", "Usuario: no disponible"},
        {"   \t", "Usuario: no disponible"},
        {"ana@example.com", "Usuario: ana@example.com"},
        {" ana@example.com ", "Usuario:  ana@example.com "},  // not trimmed
    };
    MainWindowViewModel vm;
    for (const auto& c : users) {
        vm.ApplyUserStatus(c.email);
        EXPECT_EQ(vm.UserEmail(), c.expected) << c.email.value_or("<none>");
    }
    const struct {
        int count;
        std::string expected;
    } counts[] = {{0, "Certificados no cargados"},
                  {-1, "Certificados no cargados"},
                  {3, "Certificados cargados: 3"},
                  {12, "Certificados cargados: 12"}};
    for (const auto& c : counts) {
        vm.ApplyCertificateStatus(c.count);
        EXPECT_EQ(vm.CertificateStatus(), c.expected) << c.count;
    }
}

TEST(MainWindowViewModelTest, EachRequestSlotEmitsItsOwnRequest) {
    MainWindowViewModel vm;
    // Emitting with no receivers connected must not fail; the log attached afterwards does not see
    // this call.
    vm.OpenLogin();  // nobody listens yet: nothing happens, nothing fails
    ChangeLog log;
    log.Watch(vm, &MainWindowViewModel::openLoginRequested, "open");
    log.Watch(vm, &MainWindowViewModel::loadCertificatesRequested, "load");
    log.Watch(vm, &MainWindowViewModel::showLoadedCertificatesRequested, "show");
    log.Watch(vm, &MainWindowViewModel::logoutRequested, "logout");
    vm.OpenLogin();
    vm.LoadCertificates();
    vm.ShowLoadedCertificates();
    vm.Logout();
    // Each slot emits exactly its own request signal, once.
    EXPECT_EQ(log.names, (std::vector<std::string>{"open", "load", "show", "logout"}));
}

TEST(ShellStateTest, BusyNotifiesOnlyRealChangesWithTheNewValue) {
    ShellState state;
    EXPECT_FALSE(state.IsBusy());
    EXPECT_TRUE(state.CanInteract());
    // QSignalSpy keeps each emission's arguments, so the new value can be read back as the first
    // argument.
    QSignalSpy changes(&state, &ShellState::isBusyChanged);
    state.SetIsBusy(true);
    // The repeated true must not emit, so there is only one recorded change.
    state.SetIsBusy(true);
    ASSERT_EQ(changes.count(), 1);
    EXPECT_TRUE(changes.at(0).at(0).toBool());
    // CanInteract is the inverse of IsBusy in both directions.
    EXPECT_FALSE(state.CanInteract());
    state.SetIsBusy(false);
    ASSERT_EQ(changes.count(), 2);
    EXPECT_FALSE(changes.at(1).at(0).toBool());
    EXPECT_TRUE(state.CanInteract());
}

TEST(LoginInputValidatorTest, RequiresTheFieldOfTheChosenMode) {
    const struct {
        const char* password;
        bool directory;
        const char* company;
        bool valid;
        const char* message;
    } cases[] = {
        {"", true, "acme", true, ""},  // directory mode ignores the password
        {"secret", false, "", true, ""},
        {"", false, "acme", false, "Debe ingresar la contraseña."},
        {"   ", false, "acme", false, "Debe ingresar la contraseña."},
        {" x ", false, "", true, ""},
        {"secret", true, "", false, "Debe ingresar el CompanyId para autenticación con AD."},
        {"secret", true, " \t", false, "Debe ingresar el CompanyId para autenticación con AD."},
    };
    for (const auto& c : cases) {
        // The first argument is the same empty string in every case, so only password, mode and
        // company vary.
        const auto result = LoginInputValidator::Validate("", c.password, c.directory, c.company);
        EXPECT_EQ(result.IsValid, c.valid) << c.password << "|" << c.company;
        EXPECT_EQ(result.Message, c.message) << c.password << "|" << c.company;
    }
}

struct CloseLog {
    std::vector<LoginDialogCloseRequest> requests;
    explicit CloseLog(LoginViewModel& vm) {
        // Copies each close request so that its Accepted flag and optional Request can be checked
        // after the call.
        QObject::connect(&vm, &LoginViewModel::closeRequested,
                         [this](const LoginDialogCloseRequest& r) { requests.push_back(r); });
    }
};

TEST(LoginViewModelTest, StartsWithTheConfiguredCompanyAndPasswordMode) {
    LoginViewModel vm("acme");
    EXPECT_EQ(vm.CompanyId(), "acme");
    EXPECT_EQ(vm.UserName(), "");
    EXPECT_EQ(vm.Password(), "");
    EXPECT_TRUE(vm.IsPasswordEnabled());
    EXPECT_FALSE(vm.IsCompanyIdVisible());
    // The default constructor leaves the company empty.
    EXPECT_EQ(LoginViewModel().CompanyId(), "");
}

TEST(LoginViewModelTest, TheIdentityProviderOptionNotifiesItAndTheFieldsItShowsAndHides) {
    LoginViewModel vm;
    const QMetaObject* meta = vm.metaObject();
    // The derived properties change with the option, so they are told by its signal.
    const int option = meta->indexOfProperty("usesCompanyIdentityProvider");
    // Both derived properties must share the option's notify signal, so a bound window refreshes
    // them when the option changes.
    for (const char* derived : {"isPasswordEnabled", "isCompanyIdVisible"})
        EXPECT_EQ(meta->property(meta->indexOfProperty(derived)).notifySignalIndex(),
                  meta->property(option).notifySignalIndex())
            << derived;
    QSignalSpy changes(&vm, &LoginViewModel::usesCompanyIdentityProviderChanged);
    vm.SetUsesCompanyIdentityProvider(true);
    // Setting the same value again emits nothing, so the spy counts one change.
    vm.SetUsesCompanyIdentityProvider(true);
    EXPECT_EQ(changes.count(), 1);
    EXPECT_FALSE(vm.IsPasswordEnabled());
    EXPECT_TRUE(vm.IsCompanyIdVisible());
}

TEST(LoginViewModelTest, AcceptedRequestIsTrimmedExceptThePasswordAndClearsTheStatus) {
    LoginViewModel vm(" acme ");
    CloseLog closes(vm);
    vm.SetUserName("  ana  ");
    // A missing password sets the validator's message and emits no close request.
    vm.ExecuteLogin();  // no password yet
    EXPECT_EQ(vm.StatusMessage(), "Debe ingresar la contraseña.");
    EXPECT_TRUE(closes.requests.empty());

    vm.SetPassword("  pass word ");
    vm.SetRememberCredentials(true);
    vm.ExecuteLogin();
    // A successful login clears the earlier error message.
    EXPECT_EQ(vm.StatusMessage(), "");
    ASSERT_EQ(closes.requests.size(), 1u);
    const auto& close = closes.requests[0];
    EXPECT_TRUE(close.Accepted);
    ASSERT_TRUE(close.Request);
    EXPECT_EQ(close.Request->UserName, "ana");
    // The password is passed on with its spaces exactly as typed, while the user name and company
    // are trimmed.
    EXPECT_EQ(close.Request->Password.view(), "  pass word ");
    EXPECT_EQ(close.Request->CompanyId, "acme");
    EXPECT_FALSE(close.Request->UsesCompanyIdentityProvider);
    EXPECT_TRUE(close.Request->RememberCredentials);
}

TEST(LoginViewModelTest, IdentityProviderRequestCarriesTheCompanyAndCancelCarriesNothing) {
    LoginViewModel vm;
    CloseLog closes(vm);
    vm.SetUsesCompanyIdentityProvider(true);
    // Identity-provider mode with an empty company fails validation, and no request is emitted.
    vm.ExecuteLogin();
    EXPECT_EQ(vm.StatusMessage(), "Debe ingresar el CompanyId para autenticación con AD.");
    // Both the leading tab and the trailing space are trimmed, giving "globex".
    vm.SetCompanyId("\tglobex ");
    vm.ExecuteLogin();
    vm.ExecuteCancel();
    ASSERT_EQ(closes.requests.size(), 2u);
    EXPECT_TRUE(closes.requests[0].Accepted);
    EXPECT_EQ(closes.requests[0].Request->CompanyId, "globex");
    EXPECT_TRUE(closes.requests[0].Request->UsesCompanyIdentityProvider);
    // The password was never set, and in this mode it is not required.
    EXPECT_EQ(closes.requests[0].Request->Password.view(), "");
    EXPECT_FALSE(closes.requests[1].Accepted);
    // A cancel closes without a request object.
    EXPECT_FALSE(closes.requests[1].Request);
}

}  // namespace
}  // namespace zentrika::ui
