#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "agent/storage/JsonLimits.h"
#include "platform/SecureBuffer.h"

namespace zentrika::agent {

struct HttpClientOptions {
    // Whole request, from connecting to the last byte of the answer.
    std::chrono::milliseconds timeout = std::chrono::seconds(100);
    // Extra trusted authorities (PEM file) for TLS, trusted beside the system's; empty: the
    // system's only. Verification of the peer and of the host name is always on.
    std::string caBundlePath;
    // Largest answer body accepted; a larger one ends the transfer with an HttpTransport error.
    std::size_t maxBodyBytes = 16 * 1024 * 1024;
    // Bounds on the JSON read from answers (handed on with each answer).
    JsonLimits json;
    // A stop requested on it ends a transfer in progress (within a few milliseconds) with a
    // cancelled-kind error; a request started after the stop fails at once, before anything is
    // sent.
    std::stop_token stop;
};

// One answer, its body already read completely and decoded to UTF-8 text with the charset of
// the answer's content type (UTF-8 when none is given). The body is wiped when the answer dies:
// answers carry tokens.
struct HttpResponse {
    long StatusCode = 0;
    std::string ContentType;
    std::string Body;
    // How far the body may nest when it is read as JSON (the client's setting).
    JsonLimits BodyJsonLimits;

    bool IsSuccessStatusCode() const { return StatusCode >= 200 && StatusCode <= 299; }
    // For callers that leave a non-success status to the HTTP layer: an HttpTransport error.
    void EnsureSuccessStatusCode() const;
    ~HttpResponse() { WipeString(Body); }
};

// An HTTP client for one operation. Its libcurl handles are lent by the process's connection
// pool and go back to it with the object, so the next operation finds the connection open. A
// GET that finds its kept connection closed by the server is sent once more on a new one;
// other requests always use a new connection (a kept one is never trusted with them). No base
// address: every request names an absolute http or https address, anything else fails before
// a request is sent. Failures of the transport (name resolution, refused connection, TLS) are
// HttpTransport errors with the transport's message; the time-out is a Timeout error; a
// cancelled transfer is a Cancelled error. No redirect is ever followed (a body or a bearer
// token would go to another origin): a 3xx answer is an HttpTransport error that names the
// status and the address it pointed to.
class HttpClient {
public:
    explicit HttpClient(HttpClientOptions options = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    HttpClient(HttpClient&&) noexcept;
    HttpClient& operator=(HttpClient&&) noexcept;

    // Every later request carries "Authorization: Bearer <token>".
    void SetBearerToken(std::string_view accessToken);
    bool HasAuthorization() const { return !authorization_.empty(); }

    HttpResponse Get(const std::string& url);
    // `contentType` is sent as given (no charset parameter is added).
    HttpResponse Post(const std::string& url, std::string_view body, std::string_view contentType);
    // POST without content (Content-Length: 0, no content type).
    HttpResponse PostEmpty(const std::string& url);

private:
    HttpResponse Send(const std::string& url, bool post, std::string_view body,
                      std::string_view contentType);
    struct KeptConnectionLost {};
    // Throws KeptConnectionLost when a kept connection broke before the answer.
    HttpResponse SendOnce(const std::string& url, bool post, std::string_view body,
                          std::string_view contentType, bool freshConnection);
    // Runs the prepared transfer to its end, or until a stop is requested. Returns
    // libcurl's result of the transfer.
    int Perform();

    struct Handle;
    std::unique_ptr<Handle> handle_;
    HttpClientOptions options_;
    std::string authorization_;  // header line, wiped with the client
};

}  // namespace zentrika::agent
