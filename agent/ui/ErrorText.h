#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "platform/Error.h"

namespace zentrika::ui {

// The text a window shows for a failure: for a failed transfer to the service, one Spanish
// sentence that says what happened and what to check, then the technical detail; otherwise the
// message of a zentrika::Error (without its kind, so the service's own texts reach the user as
// they are), what() of any other exception, or a generic Spanish text for anything else.
std::string ErrorText(const std::exception_ptr& error);

// The Spanish sentence for a transport failure at `url` (shown by its scheme, host and port);
// empty for TransportFailure::None.
std::string TransportFailureText(TransportFailure failure, std::string_view url);

}  // namespace zentrika::ui
