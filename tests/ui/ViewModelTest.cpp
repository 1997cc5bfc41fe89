// The shell's view models and commands, the login view model and its validation.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent/ui/LoginViewModel.h"
#include "agent/ui/MainWindowViewModel.h"
#include "agent/ui/RelayCommand.h"
#include "platform/Error.h"

namespace zentrika::ui {
namespace {

// Records the property names a view model notifies, in order.
struct PropertyLog {
    std::vector<std::string> names;
    Subscription subscription;
    explicit PropertyLog(ViewModelBase& vm)
        : subscription(vm.PropertyChanged.Subscribe(
              [this](const ViewModelBase&, std::string_view name) { names.emplace_back(name); })) {}
};

TEST(MainWindowViewModelTest, StartsWithTheSignedOutTexts) {
    MainWindowViewModel vm;
    EXPECT_EQ(vm.TokenStatus(), "Sin sesión activa");
    EXPECT_EQ(vm.UserEmail(), "Usuario: no disponible");
    EXPECT_EQ(vm.CertificateStatus(), "Certificados no cargados");
    EXPECT_FALSE(vm.IsLoggedIn());
}

TEST(MainWindowViewModelTest, SetPropertyNotifiesOnlyRealChangesAndLetterCaseIsAChange) {
    MainWindowViewModel vm;
    PropertyLog log(vm);
    vm.SetTokenStatus("Sin sesión activa");  // the value it already has
    vm.SetIsLoggedIn(false);
    EXPECT_TRUE(log.names.empty());
    vm.SetTokenStatus("sin sesión activa");
    vm.SetIsLoggedIn(true);
    vm.SetUserEmail("Usuario: x");
    vm.SetCertificateStatus("y");
    EXPECT_EQ(log.names, (std::vector<std::string>{"TokenStatus", "IsLoggedIn", "UserEmail",
                                                   "CertificateStatus"}));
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

TEST(MainWindowViewModelTest, CommandsRaiseTheirRequestAndDoNothingWithoutListeners) {
    MainWindowViewModel vm;
    // Nobody listens yet: nothing happens, nothing fails.
    vm.OpenLoginCommand.Execute();
    vm.LoadCertificatesCommand.Execute();
    vm.ShowLoadedCertificatesCommand.Execute();
    vm.LogoutCommand.Execute();

    std::vector<std::string> raised;
    const MainWindowViewModel* sender = nullptr;
    auto record = [&](const char* name) {
        return [&, name](const MainWindowViewModel& s) {
            raised.emplace_back(name);
            sender = &s;
        };
    };
    auto a = vm.RequestOpenLogin.Subscribe(record("open"));
    auto b = vm.RequestLoadCertificates.Subscribe(record("load"));
    auto c = vm.RequestShowLoadedCertificates.Subscribe(record("show"));
    auto d = vm.RequestLogout.Subscribe(record("logout"));
    vm.OpenLoginCommand.Execute();
    vm.LoadCertificatesCommand.Execute();
    vm.ShowLoadedCertificatesCommand.Execute();
    vm.LogoutCommand.Execute();
    EXPECT_EQ(raised, (std::vector<std::string>{"open", "load", "show", "logout"}));
    EXPECT_EQ(sender, &vm);
    EXPECT_TRUE(vm.OpenLoginCommand.CanExecute());

    d.Reset();  // a listener that left is not called any more
    vm.LogoutCommand.Execute();
    EXPECT_EQ(raised.size(), 4u);
}

TEST(RelayCommandTest, ExecuteIgnoresThePredicateAndCanExecuteAsksIt) {
    int runs = 0;
    std::any seen;
    bool allowed = false;
    RelayCommand command([&](const std::any& p) { ++runs; seen = p; },
                         [&](const std::any&) { return allowed; });
    command.Execute(std::any(7));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(std::any_cast<int>(seen), 7);
    EXPECT_FALSE(command.CanExecute());
    allowed = true;
    EXPECT_TRUE(command.CanExecute());

    RelayCommand always([](const std::any&) {});
    EXPECT_TRUE(always.CanExecute());

    int notified = 0;
    command.NotifyCanExecuteChanged();  // nobody listens: nothing happens
    auto s = command.CanExecuteChanged.Subscribe([&](const RelayCommand& sender) {
        EXPECT_EQ(&sender, &command);
        ++notified;
    });
    command.NotifyCanExecuteChanged();
    EXPECT_EQ(notified, 1);
}

TEST(RelayCommandTest, AnExecuteActionIsRequired) {
    try {
        RelayCommand command(std::function<void(const std::any&)>{});
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::MissingArgument);
        EXPECT_EQ(e.argumentName(), "execute");
    }
}

TEST(ShellStateTest, BusyNotifiesChangingThenChangedTwiceAndOnlyOnRealChanges) {
    ShellState state;
    EXPECT_FALSE(state.IsBusy());
    EXPECT_TRUE(state.CanInteract());
    std::vector<std::string> log;
    auto changing = state.PropertyChanging.Subscribe([&](const ShellState& s, std::string_view n) {
        log.push_back("changing " + std::string(n) + (s.IsBusy() ? " busy" : " idle"));
    });
    auto changed = state.PropertyChanged.Subscribe([&](const ShellState& s, std::string_view n) {
        log.push_back("changed " + std::string(n) + (s.IsBusy() ? " busy" : " idle"));
    });
    state.SetIsBusy(true);
    state.SetIsBusy(true);
    EXPECT_EQ(log, (std::vector<std::string>{"changing IsBusy idle", "changed IsBusy busy",
                                             "changed CanInteract busy"}));
    EXPECT_FALSE(state.CanInteract());
    state.SetIsBusy(false);
    EXPECT_EQ(log.size(), 6u);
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
        const auto result = LoginInputValidator::Validate("", c.password, c.directory, c.company);
        EXPECT_EQ(result.IsValid, c.valid) << c.password << "|" << c.company;
        EXPECT_EQ(result.Message, c.message) << c.password << "|" << c.company;
    }
}

struct CloseLog {
    std::vector<LoginDialogCloseRequest> requests;
    Subscription subscription;
    explicit CloseLog(LoginViewModel& vm)
        : subscription(vm.RequestClose.Subscribe(
              [this](const LoginViewModel&, const LoginDialogCloseRequest& r) {
                  requests.push_back(r);
              })) {}
};

TEST(LoginViewModelTest, StartsWithTheConfiguredCompanyAndPasswordMode) {
    LoginViewModel vm("acme");
    EXPECT_EQ(vm.CompanyId(), "acme");
    EXPECT_EQ(vm.UserName(), "");
    EXPECT_EQ(vm.Password(), "");
    EXPECT_TRUE(vm.IsPasswordEnabled());
    EXPECT_FALSE(vm.IsCompanyIdVisible());
    EXPECT_EQ(LoginViewModel().CompanyId(), "");
}

TEST(LoginViewModelTest, DirectoryOptionNotifiesItsDerivedPropertiesInOrder) {
    LoginViewModel vm;
    PropertyLog log(vm);
    vm.SetIsActiveDirectoryUser(true);
    vm.SetIsActiveDirectoryUser(true);
    EXPECT_EQ(log.names, (std::vector<std::string>{"IsActiveDirectoryUser", "IsPasswordEnabled",
                                                   "IsCompanyIdVisible"}));
    EXPECT_FALSE(vm.IsPasswordEnabled());
    EXPECT_TRUE(vm.IsCompanyIdVisible());
}

TEST(LoginViewModelTest, AcceptedRequestIsTrimmedExceptThePasswordAndClearsTheStatus) {
    LoginViewModel vm(" acme ");
    CloseLog closes(vm);
    vm.SetUserName("  ana  ");
    vm.ExecuteLogin();  // no password yet
    EXPECT_EQ(vm.StatusMessage(), "Debe ingresar la contraseña.");
    EXPECT_TRUE(closes.requests.empty());

    vm.SetPassword("  pass word ");
    vm.SetRememberCredentials(true);
    vm.ExecuteLogin();
    EXPECT_EQ(vm.StatusMessage(), "");
    ASSERT_EQ(closes.requests.size(), 1u);
    const auto& close = closes.requests[0];
    EXPECT_TRUE(close.Accepted);
    ASSERT_TRUE(close.Request);
    EXPECT_EQ(close.Request->UserName, "ana");
    EXPECT_EQ(close.Request->Password.view(), "  pass word ");
    EXPECT_EQ(close.Request->CompanyId, "acme");
    EXPECT_FALSE(close.Request->IsActiveDirectoryUser);
    EXPECT_TRUE(close.Request->RememberCredentials);
}

TEST(LoginViewModelTest, DirectoryRequestCarriesTheCompanyAndCancelCarriesNothing) {
    LoginViewModel vm;
    CloseLog closes(vm);
    vm.SetIsActiveDirectoryUser(true);
    vm.ExecuteLogin();
    EXPECT_EQ(vm.StatusMessage(), "Debe ingresar el CompanyId para autenticación con AD.");
    vm.SetCompanyId("\tglobex ");
    vm.ExecuteLogin();
    vm.ExecuteCancel();
    ASSERT_EQ(closes.requests.size(), 2u);
    EXPECT_TRUE(closes.requests[0].Accepted);
    EXPECT_EQ(closes.requests[0].Request->CompanyId, "globex");
    EXPECT_TRUE(closes.requests[0].Request->IsActiveDirectoryUser);
    EXPECT_EQ(closes.requests[0].Request->Password.view(), "");
    EXPECT_FALSE(closes.requests[1].Accepted);
    EXPECT_FALSE(closes.requests[1].Request);
}

}  // namespace
}  // namespace zentrika::ui
