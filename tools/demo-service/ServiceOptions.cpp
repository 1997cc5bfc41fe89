/*
 * Turns the simulator's argument list into ServiceOptions, starting from the struct's defaults and
 * overwriting them option by option. A repeated option therefore keeps its last value, except
 * --fault and --oidc-redirect-uri, which collect values. Numeric values pass through ParseNumber,
 * which demands that the whole text be a number inside a range. The host is checked with
 * IsLoopbackHost only after every argument is read, so the final --host decides. BindAddress maps
 * localhost to the address to bind, and ServiceUsage is the help text.
 */
#include "tools/demo-service/ServiceOptions.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>
#include <stdexcept>

namespace zentrika::demo {
namespace {

// from_chars reads only an optional minus sign and decimal digits. Leading spaces, a plus sign,
// trailing text such as "12s" or an empty string leave error set or end short of the text's end. A
// number too large for long gives result_out_of_range. Each of these cases is refused, like a
// value outside [min, max].
long ParseNumber(const std::string& option, const std::string& text, long min, long max) {
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < min || value > max)
        throw std::invalid_argument(option + " expects a whole number between " +
                                    std::to_string(min) + " and " + std::to_string(max));
    return value;
}

}  // namespace

// "localhost" must match exactly, with no case folding. Any other text must parse as a numeric
// IPv4 or IPv6 address, or the answer is false.
bool IsLoopbackHost(const std::string& host) {
    if (host == "localhost") return true;
    in_addr v4{};
    if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, host.c_str(), &v6) == 1)
        return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0;
    return false;
}

// Only the literal localhost is rewritten; ::1 and any 127.x.y.z address pass through unchanged.
std::string BindAddress(const std::string& host) {
    return host == "localhost" ? "127.0.0.1" : host;
}

ServiceOptions ParseServiceOptions(const std::vector<std::string>& args) {
    ServiceOptions options;
    // The first --oidc-redirect-uri replaces the three default URIs, and later ones add to the
    // list.
    bool redirectsGiven = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The lambda consumes the next argument by advancing the loop index, so the loop's own ++i
        // then steps past the value. A flag that ends the list has no value and is refused.
        auto value = [&]() -> const std::string& {
            if (i + 1 >= args.size()) throw std::invalid_argument(arg + " expects a value");
            return args[++i];
        };
        // The upper bound is ten years in seconds: 10 × 365 × 24 × 3600 = 315,360,000. Every
        // lifetime passes min 1, so a zero lifetime is refused.
        auto seconds = [&](long min) {
            return std::chrono::seconds(ParseNumber(arg, value(), min, 10L * 365 * 24 * 3600));
        };
        if (arg == "--help" || arg == "-h") {
            options.showHelp = true;
        } else if (arg == "--host") {
            options.host = value();
        } else if (arg == "--port") {
            // The range 0 to 65535 fits int, so the cast cannot overflow. Port 0 keeps its meaning
            // of letting the system pick.
            options.port = static_cast<int>(ParseNumber(arg, value(), 0, 65535));
        } else if (arg == "--token-lifetime") {
            options.tokenLifetime = seconds(1);
        } else if (arg == "--refresh-lifetime") {
            options.refreshLifetime = seconds(1);
        } else if (arg == "--id-token-lifetime") {
            options.idTokenLifetime = seconds(1);
        } else if (arg == "--auth-code-lifetime") {
            options.authorizationCodeLifetime = seconds(1);
        } else if (arg == "--oidc-deny") {
            options.oidcDeny = true;
        } else if (arg == "--oidc-user") {
            options.oidcUser = value();
        } else if (arg == "--oidc-redirect-uri") {
            if (!redirectsGiven) options.oidcRedirectUris.clear();
            redirectsGiven = true;
            options.oidcRedirectUris.push_back(value());
        } else if (arg == "--verbose") {
            options.verbose = true;
        } else if (arg == "--describe-json") {
            options.describeJsonPath = value();
        } else if (arg == "--controlled-clock") {
            options.controlledClock = true;
        } else if (arg == "--fault") {
            // The fault text is parsed at once by ParseFault and appended, so faults keep their
            // command-line order.
            options.faults.push_back(ParseFault(value()));
        } else if (arg == "--control") {
            options.control = true;
        } else if (arg == "--tls") {
            options.tls = true;
        } else if (arg == "--ca-out") {
            options.caOutPath = value();
            // An empty file name throws here, so the whole parse fails instead of keeping an empty
            // path.
            if (options.caOutPath->empty()) throw std::invalid_argument("--ca-out expects a file");
        } else if (arg == "--latency") {
            // Latency is capped at 600000 ms (ten minutes); 0 means no added wait.
            options.latency = std::chrono::milliseconds(ParseNumber(arg, value(), 0, 600000));
        } else if (arg == "--keep-alive") {
            // Keep-alive takes 1 to 3600 seconds; unlike --latency, 0 is refused.
            options.keepAlive = std::chrono::seconds(ParseNumber(arg, value(), 1, 3600));
        } else {
            // There are no positional arguments, so a stray value or any unmatched word is an
            // error.
            throw std::invalid_argument("unknown option " + arg);
        }
    }
    if (!IsLoopbackHost(options.host))
        throw std::invalid_argument(
            "--host must be a loopback address (127.0.0.1, ::1 or "
            "localhost), not " +
            options.host);
    return options;
}

// The defaults and ranges stated here mirror the initial values in ServiceOptions and the bounds
// checked above, so a change to one needs the same change in the others.
std::string ServiceUsage() {
    return "Usage: zentrika-demo-service [options]\n"
           "  --host <address>            loopback address to listen on (default 127.0.0.1;\n"
           "                              ::1 and localhost accepted, nothing else)\n"
           "  --port <n>                  port (default 0: the system picks a free one)\n"
           "  --token-lifetime <s>        access token lifetime in seconds (default 3600)\n"
           "  --refresh-lifetime <s>      refresh token lifetime in seconds (default 1209600)\n"
           "  --id-token-lifetime <s>     ID token lifetime of the identity provider (default "
           "300)\n"
           "  --auth-code-lifetime <s>    authorization code lifetime (default 60)\n"
           "  --oidc-deny                 the identity provider refuses every sign-in\n"
           "                              (redirects with error=access_denied)\n"
           "  --oidc-user <name|e-mail>   user the identity provider signs in (default "
           "ana.garcia)\n"
           "  --oidc-redirect-uri <uri>   accepted redirect address (repeatable; replaces the\n"
           "                              defaults http://127.0.0.1:8400/callback/,\n"
           "                              http://localhost:8400/callback/, "
           "http://[::1]:8400/callback/)\n"
           "  --describe-json <file>      write the demo data (ids, credentials, public parts) as "
           "JSON\n"
           "  --verbose                   log one line per request (method, path, status) on "
           "stderr\n"
           "  --tls                       serve HTTPS with a server certificate of the demo CA\n"
           "                              (names localhost, 127.0.0.1 and ::1)\n"
           "  --ca-out <file>             write the demo CA certificate (PEM) to <file>, the\n"
           "                              file a client is told to trust\n"
           "  --latency <ms>              wait that long before every answer of the service\n"
           "                              (default 0; a stand-in for a distant service)\n"
           "  --keep-alive <s>            how long a kept connection waits for its next request\n"
           "                              (default 5; a connection serves up to 1000 requests)\n"
           "  --fault '<METHOD> <path>:<action>[:<action>...]'\n"
           "                              misbehave on purpose (repeatable; the first matching\n"
           "                              fault applies). METHOD may be *, a path segment * "
           "matches\n"
           "                              any one segment, a path * every path. Actions:\n"
           "                              delay=<ms>, status=<code>, drop (close without an\n"
           "                              answer), count=<n> (the next n matching requests only;\n"
           "                              default: until cleared), redirect=<address> (a 307\n"
           "                              answer, or the 3xx of status=, pointing there; the\n"
           "                              last action). Examples:\n"
           "                              --fault 'GET /v1/auth/keys:delay=60000:count=1'\n"
           "                              --fault 'POST /v1/auth/token:status=308:redirect=\n"
           "                              http://127.0.0.1:9/v1/auth/token'\n"
           "  --controlled-clock          token, refresh-token, ID-token and code expiry follow a\n"
           "                              clock that stands still at the start instant until the\n"
           "                              control channel advances it\n"
           "  --control                   open a control listener (plain HTTP, same loopback\n"
           "                              address, a port of its own) printed as a line\n"
           "                              \"CONTROL <host>:<port>\" after LISTENING:\n"
           "                                GET    /control/clock          {Now, Controlled}\n"
           "                                POST   /control/clock/advance  {\"Seconds\": n} or\n"
           "                                                               {\"Milliseconds\": n}\n"
           "                                POST   /control/faults         body: one fault text\n"
           "                                DELETE /control/faults         clear every fault\n"
           "                                POST   /control/tokens/forget  forget every access\n"
           "                                                               token (refresh tokens\n"
           "                                                               stay valid)\n"
           "                                GET    /control/requests       requests seen, by\n"
           "                                                               \"METHOD /path\"\n";
}

}  // namespace zentrika::demo
