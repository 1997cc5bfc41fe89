/*
 * Builds the tray icon and its two-entry menu, sends left clicks and menu picks to the owner's
 * restore and exit callbacks through queued connections, and tracks shown and disposed state so
 * that repeated calls to Show, Hide and Dispose do nothing. Dispose, also run by the destructor,
 * hides the icon and then releases it and its menu.
 */
#include "agent/ui/SystemTrayIcon.h"

#include <QMenu>
#include <QSystemTrayIcon>

#include "agent/ui/AppIcon.h"
#include "platform/Error.h"

namespace zentrika::ui {

namespace {
// A 130-unit text is cut to 127; if unit 127 is a high surrogate it is dropped too, leaving 126
// and no half pair.
QString CutTooltip(const QString& text) {
    if (text.size() <= SystemTrayIcon::kMaxTooltipLength) return text;
    QString cut = text.left(SystemTrayIcon::kMaxTooltipLength);
    if (cut.back().isHighSurrogate()) cut.chop(1);
    return cut;
}
}  // namespace

SystemTrayIcon::SystemTrayIcon(const QString& tooltip, std::function<void()> restore,
                               std::function<void()> exit, QObject* parent)
    : QObject(parent),
      tooltip_(CutTooltip(tooltip)),
      restore_(std::move(restore)),
      exit_(std::move(exit)),
      menu_(std::make_unique<QMenu>()),
      icon_(std::make_unique<QSystemTrayIcon>()) {
    // The owner's actions run after the menu or the icon finished its own signal, so an exit
    // that disposes this object never deletes them from inside their own code.
    QAction* restoreAction = menu_->addAction(QString::fromUtf8(kRestoreText));
    QAction* exitAction = menu_->addAction(QString::fromUtf8(kExitText));
    restoreAction->setObjectName(QStringLiteral("restoreAction"));
    exitAction->setObjectName(QStringLiteral("exitAction"));
    connect(restoreAction, &QAction::triggered, this, [this] { if (restore_) restore_(); },
            Qt::QueuedConnection);
    connect(exitAction, &QAction::triggered, this, [this] { if (exit_) exit_(); },
            Qt::QueuedConnection);
    connect(
        icon_.get(), &QSystemTrayIcon::activated, this,
        [this](QSystemTrayIcon::ActivationReason reason) {
            // Only a plain click restores; context-menu and double-click activations are ignored.
            if (reason == QSystemTrayIcon::Trigger && restore_) restore_();
        },
        Qt::QueuedConnection);
    icon_->setIcon(AppIcon());
    icon_->setToolTip(tooltip_);
    icon_->setContextMenu(menu_.get());
}

SystemTrayIcon::~SystemTrayIcon() {
    Dispose();
}

void SystemTrayIcon::Show() {
    if (disposed_ || shown_) return;
    // Throws before showing, so shown_ stays false and a later Show can try again.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) throw Error::Platform(kTrayIconFailed, 0);
    icon_->show();
    shown_ = true;
}

void SystemTrayIcon::Hide() {
    if (disposed_ || !shown_) return;
    icon_->hide();
    shown_ = false;
}

void SystemTrayIcon::Dispose() {
    if (disposed_) return;
    Hide();
    if (menu_) menu_->close();
    // The icon is released before the menu it points to as its context menu.
    icon_.reset();
    menu_.reset();
    // Set last, because the Hide call above returns at once once disposed_ is true.
    disposed_ = true;
}

}  // namespace zentrika::ui
