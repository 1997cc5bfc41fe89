/*
 * Drives modal dialogs from coroutines and prepares outside text and window positions for them.
 * ShowDialogAsync turns a dialog's finished or destroyed signal into a one-shot future that the
 * calling coroutine awaits. ShowMessageAsync builds a self-deleting box, filters its text through
 * ServiceText, centres it with CentreInWorkArea and then awaits it through ShowDialogAsync.
 * Placement runs ScreenFor, then FrameMargins, then PlaceInWorkArea, which sizes the window first
 * and positions it from the size the widget actually took.
 */
#include "agent/ui/DialogSupport.h"

#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPromise>
#include <QPushButton>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <memory>

#include "agent/ui/AwaitFuture.h"

namespace zentrika::ui {

QCoro::Task<int> ShowDialogAsync(QDialog* dialog) {
    // Shared by both signal handlers and the coroutine; the done flag lets only the first of
    // finished and destroyed complete the promise, so a dialog that finishes and is then deleted
    // still yields one result and one finish.
    struct Outcome {
        QPromise<int> promise;
        bool done = false;
        void Complete(int code) {
            if (done) return;
            done = true;
            promise.addResult(code);
            promise.finish();
        }
    };
    auto outcome = std::make_shared<Outcome>();
    QFuture<int> finished = outcome->promise.future();
    // Started before the dialog opens, so a completion from either handler always lands on a
    // running promise.
    outcome->promise.start();
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [outcome](int code) { outcome->Complete(code); });
    QObject::connect(dialog, &QObject::destroyed, dialog,
                     [outcome] { outcome->Complete(QDialog::Rejected); });
    // open() returns at once; the result can only arrive through the two connections above, which
    // is why they are made first.
    dialog->open();
    const int code = co_await Await(std::move(finished));
    co_return code;
}

QCoro::Task<> ShowMessageAsync(QWidget* parent, const QString& title, const QString& message) {
    auto* box = new QMessageBox(parent);
    // The box deletes itself after closing; finished is emitted on close, so the await completes
    // with the real code before deletion.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::NoIcon);
    box->setWindowTitle(title);
    box->setTextFormat(Qt::PlainText);
    box->setText(ServiceText(message));
    QPushButton* accept = box->addButton(QString::fromUtf8(kAcceptButtonText), QMessageBox::AcceptRole);
    box->setDefaultButton(accept);
    // Default and escape button are the same, so Enter and Escape dismiss the box the same way.
    box->setEscapeButton(accept);
    // Without a parent there is no window to be modal to, so the whole application is blocked
    // instead.
    box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
    box->adjustSize();
    // Placed before it is opened; as the box was never shown, CentreInWorkArea works from its size
    // hints.
    CentreInWorkArea(box, parent);
    co_await ShowDialogAsync(box);
}

QString ServiceText(const QString& text) {
    constexpr int kBreakEvery = 40;  // longest run without a break opportunity
    QString out;
    // The extra 16 units leave room for some inserted break characters and the ellipsis.
    out.reserve(std::min<qsizetype>(text.size(), kMaxServiceTextLength) + 16);
    int lines = 1;
    int run = 0;
    bool cut = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        QChar c = text.at(i);
        // Checked before each character, so inserted zero-width spaces count toward the length
        // limit too.
        if (out.size() >= kMaxServiceTextLength) {
            cut = true;
            break;
        }
        // Carriage returns are dropped, so a CRLF pair yields one line break.
        if (c == u'\r') continue;
        if (c == u'\n') {
            // Counted before the newline is copied: lines starts at 1, the eleventh newline makes
            // 12, the twelfth makes 13 and cuts, so at most 12 lines remain.
            if (++lines > kMaxServiceTextLines) {
                cut = true;
                break;
            }
            out.append(c);
            run = 0;
            continue;
        }
        // Tabs and invisible control or format characters become plain spaces, which also resets
        // the run below.
        if (c == u'\t' || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = u' ';
        if (c.isSpace()) {
            run = 0;
        } else if (++run > kBreakEvery && !c.isLowSurrogate()) {
            out.append(QChar(0x200B));  // zero-width space: a place where wrapping may fold
            run = 1;
        }
        out.append(c);
    }
    // On a cut, a trailing high surrogate whose low half was not copied is removed before the
    // ellipsis is appended.
    if (cut) {
        while (!out.isEmpty() && out.back().isHighSurrogate()) out.chop(1);
        out.append(QChar(0x2026));
    }
    return out;
}

void ShowStatusText(QLabel* label, const QString& text) {
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setText(ServiceText(text));
    // Decided on the raw text, so whitespace-only input hides the label even though ServiceText
    // kept its spaces.
    label->setVisible(!text.trimmed().isEmpty());
}

QScreen* ScreenFor(const QWidget* window, const QWidget* anchor) {
    if (anchor && anchor->screen()) return anchor->screen();
    if (window && window->screen()) return window->screen();
    return QGuiApplication::primaryScreen();
}

namespace {
// Frame around the client area: the real one once the window manager framed the window,
// otherwise a typical title bar and border.
QMargins FrameMargins(const QWidget* window) {
    const QRect frame = window->frameGeometry();
    const QRect client = window->geometry();
    const QMargins real(client.left() - frame.left(), client.top() - frame.top(),
                        frame.right() - client.right(), frame.bottom() - client.bottom());
    // The measured margins are trusted only for a visible window with a positive top or left
    // margin; otherwise the fixed estimate is used.
    if (window->isVisible() && (real.top() > 0 || real.left() > 0)) return real;
    return QMargins(4, 32, 4, 4);
}
}  // namespace

void PlaceInWorkArea(QWidget* window, QSize desired, const QWidget* anchor) {
    QScreen* screen = ScreenFor(window, anchor);
    // With no screen there is nothing to fit into, so the window only gets the desired size.
    if (!screen) {
        window->resize(desired);
        return;
    }
    const QRect area = screen->availableGeometry();
    const QMargins frame = FrameMargins(window);
    // At least 1 on each side, so a frame larger than the area still gives a valid size.
    const QSize room(std::max(1, area.width() - frame.left() - frame.right()),
                     std::max(1, area.height() - frame.top() - frame.bottom()));
    const QSize minimum = window->minimumSize();
    // Desired is shrunk to room, then raised to the minimum capped at room. Example: area
    // 1920x1040 with the fallback frame gives room 1912x1004; 1200x820 stays, 2000x900 becomes
    // 1912x900.
    QSize size = desired.boundedTo(room).expandedTo(minimum.boundedTo(room));
    window->resize(size);
    size = window->size();  // the widget may refuse some sizes
    const int outerWidth = size.width() + frame.left() + frame.right();
    const int outerHeight = size.height() + frame.top() + frame.bottom();
    // Centres the framed rectangle: an area 1920 wide at left 0 with outer width 1208 gives x =
    // 356.
    int x = area.left() + (area.width() - outerWidth) / 2;
    int y = area.top() + (area.height() - outerHeight) / 2;
    // When the window is wider than the area the upper bound falls to area.left(), so the frame's
    // left and top edges stay inside.
    x = std::clamp(x, area.left(), std::max(area.left(), area.right() + 1 - outerWidth));
    y = std::clamp(y, area.top(), std::max(area.top(), area.bottom() + 1 - outerHeight));
    window->move(x, y);  // position of the frame's top-left corner
}

void CentreInWorkArea(QWidget* window, const QWidget* anchor) {
    QSize size = window->size();
    // Before an explicit show, or while the size is empty, the larger of size hint and minimum
    // size hint is used.
    if (!window->testAttribute(Qt::WA_WState_ExplicitShowHide) || size.isEmpty())
        size = window->sizeHint().expandedTo(window->minimumSizeHint());
    PlaceInWorkArea(window, size, anchor);
}

}  // namespace zentrika::ui
