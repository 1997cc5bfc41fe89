// Sign-in, bearer tokens, their expiry and the rotation of refresh tokens.

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

#include "tests/simulator/SimulatorTestSupport.h"

namespace zentrika::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

// Accepts "YYYY-MM-DDTHH:MM:SS" followed by exactly "Z"; fractional seconds or an offset leave
// text other than "Z" and throw. timegm reads the fields as UTC, unlike mktime, which would use
// local time.
Clock::time_point ParseUtc(const std::string& text) {
    std::tm parts{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    if (end == nullptr || std::string(end) != "Z") throw std::invalid_argument("not UTC: " + text);
    return Clock::from_time_t(timegm(&parts));
}

// Same ordered parse as in the query tests, so member order is part of each check.
std::vector<std::string> MemberNames(const std::string& body) {
    std::vector<std::string> names;
    const auto parsed = nlohmann::ordered_json::parse(body);
    for (const auto& item : parsed.items()) names.push_back(item.key());
    return names;
}

int Status(const httplib::Result& res) {
    return res ? res->status : -1;
}

// Three bodies that must be treated alike: the user name, the e-mail in another letter case, and
// lower-case member names.
TEST(SimulatorSession, PasswordSignInAnswersTheTokenRecord) {
    auto sim = SimulatorProcess::Start();
    auto client = sim->Client();
    const json& ana = sim->User("ana.garcia");
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"user name",
         json{{"UserNameOrEmail", "ana.garcia"}, {"Password", ana["Password"]}}.dump()},
        {"e-mail in other letter case",
         json{{"UserNameOrEmail", "ANA.Garcia@Acme.Example"}, {"Password", ana["Password"]}}
             .dump()},
        {"member names in lower case",
         json{{"usernameoremail", "ana.garcia"}, {"password", ana["Password"]}}.dump()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the request so the expiry can be bounded on both sides: at least
        // before+3599 s and at most now+3601 s, which is a one-hour lifetime with a second of
        // slack for whole-second issue times.
        const auto before = Clock::now();
        auto res = client->Post("/v1/auth/token", c.body, "application/json");
        ASSERT_EQ(Status(res), 200);
        EXPECT_EQ(MemberNames(res->body),
                  (std::vector<std::string>{"AccessToken", "RefreshToken", "TokenType",
                                            "ExpiresAtUtc", "UserId", "UserName", "Email"}));
        json token = json::parse(res->body);
        // Both tokens must be at least 32 characters long and must differ from each other.
        EXPECT_GE(token["AccessToken"].get<std::string>().size(), 32u);
        EXPECT_GE(token["RefreshToken"].get<std::string>().size(), 32u);
        EXPECT_NE(token["AccessToken"], token["RefreshToken"]);
        EXPECT_EQ(token["TokenType"], "Bearer");
        EXPECT_EQ(token["UserId"], ana["UserId"]);
        EXPECT_EQ(token["UserName"], "ana.garcia");
        EXPECT_EQ(token["Email"], ana["Email"]);
        const auto expires = ParseUtc(token["ExpiresAtUtc"]);
        EXPECT_GE(expires, before + std::chrono::seconds(3599));
        EXPECT_LE(expires, Clock::now() + std::chrono::seconds(3601));
        // The issued access token must work immediately and identify the same user.
        auto me = client->Get("/v1/auth/me", Bearer(token["AccessToken"]));
        ASSERT_EQ(Status(me), 200);
        EXPECT_EQ(json::parse(me->body)["UserId"], ana["UserId"]);
    }
}

// Wrong credentials of any kind, including a null or missing password, are 401. A body that is not
// a JSON object, or has a member of the wrong type, is 400.
TEST(SimulatorSession, SignInRefusesWrongCredentialsAndMalformedRequests) {
    auto sim = SimulatorProcess::Start();
    auto client = sim->Client();
    const std::string anaPassword = sim->User("ana.garcia")["Password"];
    const std::string brunoPassword = sim->User("bruno.lopez")["Password"];
    struct Case {
        const char* what;
        std::string body;
        int status;
    };
    const Case cases[] = {
        {"wrong password", R"({"UserNameOrEmail":"ana.garcia","Password":"nope"})", 401},
        {"another user's password",
         json{{"UserNameOrEmail", "ana.garcia"}, {"Password", brunoPassword}}.dump(), 401},
        {"password in other letter case",
         json{{"UserNameOrEmail", "ana.garcia"}, {"Password", "demo-ana-2025!"}}.dump(), 401},
        {"unknown user", json{{"UserNameOrEmail", "eve"}, {"Password", anaPassword}}.dump(), 401},
        {"password null", R"({"UserNameOrEmail":"ana.garcia","Password":null})", 401},
        {"password missing", R"({"UserNameOrEmail":"ana.garcia"})", 401},
        {"empty body", "", 400},
        {"not JSON", "UserNameOrEmail=ana.garcia", 400},
        {"a list", "[]", 400},
        {"user name as a number", R"({"UserNameOrEmail":7,"Password":"x"})", 400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto res = client->Post("/v1/auth/token", c.body, "application/json");
        ASSERT_EQ(Status(res), c.status);
        // Every refusal, whether 400 or 401, must still be a JSON body with a string Message and
        // no token.
        json body = json::parse(res->body);
        EXPECT_TRUE(body["Message"].is_string());
        EXPECT_FALSE(body.contains("AccessToken"));
    }
}

TEST(SimulatorSession, AuthenticatedAddressesRequireAValidBearerToken) {
    auto sim = SimulatorProcess::Start();
    auto client = sim->Client();
    json token = SignIn(*client, "ana.garcia", sim->User("ana.garcia")["Password"]);
    const std::string access = token["AccessToken"];
    // ana belongs to both companies, so the first company certificate's company gives her 200
    // whichever company it is.
    const std::string acme = sim->Certificates("Company")[0]["CompanyId"];
    const std::string certificate = sim->Certificates("Company")[0]["Id"];
    // The 200 expected for the user-certificate addresses holds only if the first CompanyUser
    // certificate in the description is ana's.
    const std::string own = sim->Certificates("CompanyUser")[0]["Id"];

    const std::vector<std::pair<std::string, std::string>> addresses = {
        {"GET", "/v1/auth/keys"},
        {"GET", "/v1/auth/me"},
        {"GET", "/v1/companies"},
        {"GET", "/v1/company-certificates/groups?companyId=" + acme},
        {"GET", "/v1/company-certificates?companyId=" + acme},
        {"GET", "/v1/company-user-certificates?companyId=" + acme},
        {"GET", "/v1/company-certificates/" + certificate + "/public-part"},
        {"GET", "/v1/company-certificates/" + certificate + "/key"},
        {"GET", "/v1/company-user-certificates/" + own + "/public-part"},
        {"GET", "/v1/company-user-certificates/" + own + "/key"},
        {"GET", "/v1/auth/company-keys/" + acme},
        {"POST", "/v1/auth/master-password/change/request"},
    };
    struct Header {
        const char* what;
        httplib::Headers headers;
        int status;
    };
    // Only a token issued as an access token, after the Bearer scheme in any letter case, is
    // accepted. A refresh token, an altered token, a bare token or another scheme are all 401.
    const Header headers[] = {
        {"no header", {}, 401},
        {"other scheme", {{"Authorization", "Basic " + access}}, 401},
        {"bare token", {{"Authorization", access}}, 401},
        {"unknown token", {{"Authorization", "Bearer " + access + "x"}}, 401},
        {"refresh token as access token", Bearer(token["RefreshToken"]), 401},
        {"empty token", {{"Authorization", "Bearer "}}, 401},
        {"valid token", Bearer(access), 200},
        {"scheme in lower case", {{"Authorization", "bearer " + access}}, 200},
    };
    for (const auto& [method, path] : addresses) {
        for (const auto& h : headers) {
            SCOPED_TRACE(method + " " + path + " with " + h.what);
            auto res = method == "GET" ? client->Get(path, h.headers)
                                       : client->Post(path, h.headers, "", "application/json");
            ASSERT_EQ(Status(res), h.status);
            // Each 401 must carry a WWW-Authenticate header that starts with Bearer, plus a JSON
            // Message.
            if (h.status == 401) {
                EXPECT_EQ(res->get_header_value("WWW-Authenticate").rfind("Bearer", 0), 0u);
                EXPECT_TRUE(json::parse(res->body)["Message"].is_string());
            }
        }
    }
}

TEST(SimulatorSession, TokensStopWorkingWhenTheirLifetimesEnd) {
    SimulatorOptions options;
    // With the controlled clock, simulator time moves only through AdvanceClock. Lifetimes are 2 s
    // for access tokens and 4 s for refresh tokens.
    options.controlledClock = true;
    options.args = {"--token-lifetime", "2", "--refresh-lifetime", "4"};
    auto sim = SimulatorProcess::Start(options);
    auto client = sim->Client();
    const std::string password = sim->User("ana.garcia")["Password"];
    json token = SignIn(*client, "ana.garcia", password);
    // Signed in at the same simulated instant and never refreshed; it is used at the end to test
    // refresh-token expiry.
    json spare = SignIn(*client, "ana.garcia", password);
    const auto expires = ParseUtc(token["ExpiresAtUtc"]);
    // Expiry within 3 s of now shows that the 2 s lifetime option took effect.
    EXPECT_LE(expires, Clock::now() + std::chrono::seconds(3));
    // The clock stands still: however long this takes, the token works until it moves.
    ASSERT_EQ(Status(client->Get("/v1/auth/me", Bearer(token["AccessToken"]))), 200);

    // Tokens are issued on a whole second, so three seconds are past the two of the lifetime.
    sim->AdvanceClock(std::chrono::seconds(3));
    EXPECT_EQ(Status(client->Get("/v1/auth/me", Bearer(token["AccessToken"]))), 401);

    auto refresh = [&](const json& t) {
        return client->Post("/v1/auth/refresh", json{{"RefreshToken", t["RefreshToken"]}}.dump(),
                            "application/json");
    };
    // At 3 s the access token has expired, but its 4 s refresh token has not, so the refresh
    // succeeds and yields a later expiry.
    auto refreshed = refresh(token);
    ASSERT_EQ(Status(refreshed), 200);
    json renewed = json::parse(refreshed->body);
    EXPECT_GT(ParseUtc(renewed["ExpiresAtUtc"]), expires);
    EXPECT_EQ(Status(client->Get("/v1/auth/me", Bearer(renewed["AccessToken"]))), 200);

    // A refresh token lives 2 s longer than the access token issued with it.
    sim->AdvanceClock(std::chrono::seconds(3));
    // With the first token issued at t, the spare's refresh token expired at t+4 and the clock now
    // reads t+6.
    EXPECT_EQ(Status(refresh(spare)), 401);
}

// Each refresh returns a new token pair and invalidates the refresh token it used.
TEST(SimulatorSession, RefreshTokenIsSingleUseAndRotates) {
    auto sim = SimulatorProcess::Start();
    auto client = sim->Client();
    const json& bruno = sim->User("bruno.lopez");
    json first = SignIn(*client, "bruno.lopez", bruno["Password"]);
    auto refresh = [&](const json& body) {
        return client->Post("/v1/auth/refresh", body.dump(), "application/json");
    };

    // Refreshing returns the same user record with two new tokens.
    auto res = refresh({{"RefreshToken", first["RefreshToken"]}});
    ASSERT_EQ(Status(res), 200);
    json second = json::parse(res->body);
    EXPECT_EQ(second["UserId"], bruno["UserId"]);
    EXPECT_EQ(second["Email"], bruno["Email"]);
    EXPECT_NE(second["RefreshToken"], first["RefreshToken"]);
    EXPECT_NE(second["AccessToken"], first["AccessToken"]);
    EXPECT_EQ(Status(client->Get("/v1/auth/me", Bearer(second["AccessToken"]))), 200);
    // The access token issued before keeps working until it expires.
    EXPECT_EQ(Status(client->Get("/v1/auth/me", Bearer(first["AccessToken"]))), 200);

    struct Case {
        const char* what;
        json body;
        int status;
    };
    // A reused, wrong-kind, unknown or null token is 401; only a body that is not an object is
    // 400.
    const Case refused[] = {
        {"rotated-out refresh token", {{"RefreshToken", first["RefreshToken"]}}, 401},
        {"access token", {{"RefreshToken", second["AccessToken"]}}, 401},
        {"unknown token", {{"RefreshToken", "abc"}}, 401},
        {"null token", {{"RefreshToken", nullptr}}, 401},
        {"not an object", json::array(), 400},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto r = refresh(c.body);
        ASSERT_EQ(Status(r), c.status);
        EXPECT_FALSE(json::parse(r->body).contains("AccessToken"));
    }

    // The current one still works once (member name matched in any letter case).
    res = refresh({{"refreshtoken", second["RefreshToken"]}});
    ASSERT_EQ(Status(res), 200);
    // A refresh token used a second time is refused even right after its successful use.
    EXPECT_EQ(Status(refresh({{"RefreshToken", second["RefreshToken"]}})), 401);
}

// The simulator's output must list every demo user name, password and master password, every
// company and certificate id, and a PEM RSA private key, but never an issued token.
TEST(SimulatorSession, PrintsTheDemoCredentialsButNoToken) {
    auto sim = SimulatorProcess::Start();
    auto client = sim->Client();
    json token = SignIn(*client, "ana.garcia", sim->User("ana.garcia")["Password"]);
    auto res =
        client->Post("/v1/auth/refresh", json{{"RefreshToken", token["RefreshToken"]}}.dump(),
                     "application/json");
    ASSERT_EQ(Status(res), 200);
    json renewed = json::parse(res->body);
    // Stop returns the exit code, so 0 means the process handled SIGTERM and exited normally.
    EXPECT_EQ(sim->Stop(), 0);  // SIGTERM ends it cleanly

    const std::string output = sim->Output();
    for (const auto& user : sim->description()["Users"]) {
        EXPECT_NE(output.find(user["UserName"].get<std::string>()), std::string::npos);
        EXPECT_NE(output.find(user["Password"].get<std::string>()), std::string::npos);
        EXPECT_NE(output.find(user["MasterPassword"].get<std::string>()), std::string::npos);
    }
    for (const auto& company : sim->description()["Companies"])
        EXPECT_NE(output.find(company["Id"].get<std::string>()), std::string::npos);
    for (const auto& cert : sim->description()["Certificates"])
        EXPECT_NE(output.find(cert["Id"].get<std::string>()), std::string::npos);
    EXPECT_NE(output.find("RSA PRIVATE KEY"), std::string::npos);
    // Both the signed-in pair and the refreshed pair are checked.
    for (const json* t : {&token, &renewed}) {
        EXPECT_EQ(output.find((*t)["AccessToken"].get<std::string>()), std::string::npos);
        EXPECT_EQ(output.find((*t)["RefreshToken"].get<std::string>()), std::string::npos);
    }
}

}  // namespace
}  // namespace zentrika::test
