#pragma once

// The agent's notification-area icon: a left click restores the window; its menu offers
// "Abrir de nuevo la ventana" (restore) and "Salir de la aplicacion" (exit). It knows nothing
// else about the agent. Create, use and dispose it on the UI thread.

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

class QMenu;
class QSystemTrayIcon;

namespace zentrika::ui {

class SystemTrayIcon : public QObject {
    Q_OBJECT
public:
    // The tooltip is cut to 127 UTF-16 units (never inside a surrogate pair). The icon is not
    // shown yet.
    SystemTrayIcon(const QString& tooltip, std::function<void()> restore, std::function<void()> exit,
                   QObject* parent = nullptr);
    ~SystemTrayIcon() override;

    // Adds the icon; does nothing when disposed or already shown. Fails with the text
    // kTrayIconFailed when the desktop has no notification area (Qt's own show() never fails).
    void Show();
    // Removes the icon; does nothing when disposed or not shown.
    void Hide();
    // Removes the icon and releases it and its menu; harmless when repeated.
    void Dispose();

    bool IsShown() const { return shown_; }
    bool IsDisposed() const { return disposed_; }
    QString Tooltip() const { return tooltip_; }
    // For tests and the window: the Qt objects while not disposed.
    QSystemTrayIcon* NativeIcon() const { return icon_.get(); }
    QMenu* Menu() const { return menu_.get(); }

    static constexpr int kMaxTooltipLength = 127;
    static constexpr const char* kRestoreText = "Abrir de nuevo la ventana";
    static constexpr const char* kExitText = "Salir de la aplicacion";
    static constexpr const char* kTrayIconFailed = "No se pudo crear el icono de la bandeja del sistema.";

private:
    QString tooltip_;
    std::function<void()> restore_;
    std::function<void()> exit_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<QSystemTrayIcon> icon_;
    bool shown_ = false;
    bool disposed_ = false;
};

}  // namespace zentrika::ui
