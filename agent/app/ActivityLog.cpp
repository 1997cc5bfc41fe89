#include "agent/app/ActivityLog.h"

namespace zentrika::agent {
namespace {

constexpr char kEllipsis[] = "\u2026";

bool IsContinuation(char byte) {
    return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
}

// The byte offset after the first `characters` UTF-8 characters of `text` (its size when it
// has no more).
std::size_t PrefixBytes(const std::string& text, std::size_t characters) {
    std::size_t at = 0;
    for (std::size_t n = 0; n < characters && at < text.size(); ++n) {
        ++at;
        while (at < text.size() && IsContinuation(text[at])) ++at;
    }
    return at;
}

std::size_t Characters(const std::string& text) {
    std::size_t n = 0;
    for (const char byte : text) n += IsContinuation(byte) ? 0 : 1;
    return n;
}

// At most `limit` characters: the first limit - 1 and an ellipsis.
void CutEnd(std::string& text, std::size_t limit) {
    if (Characters(text) <= limit) return;
    text.resize(PrefixBytes(text, limit - 1));
    text += kEllipsis;
}

// At most `limit` characters: an ellipsis and the last limit - 1.
void CutStart(std::string& text, std::size_t limit) {
    const std::size_t count = Characters(text);
    if (count <= limit) return;
    text = kEllipsis + text.substr(PrefixBytes(text, count - (limit - 1)));
}

}  // namespace

ActivityLog::ActivityLog(QObject* parent) : QObject(parent) {}

void ActivityLog::Record(KeyActivity activity) {
    CutEnd(activity.certificate, kKeyNameLimit);
    CutStart(activity.program, kProgramLimit);
    activity.certificate.shrink_to_fit();
    activity.program.shrink_to_fit();
    {
        std::lock_guard lock(mutex_);
        entries_.push_front(std::move(activity));
        while (entries_.size() > kCapacity) entries_.pop_back();
    }
    Q_EMIT changed();
}

std::vector<KeyActivity> ActivityLog::Recent() const {
    std::lock_guard lock(mutex_);
    return {entries_.begin(), entries_.end()};
}

void ActivityLog::Clear() {
    {
        std::lock_guard lock(mutex_);
        if (entries_.empty()) return;
        entries_.clear();
    }
    Q_EMIT changed();
}

}  // namespace zentrika::agent
