#pragma once

// A user action of a view model: an execute action and an optional can-execute predicate.

#include <any>
#include <functional>

#include "agent/ui/Event.h"

namespace zentrika::ui {

class RelayCommand {
public:
    using Parameter = std::any;  // empty: no parameter

    // An empty execute action is a missing-argument error "execute".
    explicit RelayCommand(std::function<void(const Parameter&)> execute,
                          std::function<bool(const Parameter&)> canExecute = {});
    // Convenience for actions that take no parameter.
    static RelayCommand FromAction(std::function<void()> execute,
                                   std::function<bool()> canExecute = {});

    RelayCommand(const RelayCommand&) = delete;
    RelayCommand& operator=(const RelayCommand&) = delete;
    RelayCommand(RelayCommand&&) = delete;
    RelayCommand& operator=(RelayCommand&&) = delete;

    // Runs the action; the predicate is not consulted.
    void Execute(const Parameter& parameter = {}) const;
    // The predicate's answer; true without one.
    bool CanExecute(const Parameter& parameter = {}) const;
    void NotifyCanExecuteChanged() { CanExecuteChanged.Raise(*this); }

    Event<const RelayCommand&> CanExecuteChanged;

private:
    std::function<void(const Parameter&)> execute_;
    std::function<bool(const Parameter&)> canExecute_;
};

}  // namespace zentrika::ui
