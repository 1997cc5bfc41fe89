#pragma once

// Helpers shared by the agent's windows: showing a modal dialog from a coroutine (open(), never
// a nested exec()), the one-button message box, service texts shown safely, and placement inside
// the work area of a screen.

#include <QPointer>
#include <QSize>
#include <QString>

#include <qcoro/qcorotask.h>

class QDialog;
class QLabel;
class QWidget;
class QScreen;

namespace zentrika::ui {

// Opens `dialog` window-modal and completes with its result code once it is finished. If the
// dialog is destroyed while open, completes with QDialog::Rejected. The caller guards its own
// objects (QPointer) after awaiting: anything may have gone meanwhile.
QCoro::Task<int> ShowDialogAsync(QDialog* dialog);

// A modal message with the title, the message as plain text and one default button
// "Aceptar"; completes when it is dismissed. The box is parented to `parent` (the program must
// not end when it closes while the main window is hidden) and deleted afterwards.
QCoro::Task<> ShowMessageAsync(QWidget* parent, const QString& title, const QString& message);

inline constexpr const char* kAcceptButtonText = "Aceptar";

// A text that came from outside (a service's error body may be a whole HTML page) made fit for
// a label: control characters replaced, at most kMaxServiceTextLines lines and
// kMaxServiceTextLength UTF-16 units (cut with "…"), and long runs without spaces given break
// opportunities so that word wrapping can fold them. Always shown as plain text.
QString ServiceText(const QString& text);
inline constexpr int kMaxServiceTextLength = 600;
inline constexpr int kMaxServiceTextLines = 12;

// Shows `text` (through ServiceText) in `label` as plain, wrapped text; hides the label while
// the text is empty or only white space.
void ShowStatusText(QLabel* label, const QString& text);

// The screen a window belongs on: the anchor's screen when there is an anchor, else the
// window's own, else the primary screen.
QScreen* ScreenFor(const QWidget* window, const QWidget* anchor);

// Sizes `window` to `desired` (shrunk to fit) and centres it inside the available geometry of
// ScreenFor(window, anchor), origin included, keeping the frame (title bar) inside that area.
// Before a window manager has framed the window, a typical frame size is assumed.
void PlaceInWorkArea(QWidget* window, QSize desired, const QWidget* anchor = nullptr);
// Centres the window at its current size (or its size hint before it was ever shown).
void CentreInWorkArea(QWidget* window, const QWidget* anchor = nullptr);

}  // namespace zentrika::ui
