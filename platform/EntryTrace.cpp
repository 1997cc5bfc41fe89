/*
 * Builds and emits the trace line. Subject fills the fixed subject_ buffer with a quoted,
 * sanitised and truncated text. Write assembles library, entry, subject, result and reason in a
 * stack buffer and sends it to standard error in one write; neither function allocates or throws.
 */
#include "platform/EntryTrace.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace zentrika::platform {

void EntryTrace::Subject(std::string_view prefix, std::string_view text) noexcept {
    // Room for the prefix, the quotes and the terminator.
    const std::size_t prefixSize = std::min(prefix.size(), std::size_t{12});
    // subject_ holds 112 bytes. With a 12-character prefix the text gets at most 112 - 12 - 3 = 97
    // characters, which leaves room for the two quotes and the terminator.
    const std::size_t textSize = std::min(text.size(), sizeof subject_ - prefixSize - 3);
    std::size_t at = 0;
    for (std::size_t i = 0; i < prefixSize; ++i) subject_[at++] = prefix[i];
    subject_[at++] = '"';
    for (std::size_t i = 0; i < textSize; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        subject_[at++] = (c < 0x20 || c == 0x7f || c == '"') ? '?' : static_cast<char>(c);
    }
    subject_[at++] = '"';
    subject_[at] = '\0';
}

void EntryTrace::Write(std::string_view result) const noexcept {
    char line[320];
    const int length =
        std::snprintf(line, sizeof line, "%s: %s%s%s -> %.*s%s%s%s\n", library_, entry_,
                      subject_[0] != '\0' ? " " : "", subject_, static_cast<int>(result.size()),
                      result.data(), reason_ != nullptr ? " [" : "",
                      reason_ != nullptr ? reason_ : "", reason_ != nullptr ? "]" : "");
    // snprintf returns the untruncated length, so it is clamped to 319 bytes and a long line loses
    // its end, newline included. A negative result writes nothing.
    if (length <= 0) return;
    const std::size_t size = std::min(static_cast<std::size_t>(length), sizeof line - 1);
    // A short or failed write is neither retried nor reported.
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line, size);
}

}  // namespace zentrika::platform
