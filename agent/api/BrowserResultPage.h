#pragma once

// The page the browser shows at the end of a sign-in through an OpenID Connect provider.

#include <string>
#include <string_view>

#include "agent/api/LoopbackRedirectListener.h"

namespace zentrika::agent {

// Encodes UTF-8 text for HTML content: "<", ">", "&", double and single quotes become
// entities, and the characters U+00A0 to U+00FF numeric character references (so "ó" is
// written "&#243;"); everything else is copied unchanged.
std::string HtmlEncode(std::string_view text);

// Answers the browser with status 200, content type "text/html" and the body
// "<html><body><h3>" + HTML-encoded message + "</h3></body></html>" as UTF-8 preceded by the
// UTF-8 byte-order mark, then closes the response so that the browser receives it.
void WriteBrowserResult(ListenerResponse& response, std::string_view message);

}  // namespace zentrika::agent
