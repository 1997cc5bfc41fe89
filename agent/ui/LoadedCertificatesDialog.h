#pragma once

// The loaded certificates window: lists the certificates loaded now (a list fixed when it
// opens) and lets the user pick some for removal. Its result completes once with the chosen
// Ids, or an empty list on close. A separate window of the agent, parented and modal to the
// main window; the removal itself is the caller's.

#include <QFuture>
#include <QWidget>
#include <memory>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "agent/ui/OneShotResult.h"

namespace Ui {
class LoadedCertificatesDialog;
}

namespace zentrika::ui {

struct LoadedCertificateItem {
    std::string Id;
    std::string CommonName;
    std::string Alias;
};

class LoadedCertificatesDialog : public QWidget {
    Q_OBJECT
public:
    LoadedCertificatesDialog(std::vector<LoadedCertificateItem> items, QWidget* parent);
    ~LoadedCertificatesDialog() override;

    QCoro::Task<std::vector<std::string>> ShowAsync();
    QFuture<std::vector<std::string>> Result() const { return result_.Future(); }
    bool IsCompleted() const { return result_.IsCompleted(); }

    // "<common name> (<alias>)", blanks shown as they are.
    static std::string FormatLoadedCertificateLabel(const LoadedCertificateItem& item);
    // Blank search shows all; otherwise the common name, the alias or the Id contains the text,
    // ignoring case.
    static bool MatchesSearch(const LoadedCertificateItem& item, const QString& search);

    static constexpr int kWidth = 1200;
    static constexpr int kHeight = 820;

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    // Escape closes, as "Cerrar" does.
    void keyPressEvent(QKeyEvent* event) override;

private:
    void RefreshList();
    void OnRemoveSelectedClick();
    void OnCloseClick();
    void SetStatus(const std::string& text);

    std::unique_ptr<Ui::LoadedCertificatesDialog> ui_;
    std::vector<LoadedCertificateItem> items_;
    std::vector<const LoadedCertificateItem*> rows_;
    OneShotResult<std::vector<std::string>> result_;
    bool placed_ = false;
};

}  // namespace zentrika::ui
