#include "agent/ui/SecretField.h"

#include <QByteArray>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QString>

#include "platform/SecureBuffer.h"

namespace zentrika::ui {
namespace {
void WipeBytes(QByteArray& bytes) {
    if (!bytes.isEmpty()) Wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}
void WipeQString(QString& text) {
    if (!text.isEmpty() && !text.isDetached()) {
        text.clear();  // shared with the box: only our reference goes
        return;
    }
    if (!text.isEmpty()) Wipe(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    text.clear();
}
}  // namespace

SecretString ReadSecret(const QLineEdit* edit) {
    QString text = edit->text();
    QByteArray utf8 = text.toUtf8();
    SecretString secret(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    WipeBytes(utf8);
    WipeQString(text);
    return secret;
}

void WipeSecretField(QLineEdit* edit) {
    {
        // A shallow copy: its data is the box's own buffer, which is overwritten in place (a
        // write through data() would detach and wipe only a fresh copy).
        const QString shared = edit->text();
        if (!shared.isEmpty())
            Wipe(const_cast<QChar*>(shared.constData()), static_cast<std::size_t>(shared.size()) * sizeof(QChar));
    }
    edit->clear();
}

void WriteSecret(QLineEdit* edit, std::string_view secret) {
    QString current = edit->text();
    QByteArray utf8 = current.toUtf8();
    const bool same = std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())) == secret;
    WipeBytes(utf8);
    WipeQString(current);
    if (same) return;
    {
        // The text being replaced is overwritten in its own buffer first; the box announces
        // only the new text.
        const QSignalBlocker quiet(edit);
        WipeSecretField(edit);
    }
    QString text = QString::fromUtf8(secret.data(), static_cast<qsizetype>(secret.size()));
    edit->setText(text);
    WipeQString(text);
}

}  // namespace zentrika::ui
