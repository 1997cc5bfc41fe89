/*
 * Builds the HTML page returned to the browser. HtmlEncode escapes markup characters and turns
 * U+00A0 to U+00FF into numeric references, and WriteBrowserResult wraps the encoded message in a
 * minimal page.
 */
#include "agent/api/BrowserResultPage.h"

namespace zentrika::agent {

std::string HtmlEncode(std::string_view text) {
    std::string encoded;
    encoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Unsigned, so bytes above 0x7F compare correctly against 0xC2 and 0xC3.
        const auto byte = static_cast<unsigned char>(text[i]);
        switch (byte) {
            case '<':
                encoded += "&lt;";
                continue;
            case '>':
                encoded += "&gt;";
                continue;
            case '&':
                encoded += "&amp;";
                continue;
            case '"':
                encoded += "&quot;";
                continue;
            case '\'':
                encoded += "&#39;";
                continue;
            default:
                break;
        }
        // U+0080 to U+00FF are the two-byte sequences C2 xx and C3 xx.
        if ((byte == 0xC2 || byte == 0xC3) && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            const unsigned codePoint = ((byte & 0x1Fu) << 6) | (next & 0x3Fu);
            if ((next & 0xC0) == 0x80 && codePoint >= 0xA0) {
                encoded += "&#" + std::to_string(codePoint) + ";";
                // Skips the continuation byte just consumed.
                ++i;
                continue;
            }
        }
        encoded += static_cast<char>(byte);
    }
    return encoded;
}

void WriteBrowserResult(ListenerResponse& response, std::string_view message) {
    response.SetStatusCode(200);
    response.SetContentType("text/html");
    // The UTF-8 byte-order mark, written before the markup so the body is read as UTF-8.
    response.Write("\xEF\xBB\xBF");
    response.Write("<html><body><h3>" + HtmlEncode(message) + "</h3></body></html>");
    response.Close();
}

}  // namespace zentrika::agent
