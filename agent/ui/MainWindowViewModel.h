#pragma once

// The main window's displayed state (session, user and certificate lines) and its four user
// requests, which the window handles.

#include <QObject>
#include <optional>
#include <string>
#include <string_view>

namespace zentrika::ui {

class MainWindowViewModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(std::string tokenStatus READ TokenStatus WRITE SetTokenStatus NOTIFY tokenStatusChanged)
    Q_PROPERTY(std::string userEmail READ UserEmail WRITE SetUserEmail NOTIFY userEmailChanged)
    Q_PROPERTY(std::string certificateStatus READ CertificateStatus WRITE SetCertificateStatus
                   NOTIFY certificateStatusChanged)
    Q_PROPERTY(bool isLoggedIn READ IsLoggedIn WRITE SetIsLoggedIn NOTIFY isLoggedInChanged)

public:
    explicit MainWindowViewModel(QObject* parent = nullptr) : QObject(parent) {}

    const std::string& TokenStatus() const { return tokenStatus_; }
    void SetTokenStatus(std::string value);
    const std::string& UserEmail() const { return userEmail_; }
    void SetUserEmail(std::string value);
    const std::string& CertificateStatus() const { return certificateStatus_; }
    void SetCertificateStatus(std::string value);
    bool IsLoggedIn() const { return isLoggedIn_; }
    void SetIsLoggedIn(bool value);

    // "Usuario: no disponible" for none or blank, otherwise "Usuario: " and the address as given.
    void ApplyUserStatus(const std::optional<std::string>& email);
    // "Certificados cargados: <count>" above zero, otherwise "Certificados no cargados".
    void ApplyCertificateStatus(int count);

    static constexpr std::string_view kNoSession = "Sin sesión activa";
    static constexpr std::string_view kSignedIn = "Sesión iniciada correctamente";
    static constexpr std::string_view kSignedOut = "No se ha iniciado sesión";
    static constexpr std::string_view kNoUser = "Usuario: no disponible";
    static constexpr std::string_view kUserPrefix = "Usuario: ";
    static constexpr std::string_view kNoCertificates = "Certificados no cargados";
    static constexpr std::string_view kCertificatesPrefix = "Certificados cargados: ";

public Q_SLOTS:
    // The user's four requests; each only asks, the window handles it.
    void OpenLogin() { Q_EMIT openLoginRequested(); }
    void LoadCertificates() { Q_EMIT loadCertificatesRequested(); }
    void ShowLoadedCertificates() { Q_EMIT showLoadedCertificatesRequested(); }
    void Logout() { Q_EMIT logoutRequested(); }

Q_SIGNALS:
    void tokenStatusChanged();
    void userEmailChanged();
    void certificateStatusChanged();
    void isLoggedInChanged();
    void openLoginRequested();
    void loadCertificatesRequested();
    void showLoadedCertificatesRequested();
    void logoutRequested();

private:
    std::string tokenStatus_{kNoSession};
    std::string userEmail_{kNoUser};
    std::string certificateStatus_{kNoCertificates};
    bool isLoggedIn_ = false;
};

// The main window's busy flag: while a guarded flow runs, the user cannot start another.
class ShellState : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isBusy READ IsBusy WRITE SetIsBusy NOTIFY isBusyChanged)
    Q_PROPERTY(bool canInteract READ CanInteract NOTIFY isBusyChanged)

public:
    explicit ShellState(QObject* parent = nullptr) : QObject(parent) {}

    bool IsBusy() const { return isBusy_; }
    bool CanInteract() const { return !isBusy_; }
    void SetIsBusy(bool value);

Q_SIGNALS:
    void isBusyChanged(bool busy);

private:
    bool isBusy_ = false;
};

}  // namespace zentrika::ui
