#pragma once

// The loaded certificates window: lists the certificates loaded now (a list fixed when it
// opens) and lets the user pick some for removal. Accepted with the chosen Ids; rejected (no
// Ids) on "Cerrar", Escape or when the window closes. A separate window of the agent, parented
// and modal to the main window; the removal itself is the caller's.

#include <QDialog>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace Ui {
class LoadedCertificatesDialog;
}

namespace zentrika::ui {

struct LoadedCertificateItem {
    std::string Id;
    std::string CommonName;
    std::string Alias;
};

class LoadedCertificatesDialog : public QDialog {
    Q_OBJECT
public:
    LoadedCertificatesDialog(std::vector<LoadedCertificateItem> items, QWidget* parent);
    ~LoadedCertificatesDialog() override;

    // Shows the window and completes when it is finished: the Ids chosen for removal when it
    // was accepted, otherwise none.
    QCoro::Task<std::vector<std::string>> ShowAsync();
    // What "Eliminar seleccionados" accepted; empty until then.
    const std::vector<std::string>& ChosenIds() const { return chosenIds_; }

    // "<common name> (<alias>)", blanks shown as they are.
    static std::string FormatLoadedCertificateLabel(const LoadedCertificateItem& item);
    // Blank search shows all; otherwise the common name, the alias or the Id contains the text,
    // ignoring case.
    static bool MatchesSearch(const LoadedCertificateItem& item, const QString& search);

    static constexpr int kWidth = 1200;
    static constexpr int kHeight = 820;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void RefreshList();
    void OnRemoveSelectedClick();
    void SetStatus(const std::string& text);

    std::unique_ptr<Ui::LoadedCertificatesDialog> ui_;
    std::vector<LoadedCertificateItem> items_;
    std::vector<const LoadedCertificateItem*> rows_;
    std::vector<std::string> chosenIds_;
    bool placed_ = false;
};

}  // namespace zentrika::ui
