/*
 * Serves the control endpoints on one httplib listener; each route reads or changes the clock,
 * fault plan, token issuer or connection log handed in at construction and answers with JSON. Bad
 * input is refused inside the handler with 400, or with 409 when the state forbids the action,
 * while any exception that escapes a route becomes a 500 through the exception handler. Bind must
 * run before Listen, and Stop ends Listen.
 */
#include "tools/demo-service/ControlServer.h"

#include <nlohmann/json.hpp>

#include "tools/demo-service/Encoding.h"
#include "tools/demo-service/LoopbackListener.h"

namespace zentrika::demo {
namespace {

using httplib::Request;
using httplib::Response;
using nlohmann::ordered_json;

void Send(Response& res, int status, const ordered_json& body) {
    res.status = status;
    res.set_content(body.dump(), "application/json; charset=utf-8");
}

void Refuse(Response& res, int status, const std::string& message) {
    Send(res, status, ordered_json{{"Message", message}});
}

ordered_json ClockJson(const ServiceClock& clock) {
    return ordered_json{{"Now", FormatUtc(clock.Now())}, {"Controlled", clock.Controlled()}};
}

}  // namespace

ControlServer::ControlServer(ServiceClock& clock, FaultPlan& faults, TokenIssuer& tokens,
                             const ConnectionLog& connections, RestartListener restart)
    : clock_(clock),
      faults_(faults),
      tokens_(tokens),
      connections_(connections),
      restart_(std::move(restart)) {
    // Gives escaped exceptions the same {"Message": ...} body as other refusals; exceptions not
    // derived from std::exception keep the text "internal error".
    server_.set_exception_handler([](const Request&, Response& res, std::exception_ptr error) {
        std::string what = "internal error";
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
        }
        Refuse(res, 500, what);
    });
    Routes();
}

int ControlServer::Bind(const std::string& address) {
    host_ = address;
    // Port 0 lets the system pick a free port, which is kept so that HostAndPort can report it.
    port_ = BindLoopback(server_, host_, 0);
    return port_;
}

std::string ControlServer::HostAndPort() const {
    return demo::HostAndPort(host_, port_);
}

bool ControlServer::Listen() {
    return server_.listen_after_bind();
}

void ControlServer::Stop() {
    server_.stop();
}

void ControlServer::Routes() {
    server_.Get("/control/clock",
                [this](const Request&, Response& res) { Send(res, 200, ClockJson(clock_)); });

    server_.Post("/control/clock/advance", [this](const Request& req, Response& res) {
        if (!clock_.Controlled())
            return Refuse(res, 409, "the clock is not controlled (start with --controlled-clock)");
        // Parsing with exceptions off keeps malformed JSON from throwing into the 500 handler.
        const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        const nlohmann::json* seconds = FindMemberIgnoreCase(body, "Seconds");
        const nlohmann::json* millis = FindMemberIgnoreCase(body, "Milliseconds");
        const nlohmann::json* given = seconds ? seconds : millis;
        // Exactly one of the two members must be present, and it must be an unsigned integer:
        // {"Seconds": 5, "Milliseconds": 1}, {"Seconds": -1} and {"Seconds": 1.5} are all refused.
        if (given == nullptr || (seconds && millis) || !given->is_number_unsigned())
            return Refuse(res, 400, R"(expected {"Seconds": n} or {"Milliseconds": n}, n >= 0)");
        const auto amount = given->get<std::uint64_t>();
        // The cap is 100 years of 365 days in the given unit: 3,153,600,000 seconds or
        // 3,153,600,000,000 milliseconds. This keeps amount * 1000 below well within 64 bits.
        if (amount > (seconds ? 100ULL * 365 * 24 * 3600 : 100ULL * 365 * 24 * 3600 * 1000))
            return Refuse(res, 400, "the step is too large");
        clock_.Advance(seconds ? std::chrono::milliseconds(amount * 1000)
                               : std::chrono::milliseconds(amount));
        Send(res, 200, ClockJson(clock_));
    });

    server_.Post("/control/faults", [this](const Request& req, Response& res) {
        try {
            // Only std::invalid_argument is answered here as a 400; any other exception from
            // parsing or adding goes to the 500 handler.
            faults_.Add(ParseFault(req.body));
        } catch (const std::invalid_argument& e) {
            return Refuse(res, 400, e.what());
        }
        Send(res, 200, ordered_json::object());
    });

    server_.Delete("/control/faults", [this](const Request&, Response& res) {
        faults_.Clear();
        Send(res, 200, ordered_json::object());
    });

    server_.Post("/control/tokens/forget", [this](const Request&, Response& res) {
        Send(res, 200, ordered_json{{"Forgotten", tokens_.ForgetAccessTokens()}});
    });

    server_.Post("/control/restart", [this](const Request& req, Response& res) {
        const nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
        const nlohmann::json* down = FindMemberIgnoreCase(body, "DownMilliseconds");
        // The down time may be at most 600000 ms, which is ten minutes.
        if (down == nullptr || !down->is_number_unsigned() || down->get<std::uint64_t>() > 600000)
            return Refuse(res, 400, R"(expected {"DownMilliseconds": n}, 0 <= n <= 600000)");
        // A missing restart callback and a restart that returns false both give 409, which keeps
        // them apart from the 400 for a bad body.
        if (!restart_ || !restart_(std::chrono::milliseconds(down->get<std::uint64_t>())))
            return Refuse(res, 409, "the service cannot restart now");
        Send(res, 200, ordered_json{{"Restarted", true}});
    });

    server_.Get("/control/requests", [this](const Request&, Response& res) {
        ordered_json seen = ordered_json::object();
        // Copies each endpoint's request count from the fault plan into one JSON object keyed by
        // endpoint.
        for (const auto& [endpoint, count] : faults_.Received()) seen[endpoint] = count;
        Send(res, 200, seen);
    });

    server_.Get("/control/connections", [this](const Request&, Response& res) {
        const ConnectionCounts counts = connections_.Counts();
        Send(res, 200,
             ordered_json{{"Connections", counts.connections},
                          {"TlsFullHandshakes", counts.tlsFullHandshakes},
                          {"TlsResumed", counts.tlsResumed}});
    });
}

}  // namespace zentrika::demo
