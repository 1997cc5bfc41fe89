/*
 * Wraps an action and an optional predicate as a command: construction rejects an empty action,
 * Execute runs it directly, and CanExecute answers true when there is no predicate.
 */
#include "agent/ui/RelayCommand.h"

#include <utility>

#include "platform/Error.h"

namespace zentrika::ui {

RelayCommand::RelayCommand(std::function<void(const Parameter&)> execute,
                           std::function<bool(const Parameter&)> canExecute)
    : execute_(std::move(execute)), canExecute_(std::move(canExecute)) {
    // Checked once here, so Execute calls execute_ without a test.
    if (!execute_) throw Error::MissingArgument("execute");
}

void RelayCommand::Execute(const Parameter& parameter) const {
    execute_(parameter);
}

bool RelayCommand::CanExecute(const Parameter& parameter) const {
    return canExecute_ ? canExecute_(parameter) : true;
}

}  // namespace zentrika::ui

namespace zentrika::ui {

RelayCommand RelayCommand::FromAction(std::function<void()> execute,
                                      std::function<bool()> canExecute) {
    // Must be checked before wrapping: the wrapping lambda is never empty, so the constructor's
    // check could not catch it.
    if (!execute) throw Error::MissingArgument("execute");
    std::function<bool(const Parameter&)> predicate;
    // An empty canExecute leaves predicate empty, so CanExecute keeps its always-true path.
    if (canExecute) predicate = [canExecute = std::move(canExecute)](const Parameter&) { return canExecute(); };
    return RelayCommand([execute = std::move(execute)](const Parameter&) { execute(); },
                        std::move(predicate));
}

}  // namespace zentrika::ui
