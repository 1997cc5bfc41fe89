/*
 * Builds the certificate picker. The constructor drops entries without an Id, sorts the rest once
 * and keeps them in items_; RefreshList rebuilds the visible list from items_ on every search
 * change and records in rows_ which item each row shows. OnRemoveSelectedClick maps selected rows
 * back through rows_ to Ids, stores them in chosenIds_ and accepts; ShowAsync returns chosenIds_
 * only when the dialog was accepted and still exists.
 */
#include "agent/ui/LoadedCertificatesDialog.h"

#include <QPointer>
#include <QPushButton>
#include <algorithm>

#include "agent/storage/TextEncoding.h"
#include "agent/ui/Accessibility.h"
#include "agent/ui/DialogSupport.h"
#include "ui_LoadedCertificatesDialog.h"

namespace zentrika::ui {

namespace {
// Decodes with an explicit length, so embedded NUL bytes do not cut the text.
QString Q(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}
// Compares UTF-16 code units of the decoded texts, case-sensitively; negative, zero or positive
// like strcmp.
int Compare(const std::string& a, const std::string& b) {
    return QString::compare(Q(a), Q(b), Qt::CaseSensitive);
}
}  // namespace

LoadedCertificatesDialog::LoadedCertificatesDialog(std::vector<LoadedCertificateItem> items,
                                                   QWidget* parent)
    // Qt::Window: a window of its own, with minimise and maximise in its frame.
    : QDialog(parent, Qt::Window), ui_(std::make_unique<Ui::LoadedCertificatesDialog>()) {
    ui_->setupUi(this);
    setWindowTitle(QStringLiteral("Certificados cargados"));
    setWindowModality(Qt::WindowModal);
    // Enter presses no button of its own accord (a search confirmed with Enter removes nothing).
    for (QPushButton* button : findChildren<QPushButton*>()) button->setAutoDefault(false);
    NameClearButton(ui_->searchEdit);

    // Blank Ids are dropped here and skipped again when selections are collected.
    std::erase_if(items, [](const auto& item) { return agent::IsBlank(std::string_view(item.Id)); });
    // Common name first, then alias, then Id; stable_sort keeps full ties in their given order.
    std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
        if (int c = Compare(a.CommonName, b.CommonName)) return c < 0;
        if (int c = Compare(a.Alias, b.Alias)) return c < 0;
        return Compare(a.Id, b.Id) < 0;
    });
    // items_ is never changed after this, so the pointers RefreshList stores in rows_ stay valid.
    items_ = std::move(items);

    connect(ui_->searchEdit, &QLineEdit::textChanged, this, [this] { RefreshList(); });
    connect(ui_->selectAllButton, &QPushButton::clicked, this, [this] { ui_->loadedList->selectAll(); });
    connect(ui_->removeButton, &QPushButton::clicked, this, [this] { OnRemoveSelectedClick(); });
    connect(ui_->closeButton, &QPushButton::clicked, this, &QDialog::reject);

    // Sized before the first show; showEvent places it again once, when the window is visible and
    // its real frame can be measured.
    PlaceInWorkArea(this, QSize(kWidth, kHeight), parent);
    RefreshList();
    SetStatus({});
}

LoadedCertificatesDialog::~LoadedCertificatesDialog() = default;

QCoro::Task<std::vector<std::string>> LoadedCertificatesDialog::ShowAsync() {
    QPointer<LoadedCertificatesDialog> self(this);
    // Cleared first, so Ids accepted in an earlier showing are never returned for this one.
    chosenIds_.clear();
    const int code = co_await ShowDialogAsync(this);
    // The dialog may have been deleted while awaiting, so self is checked before any member is
    // read.
    if (!self || code != QDialog::Accepted) co_return {};
    co_return self->chosenIds_;
}

void LoadedCertificatesDialog::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Placing only on the first show keeps a user's later move or resize across hiding and showing
    // again.
    if (placed_) return;
    placed_ = true;
    PlaceInWorkArea(this, QSize(kWidth, kHeight), parentWidget());
}

std::string LoadedCertificatesDialog::FormatLoadedCertificateLabel(const LoadedCertificateItem& item) {
    return item.CommonName + " (" + item.Alias + ")";
}

bool LoadedCertificatesDialog::MatchesSearch(const LoadedCertificateItem& item, const QString& search) {
    // A search of only spaces counts as blank; any other search is matched untrimmed, so its
    // leading spaces take part.
    if (search.trimmed().isEmpty()) return true;
    return Q(item.CommonName).contains(search, Qt::CaseInsensitive) ||
           Q(item.Alias).contains(search, Qt::CaseInsensitive) ||
           Q(item.Id).contains(search, Qt::CaseInsensitive);
}

void LoadedCertificatesDialog::RefreshList() {
    const QString search = ui_->searchEdit->text();
    rows_.clear();
    ui_->loadedList->clear();  // rebuilt: a hidden row never stays selected
    for (const auto& item : items_) {
        if (!MatchesSearch(item, search)) continue;
        // rows_[i] is the item shown in list row i; OnRemoveSelectedClick relies on this pairing.
        rows_.push_back(&item);
        ui_->loadedList->addItem(Q(FormatLoadedCertificateLabel(item)));
    }
}

void LoadedCertificatesDialog::OnRemoveSelectedClick() {
    std::vector<std::string> ids;
    for (int row = 0; row < ui_->loadedList->count(); ++row) {
        if (!ui_->loadedList->item(row)->isSelected()) continue;
        const std::string& id = rows_[static_cast<size_t>(row)]->Id;
        if (agent::IsBlank(std::string_view(id))) continue;
        // Duplicate Ids among the selected rows are listed once, in the order of the first row
        // carrying each.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
    // With nothing valid selected the dialog stays open and shows a hint instead of accepting.
    if (ids.empty()) {
        SetStatus("Seleccione al menos un certificado para eliminar.");
        return;
    }
    chosenIds_ = std::move(ids);
    accept();
}

void LoadedCertificatesDialog::SetStatus(const std::string& text) {
    ShowStatusText(ui_->statusLabel, Q(text));
}

}  // namespace zentrika::ui
