#pragma once

// The main window's displayed state (session, user and certificate lines) and its four user
// requests, which the window handles.

#include <optional>
#include <string>
#include <string_view>

#include "agent/ui/RelayCommand.h"
#include "agent/ui/ViewModelBase.h"

namespace zentrika::ui {

class MainWindowViewModel : public ViewModelBase {
public:
    MainWindowViewModel();

    const std::string& TokenStatus() const { return tokenStatus_; }
    void SetTokenStatus(std::string value) { SetProperty(tokenStatus_, std::move(value), "TokenStatus"); }
    const std::string& UserEmail() const { return userEmail_; }
    void SetUserEmail(std::string value) { SetProperty(userEmail_, std::move(value), "UserEmail"); }
    const std::string& CertificateStatus() const { return certificateStatus_; }
    void SetCertificateStatus(std::string value) {
        SetProperty(certificateStatus_, std::move(value), "CertificateStatus");
    }
    bool IsLoggedIn() const { return isLoggedIn_; }
    void SetIsLoggedIn(bool value) { SetProperty(isLoggedIn_, value, "IsLoggedIn"); }

    // "Usuario: no disponible" for none or blank, otherwise "Usuario: " and the address as given.
    void ApplyUserStatus(const std::optional<std::string>& email);
    // "Certificados cargados: <count>" above zero, otherwise "Certificados no cargados".
    void ApplyCertificateStatus(int count);

    RelayCommand OpenLoginCommand;
    RelayCommand LoadCertificatesCommand;
    RelayCommand ShowLoadedCertificatesCommand;
    RelayCommand LogoutCommand;

    Event<const MainWindowViewModel&> RequestOpenLogin;
    Event<const MainWindowViewModel&> RequestLoadCertificates;
    Event<const MainWindowViewModel&> RequestShowLoadedCertificates;
    Event<const MainWindowViewModel&> RequestLogout;

    static constexpr std::string_view kNoSession = "Sin sesión activa";
    static constexpr std::string_view kSignedIn = "Sesión iniciada correctamente";
    static constexpr std::string_view kSignedOut = "No se ha iniciado sesión";
    static constexpr std::string_view kNoUser = "Usuario: no disponible";
    static constexpr std::string_view kUserPrefix = "Usuario: ";
    static constexpr std::string_view kNoCertificates = "Certificados no cargados";
    static constexpr std::string_view kCertificatesPrefix = "Certificados cargados: ";

private:
    std::string tokenStatus_{kNoSession};
    std::string userEmail_{kNoUser};
    std::string certificateStatus_{kNoCertificates};
    bool isLoggedIn_ = false;
};

// The main window's busy flag. Not a view model: it notifies before a change as well as after.
class ShellState {
public:
    bool IsBusy() const { return isBusy_; }
    bool CanInteract() const { return !isBusy_; }
    // On a change: changing "IsBusy", store, changed "IsBusy", changed "CanInteract".
    void SetIsBusy(bool value);

    Event<const ShellState&, std::string_view> PropertyChanging;
    Event<const ShellState&, std::string_view> PropertyChanged;

private:
    bool isBusy_ = false;
};

}  // namespace zentrika::ui
