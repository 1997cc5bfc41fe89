#pragma once

#include <exception>
#include <string>

namespace zentrika::ui {

// The text a window shows for a failure: the message of a zentrika::Error (without its kind),
// what() of any other exception, or a generic Spanish text for anything else.
std::string ErrorText(const std::exception_ptr& error);

}  // namespace zentrika::ui
