/*
 * Implements the certificate selection window. The first showing loads the companies. A company
 * change reloads its group options and then its certificates, and a group change reloads the
 * certificates only. Each load is a coroutine that checks, after every await, that the window
 * still exists and that no newer load has bumped loadVersion_, so stale results are dropped. The
 * flag refilling_ mutes the combo-box handlers while the code refills the boxes itself. The list
 * selected_ keeps the picks across reloads, matched by Id.
 */
#include "agent/ui/CertificateSelectionDialog.h"

#include <QPointer>
#include <QPushButton>
#include <algorithm>

#include "agent/storage/TextEncoding.h"
#include "agent/ui/Accessibility.h"
#include "agent/ui/AwaitFuture.h"
#include "agent/ui/DialogSupport.h"
#include "agent/ui/ErrorText.h"
#include "ui_CertificateSelectionDialog.h"

namespace zentrika::ui {

namespace {
// The explicit size is passed, so the text is converted whole without relying on a terminating
// null.
QString Q(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
bool IsBlank(const std::string& text) {
    return agent::IsBlank(std::string_view(text));
}
// Ordinal comparison of UTF-16 code units, as the window orders every list.
int Compare(const std::string& a, const std::string& b) {
    return QString::compare(Q(a), Q(b), Qt::CaseSensitive);
}
bool CertificateOrder(const CertificateSelectionItem& a, const CertificateSelectionItem& b) {
    // Entries are ordered by common name, then alias, then Id, so distinct Ids always get a
    // definite order.
    if (int c = Compare(a.Certificate->CommonName, b.Certificate->CommonName)) return c < 0;
    if (int c = Compare(a.Certificate->Alias, b.Certificate->Alias)) return c < 0;
    return Compare(a.Certificate->Id, b.Certificate->Id) < 0;
}
template <class Dto>
std::vector<SelectableCertificate> Share(std::vector<Dto> list) {
    std::vector<SelectableCertificate> shared;
    shared.reserve(list.size());
    // Each DTO is moved into its own shared pointer to const, so the same certificate object can
    // be held in available_, selected_ and chosen_ at once.
    for (auto& item : list) shared.push_back(std::make_shared<const Dto>(std::move(item)));
    return shared;
}
}  // namespace

CertificateSelectionDialog::CertificateSelectionDialog(
    CertificateQueries queries, const std::vector<SelectableCertificate>& preselected,
    QWidget* parent)
    // Qt::Window: a window of its own, with minimise and maximise in its frame.
    : QDialog(parent, Qt::Window),
      ui_(std::make_unique<Ui::CertificateSelectionDialog>()),
      queries_(std::move(queries)) {
    ui_->setupUi(this);
    setWindowTitle(QStringLiteral("Zentrika Client"));
    setWindowModality(Qt::WindowModal);
    // Enter presses no button of its own accord (a search confirmed with Enter loads nothing).
    for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(false);
    ExposeCurrentEntryAsSelection(ui_->CompanyComboBox);
    ExposeCurrentEntryAsSelection(ui_->GroupComboBox);
    NameClearButton(ui_->searchEdit);

    // Preselected entries are reduced to one per Id, keeping the first. Null entries and entries
    // with a blank Id are dropped.
    for (const auto& certificate : preselected) {
        if (!certificate || IsBlank(certificate->Id)) continue;
        const bool seen = std::any_of(selected_.begin(), selected_.end(), [&](const auto& item) {
            return item.Certificate->Id == certificate->Id;
        });
        if (!seen) selected_.push_back({certificate});
    }

    connect(ui_->CompanyComboBox, &QComboBox::currentIndexChanged, this,
            [this] { OnCompanySelectionChanged(); });
    connect(ui_->GroupComboBox, &QComboBox::currentIndexChanged, this,
            [this] { OnGroupSelectionChanged(); });
    connect(ui_->searchEdit, &QLineEdit::textChanged, this, [this] { RefreshAvailableList(); });
    connect(ui_->addButton, &QPushButton::clicked, this, [this] { OnAddClick(); });
    connect(ui_->selectAllButton, &QPushButton::clicked, this,
            [this] { ui_->availableList->selectAll(); });
    connect(ui_->removeButton, &QPushButton::clicked, this, [this] { OnRemoveClick(); });
    connect(ui_->loadButton, &QPushButton::clicked, this, [this] { OnLoadClick(); });
    connect(ui_->cancelButton, &QPushButton::clicked, this, &QDialog::reject);

    PlaceInWorkArea(this, QSize(kWidth, kHeight), parent);
    // At this point available_ is still empty, so only the preselected certificates are shown
    // until the first showing loads the companies.
    RefreshAvailableList();
    RefreshSelectedList();
    SetStatus({});
}

CertificateSelectionDialog::~CertificateSelectionDialog() = default;

QCoro::Task<std::vector<SelectableCertificate>> CertificateSelectionDialog::ShowAsync() {
    // If the window is destroyed while it is shown, self becomes null and an empty list is
    // returned instead of touching freed members.
    QPointer<CertificateSelectionDialog> self(this);
    // Clearing chosen_ keeps an earlier acceptance from being returned by a later showing that is
    // rejected.
    chosen_.clear();
    const int code = co_await ShowDialogAsync(this);
    if (!self || code != QDialog::Accepted) co_return {};
    co_return self->chosen_;
}

void CertificateSelectionDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Companies are queried only on the first showing. Showing the window again keeps its lists as
    // they are.
    if (loaded_) return;
    loaded_ = true;
    PlaceInWorkArea(this, QSize(kWidth, kHeight), parentWidget());
    LoadCompaniesAsync();
}

std::string CertificateSelectionDialog::FormatCertificateLabel(
    const agent::BaseCertificateDto& certificate) {
    // The tag is chosen by the dynamic type: CompanyUserCertificateDto reads as "Usuario", and
    // anything else reads as "Compañía".
    const bool user = dynamic_cast<const agent::CompanyUserCertificateDto*>(&certificate) != nullptr;
    return (IsBlank(certificate.CommonName) ? std::string("(Sin nombre común)") : certificate.CommonName) +
           " - " + (IsBlank(certificate.Alias) ? std::string("(Sin alias)") : certificate.Alias) +
           " [" + (user ? "Usuario" : "Compañía") + "]";
}

bool CertificateSelectionDialog::MatchesSearch(const agent::BaseCertificateDto& certificate,
                                               const QString& search) {
    // Only the blank test trims the text. Matching uses it as typed, so the search " abc" matches
    // only names containing " abc" with its space.
    if (search.trimmed().isEmpty()) return true;
    if (!IsBlank(certificate.CommonName) && Q(certificate.CommonName).contains(search, Qt::CaseInsensitive))
        return true;
    return !IsBlank(certificate.Alias) && Q(certificate.Alias).contains(search, Qt::CaseInsensitive);
}

const agent::CompanyListItemDto* CertificateSelectionDialog::SelectedCompany() const {
    const int index = ui_->CompanyComboBox->currentIndex();
    // An empty box (index -1) or an index past companies_ gives no company.
    if (index < 0 || index >= static_cast<int>(companies_.size())) return nullptr;
    return &companies_[static_cast<size_t>(index)];
}

const CertificateGroupSelectionOption* CertificateSelectionDialog::SelectedGroupOption() const {
    const int index = ui_->GroupComboBox->currentIndex();
    if (index < 0 || index >= static_cast<int>(groupOptions_.size())) return nullptr;
    return &groupOptions_[static_cast<size_t>(index)];
}

QCoro::Task<> CertificateSelectionDialog::LoadCompaniesAsync() {
    QPointer<CertificateSelectionDialog> self(this);
    SetStatus("Cargando compañías...");
    try {
        std::vector<agent::CompanyListItemDto> companies = co_await Await(queries_.GetCompanies());
        if (!self) co_return;
        // Companies without an Id are dropped. The stable sort keeps the service's order among
        // companies with equal names.
        std::erase_if(companies, [](const auto& c) { return IsBlank(c.Id); });
        std::stable_sort(companies.begin(), companies.end(),
                         [](const auto& a, const auto& b) { return Compare(a.Name, b.Name) < 0; });
        // While refilling_ is set, the box's index changes do not start OnCompanySelectionChanged.
        // The load is awaited explicitly below, so it runs once.
        refilling_ = true;
        ui_->CompanyComboBox->clear();
        companies_ = std::move(companies);
        for (const auto& company : companies_) ui_->CompanyComboBox->addItem(Q(company.Name));
        ui_->CompanyComboBox->setCurrentIndex(companies_.empty() ? -1 : 0);
        refilling_ = false;
        if (!companies_.empty()) {
            co_await LoadGroupsAndCertificatesForSelectedCompanyAsync();
        } else {
            // With no companies, the user's selection is emptied as well, unlike in the error
            // paths.
            refilling_ = true;
            ui_->GroupComboBox->clear();
            groupOptions_.clear();
            refilling_ = false;
            available_.clear();
            selected_.clear();
            RefreshAvailableList();
            RefreshSelectedList();
            SetStatus("No hay compañías disponibles.");
        }
    } catch (...) {
        const std::string message = ErrorText(std::current_exception());
        if (self) {
            // The flag is reset so that a failure never leaves the combo handlers muted.
            refilling_ = false;
            SetStatus("Error cargando compañías: " + message);
        }
    }
}

void CertificateSelectionDialog::OnCompanySelectionChanged() {
    if (refilling_) return;
    LoadGroupsAndCertificatesForSelectedCompanyAsync();
}

QCoro::Task<> CertificateSelectionDialog::LoadGroupsAndCertificatesForSelectedCompanyAsync() {
    QPointer<CertificateSelectionDialog> self(this);
    const agent::CompanyListItemDto* company = SelectedCompany();
    // Without a company, the group and available lists are emptied, but selected_ is kept.
    if (!company) {
        refilling_ = true;
        ui_->GroupComboBox->clear();
        groupOptions_.clear();
        refilling_ = false;
        available_.clear();
        RefreshAvailableList();
        SetStatus("Seleccione una compañía.");
        co_return;
    }
    const std::string companyId = company->Id;
    // Any load started later bumps loadVersion_, which makes this load discard its results.
    const int version = ++loadVersion_;
    try {
        SetStatus("Cargando grupos de certificados...");
        std::vector<agent::CertificateGroupDto> groups =
            co_await Await(queries_.GetCertificateGroups(companyId));
        if (!self || version != loadVersion_) co_return;
        std::erase_if(groups, [](const auto& g) { return IsBlank(g.Id); });
        std::stable_sort(groups.begin(), groups.end(),
                         [](const auto& a, const auto& b) { return Compare(a.Name, b.Name) < 0; });
        std::vector<CertificateGroupSelectionOption> options;
        options.push_back({"Todos", {}, CertificateGroupSelectionKind::All});
        options.push_back({"Mis certificados", {}, CertificateGroupSelectionKind::Mine});
        for (const auto& group : groups)
            options.push_back({group.Name, group.Id, CertificateGroupSelectionKind::Group});
        // Group-box changes are muted here, and the certificates are loaded explicitly once. That
        // nested load takes its own version and reports its own errors.
        refilling_ = true;
        ui_->GroupComboBox->clear();
        groupOptions_ = std::move(options);
        for (const auto& option : groupOptions_) ui_->GroupComboBox->addItem(Q(option.Label));
        ui_->GroupComboBox->setCurrentIndex(0);
        refilling_ = false;
        co_await LoadCertificatesForCurrentSelectionAsync();
    } catch (...) {
        const std::string message = ErrorText(std::current_exception());
        if (self && version == loadVersion_) {
            refilling_ = false;
            SetStatus("Error cargando grupos: " + message);
        }
    }
}

void CertificateSelectionDialog::OnGroupSelectionChanged() {
    if (refilling_) return;
    LoadCertificatesForCurrentSelectionAsync();
}

QCoro::Task<> CertificateSelectionDialog::LoadCertificatesForCurrentSelectionAsync() {
    QPointer<CertificateSelectionDialog> self(this);
    const agent::CompanyListItemDto* company = SelectedCompany();
    const CertificateGroupSelectionOption* option = SelectedGroupOption();
    if (!company || !option) co_return;
    const std::string companyId = company->Id;
    // The option is copied because groupOptions_ may be replaced while the query is awaited.
    const CertificateGroupSelectionOption chosen = *option;
    const int version = ++loadVersion_;
    try {
        SetStatus("Cargando certificados...");
        std::vector<SelectableCertificate> certificates;
        // "Mine" asks for the user's own certificates. "All" asks for the company's certificates
        // with no group, and "Group" asks for them filtered by the option's GroupId.
        switch (chosen.Kind) {
        case CertificateGroupSelectionKind::Mine:
            certificates = Share(co_await Await(queries_.GetMyCertificates(companyId)));
            break;
        case CertificateGroupSelectionKind::All:
            certificates = Share(co_await Await(queries_.GetCompanyCertificates(companyId, std::nullopt)));
            break;
        case CertificateGroupSelectionKind::Group:
            certificates = Share(co_await Await(queries_.GetCompanyCertificates(companyId, chosen.GroupId)));
            break;
        }
        if (!self || version != loadVersion_) co_return;
        available_.clear();
        for (auto& certificate : certificates)
            if (!IsBlank(certificate->Id)) available_.push_back({std::move(certificate)});
        RefreshAvailableList();
        RefreshSelectedList();
        SetStatus({});
    } catch (...) {
        const std::string message = ErrorText(std::current_exception());
        if (self && version == loadVersion_) {
            // One failed query must not throw away what the user selected (and what is
            // loaded now): only the available list is emptied.
            available_.clear();
            RefreshAvailableList();
            RefreshSelectedList();
            SetStatus("Error cargando certificados: " + message);
        }
    }
}

void CertificateSelectionDialog::RefreshAvailableList() {
    const QString search = ui_->searchEdit->text();
    availableRows_.clear();
    // A row is shown when its Id is not among the selected entries and it matches the search.
    for (const auto& item : available_) {
        const bool chosen = std::any_of(selected_.begin(), selected_.end(), [&](const auto& s) {
            return s.Certificate->Id == item.Certificate->Id;
        });
        if (!chosen && MatchesSearch(*item.Certificate, search)) availableRows_.push_back(item);
    }
    std::stable_sort(availableRows_.begin(), availableRows_.end(), CertificateOrder);
    ui_->availableList->clear();  // rebuilt: a hidden row never stays selected
    for (const auto& row : availableRows_)
        ui_->availableList->addItem(Q(FormatCertificateLabel(*row.Certificate)));
}

void CertificateSelectionDialog::RefreshSelectedList() {
    // A sorted copy is shown, so selected_ keeps the order in which entries were added, and
    // chosen_ follows that order.
    selectedRows_ = selected_;
    std::stable_sort(selectedRows_.begin(), selectedRows_.end(), CertificateOrder);
    ui_->selectedList->clear();
    for (const auto& row : selectedRows_)
        ui_->selectedList->addItem(Q(FormatCertificateLabel(*row.Certificate)));
}

void CertificateSelectionDialog::OnAddClick() {
    for (int row = 0; row < ui_->availableList->count(); ++row) {
        if (!ui_->availableList->item(row)->isSelected()) continue;
        // List row n is availableRows_[n] because the widget was rebuilt from that vector in the
        // same order.
        const auto& item = availableRows_[static_cast<size_t>(row)];
        const bool present = std::any_of(selected_.begin(), selected_.end(), [&](const auto& s) {
            return s.Certificate->Id == item.Certificate->Id;
        });
        // Adding is skipped for an Id that is already selected, so selected_ holds each Id once.
        if (!present) selected_.push_back(item);
    }
    RefreshAvailableList();
    RefreshSelectedList();
    SetStatus({});
}

void CertificateSelectionDialog::OnRemoveClick() {
    // The Ids are gathered from the rows first and then erased from selected_, which selectedRows_
    // does not depend on until it is refreshed.
    std::vector<std::string> ids;
    for (int row = 0; row < ui_->selectedList->count(); ++row)
        if (ui_->selectedList->item(row)->isSelected())
            ids.push_back(selectedRows_[static_cast<size_t>(row)].Certificate->Id);
    for (const auto& id : ids)
        std::erase_if(selected_, [&](const auto& s) { return s.Certificate->Id == id; });
    RefreshAvailableList();
    RefreshSelectedList();
    SetStatus({});
}

void CertificateSelectionDialog::OnLoadClick() {
    // Loading with nothing selected keeps the window open and only shows a message.
    if (selected_.empty()) {
        SetStatus("Seleccione al menos un certificado.");
        return;
    }
    chosen_.clear();
    // The accepted certificates are taken in selection order, with preselected entries first,
    // followed by those added.
    for (const auto& item : selected_) chosen_.push_back(item.Certificate);
    accept();
}

void CertificateSelectionDialog::SetStatus(const std::string& text) {
    ShowStatusText(ui_->statusLabel, Q(text));
}

}  // namespace zentrika::ui
