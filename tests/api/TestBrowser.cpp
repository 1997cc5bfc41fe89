// A stand-in for the user's browser, started by xdg-open through $BROWSER with the
// authorization address as its one argument. It requests that address (with libcurl, the
// address used exactly as given), follows the provider's redirect to the agent's loopback
// listener and saves what the listener answered, so a test can check the page the user sees.
//
// Environment:
//   ZENTRIKA_TEST_BROWSER_OUT   file prefix: <prefix>.url gets the address it was given,
//                               <prefix>.status the listener's status and content type,
//                               <prefix>.page the listener's body as received,
//                               <prefix>.other the status of a request to another path.
//   ZENTRIKA_TEST_BROWSER_MODE  follow (default): follow the redirect as a browser does;
//                               stay: never come back to the listener;
//                               upper-state: change the state's letters to upper case;
//                               spend-code: redeem the code at the provider first (with a
//                               wrong verifier), as someone who intercepted it would;
//                               other-path: first request another path of the listener.
// Exit status 0 when it did what the mode asks, 1 otherwise.

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>

namespace {

struct Answer {
    long status = 0;
    std::string location;  // the redirect address exactly as sent
    std::string contentType;
    std::string body;
};

std::size_t Collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

// One request, the address used exactly as given; redirects are not followed.
std::optional<Answer> Request(const std::string& url, const std::string* form = nullptr) {
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return std::nullopt;
    Answer answer;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (form != nullptr) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form->c_str());
    const CURLcode rc = curl_easy_perform(curl);
    if (rc == CURLE_OK) {
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
        char* text = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &text) == CURLE_OK && text) {
            answer.location = text;
        }
        text = nullptr;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &text) == CURLE_OK && text) {
            answer.contentType = text;
        }
    } else {
        std::cerr << "test browser: " << url << ": " << curl_easy_strerror(rc) << "\n";
    }
    curl_easy_cleanup(curl);
    if (rc != CURLE_OK) return std::nullopt;
    return answer;
}

// The raw (still escaped) value of a query parameter.
std::optional<std::string> QueryValue(const std::string& url, const std::string& name) {
    const std::size_t query = url.find('?');
    if (query == std::string::npos) return std::nullopt;
    std::size_t at = query + 1;
    while (at <= url.size()) {
        std::size_t end = url.find('&', at);
        if (end == std::string::npos) end = url.size();
        const std::string pair = url.substr(at, end - at);
        if (pair.rfind(name + "=", 0) == 0) return pair.substr(name.size() + 1);
        at = end + 1;
    }
    return std::nullopt;
}

// Written whole under another name and renamed, so a reader never sees half a file.
void Save(const std::string& path, const std::string& text) {
    const std::string partial = path + ".partial";
    {
        std::ofstream out(partial, std::ios::binary | std::ios::trunc);
        out << text;
    }
    std::rename(partial.c_str(), path.c_str());
}

// Redeems the code of `redirect` at the provider's token endpoint with a wrong verifier.
bool SpendCode(const std::string& authorization, const std::string& redirect) {
    const auto code = QueryValue(redirect, "code");
    const auto clientId = QueryValue(authorization, "client_id");
    const std::size_t at = authorization.find("/authorize?");
    if (!code || !clientId || at == std::string::npos) return false;
    const std::string form = "grant_type=authorization_code&client_id=" + *clientId +
                             "&code=" + *code + "&code_verifier=" + std::string(43, 'A');
    const auto answer = Request(authorization.substr(0, at) + "/token", &form);
    return answer && answer->status == 400;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " <address>\n";
        return 1;
    }
    const char* outEnv = std::getenv("ZENTRIKA_TEST_BROWSER_OUT");
    const char* modeEnv = std::getenv("ZENTRIKA_TEST_BROWSER_MODE");
    const std::string out = outEnv != nullptr ? outEnv : "";
    const std::string mode = modeEnv != nullptr && *modeEnv != '\0' ? modeEnv : "follow";
    if (!out.empty()) Save(out + ".url", argv[1]);

    curl_global_init(CURL_GLOBAL_DEFAULT);
    const std::string authorization = argv[1];
    const auto answer = Request(authorization);
    if (!answer) return 1;
    if (mode == "stay") return 0;
    if (answer->status != 302 || answer->location.empty()) {
        std::cerr << "test browser: the provider answered " << answer->status << "\n";
        return 1;
    }
    std::string location = answer->location;

    if (mode == "upper-state") {
        const std::size_t at = location.find("state=");
        if (at == std::string::npos) return 1;
        for (std::size_t i = at + 6; i < location.size() && location[i] != '&'; ++i) {
            location[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(location[i])));
        }
    } else if (mode == "spend-code") {
        if (!SpendCode(authorization, location)) return 1;
    }

    if (mode == "other-path") {
        const std::size_t path = location.find("/callback/");
        if (path == std::string::npos) return 1;
        const auto other = Request(location.substr(0, path) + "/other/");
        if (!other) return 1;
        if (!out.empty()) Save(out + ".other", std::to_string(other->status));
    }
    const auto page = Request(location);
    if (!page) return 1;
    if (page->status != 200) {
        std::cerr << "test browser: " << location << " answered " << page->status << "\n";
    }
    if (!out.empty()) {
        // The status last: its presence says that the page is complete.
        Save(out + ".page", page->body);
        Save(out + ".status", std::to_string(page->status) + " " + page->contentType);
    }
    return 0;
}
