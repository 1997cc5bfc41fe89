#include "agent/app/ActivityLog.h"

namespace zentrika::agent {

ActivityLog::ActivityLog(QObject* parent) : QObject(parent) {}

void ActivityLog::Record(KeyActivity activity) {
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
