#pragma once

// The certificate selection window: the user picks a company, then all of its certificates, only
// their own ones in it, or one group; moves entries from the available list into the selection,
// which survives company and group changes; and loads the selection. A separate window of the
// agent, parented and modal to the main window. Accepted on load with the selection; rejected
// (an empty selection) on cancel, Escape or when the window closes.

#include <QDialog>
#include <QFuture>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "agent/api/ApiModels.h"

namespace Ui {
class CertificateSelectionDialog;
}

namespace zentrika::ui {

// A certificate offered by the service: a CompanyCertificateDto or a CompanyUserCertificateDto.
using SelectableCertificate = std::shared_ptr<const agent::BaseCertificateDto>;

// The service queries the window uses, injected (the agent's session in the program).
struct CertificateQueries {
    std::function<QFuture<std::vector<agent::CompanyListItemDto>>()> GetCompanies;
    std::function<QFuture<std::vector<agent::CertificateGroupDto>>(std::string companyId)>
        GetCertificateGroups;
    std::function<QFuture<std::vector<agent::CompanyCertificateDto>>(
        std::string companyId, std::optional<std::string> groupId)>
        GetCompanyCertificates;
    std::function<QFuture<std::vector<agent::CompanyUserCertificateDto>>(std::string companyId)>
        GetMyCertificates;
};

struct CertificateSelectionItem {
    SelectableCertificate Certificate;
};

enum class CertificateGroupSelectionKind { All = 0, Mine = 1, Group = 2 };

struct CertificateGroupSelectionOption {
    std::string Label;
    std::string GroupId;  // only for Group
    CertificateGroupSelectionKind Kind = CertificateGroupSelectionKind::All;
};

class CertificateSelectionDialog : public QDialog {
    Q_OBJECT
public:
    CertificateSelectionDialog(CertificateQueries queries,
                               const std::vector<SelectableCertificate>& preselected,
                               QWidget* parent);
    ~CertificateSelectionDialog() override;

    // Shows the window (the first showing queries the companies) and completes when it is
    // finished: the chosen certificates when it was accepted, otherwise none.
    QCoro::Task<std::vector<SelectableCertificate>> ShowAsync();
    // What "Cargar" accepted; empty until then.
    const std::vector<SelectableCertificate>& Chosen() const { return chosen_; }

    // "<common name> - <alias> [Usuario|Compañía]", with "(Sin nombre común)" and "(Sin alias)"
    // for blanks.
    static std::string FormatCertificateLabel(const agent::BaseCertificateDto& certificate);
    // Blank search shows all; otherwise the common name or the alias contains the text,
    // ignoring case, the text used as typed.
    static bool MatchesSearch(const agent::BaseCertificateDto& certificate, const QString& search);

    static constexpr int kWidth = 1300;
    static constexpr int kHeight = 760;

protected:
    void showEvent(QShowEvent* event) override;

private:
    QCoro::Task<> LoadCompaniesAsync();
    QCoro::Task<> LoadGroupsAndCertificatesForSelectedCompanyAsync();
    QCoro::Task<> LoadCertificatesForCurrentSelectionAsync();
    void OnCompanySelectionChanged();
    void OnGroupSelectionChanged();
    void OnAddClick();
    void OnRemoveClick();
    void OnLoadClick();
    void RefreshAvailableList();
    void RefreshSelectedList();
    void SetStatus(const std::string& text);
    const agent::CompanyListItemDto* SelectedCompany() const;
    const CertificateGroupSelectionOption* SelectedGroupOption() const;

    std::unique_ptr<Ui::CertificateSelectionDialog> ui_;
    CertificateQueries queries_;
    std::vector<agent::CompanyListItemDto> companies_;
    std::vector<CertificateGroupSelectionOption> groupOptions_;
    std::vector<CertificateSelectionItem> available_;
    std::vector<CertificateSelectionItem> selected_;
    // The rows as shown, in the same order as the list widgets' rows.
    std::vector<CertificateSelectionItem> availableRows_;
    std::vector<CertificateSelectionItem> selectedRows_;
    std::vector<SelectableCertificate> chosen_;
    int loadVersion_ = 0;
    bool refilling_ = false;
    bool loaded_ = false;
};

}  // namespace zentrika::ui
