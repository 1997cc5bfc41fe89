#pragma once

// Handles the module gives out for things it keeps (sessions): numbers from 1 up, never given
// twice in one library's life, so a handle that was closed stays invalid. Not locked: its
// owner guards it.

#include <cstddef>
#include <map>
#include <memory>

#include "pkcs11/Cryptoki.h"

namespace zentrika::pkcs11 {

template <class T>
class HandleMap {
public:
    CK_ULONG Add(std::shared_ptr<T> entry) {
        const CK_ULONG handle = next_++;
        entries_.emplace(handle, std::move(entry));
        return handle;
    }
    // Null for a handle that is not (or no longer) in the map.
    std::shared_ptr<T> Find(CK_ULONG handle) const {
        const auto found = entries_.find(handle);
        return found == entries_.end() ? nullptr : found->second;
    }
    bool Remove(CK_ULONG handle) { return entries_.erase(handle) != 0; }
    void Clear() { entries_.clear(); }
    std::size_t Size() const { return entries_.size(); }
    bool Empty() const { return entries_.empty(); }

private:
    std::map<CK_ULONG, std::shared_ptr<T>> entries_;
    CK_ULONG next_ = 1;  // CK_INVALID_HANDLE (0) is never given
};

}  // namespace zentrika::pkcs11
