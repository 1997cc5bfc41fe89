#include "agent/api/HttpClient.h"

#include <curl/curl.h>
#include <iconv.h>

#include <cerrno>
#include <mutex>

#include "agent/api/HttpConnectionPool.h"
#include "platform/AsciiText.h"
#include "platform/Error.h"

namespace zentrika::agent {

namespace {

constexpr const char* kNotAbsolute =
    "An invalid request URI was provided. The request URI must be an absolute URI.";

struct UrlDeleter {
    void operator()(CURLU* url) const noexcept { curl_url_cleanup(url); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

// Refuses, before anything is sent, an address that is not absolute or not http(s).
void CheckAbsoluteHttpAddress(const std::string& url) {
    std::unique_ptr<CURLU, UrlDeleter> parsed(curl_url());
    if (!parsed) throw std::bad_alloc();
    if (url.empty() || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        throw Error::InvalidState(kNotAbsolute);
    }
    char* scheme = nullptr;
    if (curl_url_get(parsed.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme) {
        throw Error::InvalidState(kNotAbsolute);
    }
    std::string result = ToLowerAscii(scheme);
    curl_free(scheme);
    if (result != "http" && result != "https") {
        throw Error::NotSupported("The '" + result + "' scheme is not supported.");
    }
}

// The body as it arrives, up to a limit: beyond it the transfer is ended.
struct ReceivedBody {
    SecureBytes bytes;
    std::size_t limit = 0;
    bool tooLarge = false;
};

// Transfer-info callback: a non-zero answer aborts the transfer.
int AbortWhenCancelled(void* stop, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(stop)->stop_requested() ? 1 : 0;
}

std::size_t CollectBody(char* data, std::size_t size, std::size_t count, void* target) {
    auto* body = static_cast<ReceivedBody*>(target);
    const std::size_t length = size * count;
    if (length > body->limit - body->bytes.size()) {
        body->tooLarge = true;
        return 0;  // curl ends the transfer with a write error
    }
    body->bytes.insert(body->bytes.end(), data, data + length);
    return length;
}

// The charset parameter of a content type, lower case; empty when there is none.
std::string CharsetOf(std::string_view contentType) {
    const std::string lower = ToLowerAscii(contentType);
    const auto at = lower.find("charset=");
    if (at == std::string::npos) return {};
    std::string value = lower.substr(at + 8);
    const auto end = value.find(';');
    if (end != std::string::npos) value.resize(end);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
    }
    return value;
}

// Body bytes → UTF-8 text. A UTF-8 byte-order mark is not part of the text.
std::string DecodeBody(const SecureBytes& bytes, std::string_view contentType) {
    const std::string charset = CharsetOf(contentType);
    if (charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "us-ascii") {
        std::size_t start = 0;
        if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
            start = 3;
        }
        return std::string(bytes.begin() + static_cast<std::ptrdiff_t>(start), bytes.end());
    }
    iconv_t converter = iconv_open("UTF-8", charset.c_str());
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        throw Error(ErrorKind::HttpTransport,
                    "The character set provided in ContentType is invalid: " + charset + ".");
    }
    SecureBytes out(bytes.size() * 4 + 4);
    char* in = const_cast<char*>(reinterpret_cast<const char*>(bytes.data()));
    std::size_t inLeft = bytes.size();
    char* outPtr = reinterpret_cast<char*>(out.data());
    std::size_t outLeft = out.size();
    const std::size_t rc = iconv(converter, &in, &inLeft, &outPtr, &outLeft);
    iconv_close(converter);
    if (rc == static_cast<std::size_t>(-1)) {
        throw Error(ErrorKind::HttpTransport,
                    "The answer's body is not valid text in its character set " + charset + ".");
    }
    std::string text(reinterpret_cast<const char*>(out.data()), out.size() - outLeft);
    if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
    return text;
}

// The folder of the system's trusted authorities (hashed names), searched beside an extra file.
const char* SystemCaPath() {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    return info != nullptr && info->capath != nullptr ? info->capath : "/etc/ssl/certs";
}

// Failures of a connection that broke before an answer arrived.
bool IsConnectionLost(CURLcode rc) {
    return rc == CURLE_GOT_NOTHING || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR;
}

// What a failed transfer means to the user.
TransportFailure TransportFailureOf(CURLcode rc) {
    switch (rc) {
        case CURLE_COULDNT_CONNECT:
            return TransportFailure::ConnectionRefused;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return TransportFailure::NameNotResolved;
        case CURLE_OPERATION_TIMEDOUT:
            return TransportFailure::TimedOut;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
            return TransportFailure::CertificateNotVerified;
        default:
            return TransportFailure::Other;
    }
}

// False when the request went out on a kept connection.
bool UsedNewConnection(CURL* curl) {
    long connects = 0;
    return curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects > 0;
}

// A redirect answer as a failure that names the status and the address it pointed to.
Error RedirectRefused(const std::string& url, long status, CURL* curl) {
    char* location = nullptr;
    const bool pointed = curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
                         location != nullptr && location[0] != '\0';
    std::string target = pointed ? location : "";
    // An address is shown without its query: that part may carry anything.
    const auto query = target.find_first_of("?#");
    if (query != std::string::npos) target.resize(query);
    return Error(ErrorKind::HttpTransport,
                 "The server at " + url + " answered with the redirect status " +
                     std::to_string(status) +
                     (pointed ? " to " + target : std::string(" without an address")) +
                     "; redirects are not followed, so nothing was sent there.");
}

}  // namespace

void HttpResponse::EnsureSuccessStatusCode() const {
    if (!IsSuccessStatusCode()) {
        throw Error(ErrorKind::HttpTransport, "Response status code does not indicate success: " +
                                                  std::to_string(StatusCode) + ".");
    }
}

// Handles lent by the pool for the client's life: their connections outlive the operation.
// The easy handle runs in the lent multi handle, so that a waiting transfer can be woken the
// moment it is cancelled (curl_multi_wakeup) instead of at its next poll.
struct HttpClient::Handle {
    HttpConnectionPool::Handles handles;
    CURL* curl = nullptr;
    CURLM* multi = nullptr;
    explicit Handle(HttpConnectionPool::Handles lent)
        : handles(lent), curl(lent.easy), multi(lent.multi) {}
    ~Handle() { HttpConnectionPool::Shared().Release(handles); }
};

HttpClient::HttpClient(HttpClientOptions options)
    : handle_(std::make_unique<Handle>(HttpConnectionPool::Shared().Acquire())),
      options_(std::move(options)) {}

HttpClient::~HttpClient() {
    WipeString(authorization_);
}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
    if (this != &other) {
        WipeString(authorization_);
        handle_ = std::move(other.handle_);
        options_ = std::move(other.options_);
        authorization_ = std::move(other.authorization_);
        WipeString(other.authorization_);
    }
    return *this;
}

void HttpClient::SetBearerToken(std::string_view accessToken) {
    WipeString(authorization_);
    authorization_ = "Authorization: Bearer ";
    authorization_ += accessToken;
}

HttpResponse HttpClient::Get(const std::string& url) {
    return Send(url, false, {}, {});
}

HttpResponse HttpClient::Post(const std::string& url, std::string_view body,
                              std::string_view contentType) {
    return Send(url, true, body, contentType);
}

HttpResponse HttpClient::PostEmpty(const std::string& url) {
    return Send(url, true, {}, {});
}

HttpResponse HttpClient::Send(const std::string& url, bool post, std::string_view body,
                              std::string_view contentType) {
    CheckAbsoluteHttpAddress(url);
    if (options_.stop.stop_requested()) throw Error::Cancelled();
    // A kept connection may have been closed by the server just as the request went out. A GET
    // changes nothing on the server, so it is sent once more on a new connection; anything
    // else always goes out on a new connection and is never repeated.
    if (!post) {
        try {
            return SendOnce(url, post, body, contentType, false);
        } catch (const KeptConnectionLost&) {
        }
    }
    return SendOnce(url, post, body, contentType, true);
}

HttpResponse HttpClient::SendOnce(const std::string& url, bool post, std::string_view body,
                                  std::string_view contentType, bool freshConnection) {
    CURL* curl = handle_->curl;
    curl_easy_reset(curl);

    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto addHeader = [&headers](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (!grown) throw std::bad_alloc();
        (void)headers.release();
        headers.reset(grown);
    };
    if (!authorization_.empty()) addHeader(authorization_);
    // A POST without content carries no content type (curl would add a form type).
    addHeader(contentType.empty() ? "Content-Type:" : "Content-Type: " + std::string(contentType));
    addHeader("Expect:");

    ReceivedBody received;
    received.limit = options_.maxBodyBytes;
    char errorText[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // No redirect is followed: a body or a credential never goes anywhere but the address the
    // caller named. A redirect answer is reported below.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.caBundlePath.empty()) {
        // The extra authorities are trusted beside the system's, never instead of them.
        curl_easy_setopt(curl, CURLOPT_CAINFO, options_.caBundlePath.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, SystemCaPath());
    }
    if (freshConnection) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
    if (post) {
        curl_easy_setopt(curl, CURLOPT_POST, 1L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data() ? body.data() : "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }

    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &AbortWhenCancelled);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &options_.stop);

    const auto rc = static_cast<CURLcode>(Perform());
    // The handle must not keep pointers to buffers of this call.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
    if (received.tooLarge) {
        throw Error::Transport(TransportFailure::BodyTooLarge, url,
                               "The answer from " + url + " is larger than " +
                                   std::to_string(options_.maxBodyBytes) + " bytes.");
    }
    if (rc != CURLE_OK) {
        if (!freshConnection && IsConnectionLost(rc) && !UsedNewConnection(curl)) {
            throw KeptConnectionLost();
        }
        const std::string detail = errorText[0] != '\0' ? errorText : curl_easy_strerror(rc);
        if (rc == CURLE_ABORTED_BY_CALLBACK || options_.stop.stop_requested()) {
            throw Error::Cancelled();
        }
        const TransportFailure failure = TransportFailureOf(rc);
        if (failure == TransportFailure::CertificateNotVerified) {
            throw Error::Transport(failure, url,
                                   "The certificate of the server at " + url +
                                       " could not be verified, so nothing was sent to it (" +
                                       detail +
                                       "). Its certificate authority must be trusted by the "
                                       "system or named in the ExtraTrustedCaFile setting.");
        }
        if (failure == TransportFailure::TimedOut) {
            throw Error::Transport(failure, url,
                                   "The HTTP request did not complete within " +
                                       std::to_string(options_.timeout.count()) + " ms (" +
                                       detail + ").");
        }
        throw Error::Transport(failure, url, "HTTP request to " + url + " failed: " + detail);
    }

    HttpResponse response;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.StatusCode);
    if (response.StatusCode >= 300 && response.StatusCode <= 399) {
        throw RedirectRefused(url, response.StatusCode, curl);
    }
    char* contentTypeOut = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentTypeOut) == CURLE_OK &&
        contentTypeOut) {
        response.ContentType = contentTypeOut;
    }
    response.Body = DecodeBody(received.bytes, response.ContentType);
    response.BodyJsonLimits = options_.json;
    return response;
}

int HttpClient::Perform() {
    CURL* curl = handle_->curl;
    CURLM* multi = handle_->multi;
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) {
        throw Error(ErrorKind::HttpTransport, "The HTTP transfer could not be started.");
    }
    // A stop wakes the poll below; the loop then sees it and ends the transfer.
    const std::stop_callback wake(options_.stop, [multi] { curl_multi_wakeup(multi); });
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        if (options_.stop.stop_requested()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
                result = message->data.result;
                done = true;
            }
        }
        if (done || running == 0) break;
        // The transfer's own time-outs are enforced by libcurl inside perform; the poll
        // returns at the latest when the next of its timers is due.
        if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
    }
    curl_multi_remove_handle(multi, curl);
    return result;
}

}  // namespace zentrika::agent
