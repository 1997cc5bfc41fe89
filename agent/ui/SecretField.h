#pragma once

// Moving a password between a password box and a wiping buffer. A QString cannot be wiped
// reliably (it is shared and copied by Qt), so the text is read once into a SecretString and the
// intermediate UTF-8 copy is wiped here; the caller clears the box as soon as it has read it.

#include <string_view>

#include "platform/SecretString.h"

class QLineEdit;

namespace zentrika::ui {

SecretString ReadSecret(const QLineEdit* edit);
// Puts `secret` in the box only when it differs from what the box holds.
void WriteSecret(QLineEdit* edit, std::string_view secret);
// Overwrites the box's own text storage with zeros, then empties the box: clearing alone frees
// (or keeps) the UTF-16 buffer with the typed text still in it.
void WipeSecretField(QLineEdit* edit);

}  // namespace zentrika::ui
