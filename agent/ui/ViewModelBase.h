#pragma once

// Base of the view models: named, observable properties. A window listens to PropertyChanged
// and copies the state into its controls by hand.

#include <string_view>
#include <utility>

#include "agent/ui/Event.h"

namespace zentrika::ui {

class ViewModelBase {
public:
    virtual ~ViewModelBase() = default;
    ViewModelBase(const ViewModelBase&) = delete;
    ViewModelBase& operator=(const ViewModelBase&) = delete;

    // Sender and the name of the property that changed.
    Event<const ViewModelBase&, std::string_view> PropertyChanged;

protected:
    ViewModelBase() = default;

    // Stores `value` and notifies `name` when it differs from `field` (the type's own equality:
    // exact, ordinal for text). Answers whether it changed.
    template <class T, class U>
    bool SetProperty(T& field, U&& value, std::string_view name) {
        if (field == value) return false;
        field = std::forward<U>(value);
        RaisePropertyChanged(name);
        return true;
    }

    void RaisePropertyChanged(std::string_view name) { PropertyChanged.Raise(*this, name); }
};

}  // namespace zentrika::ui
