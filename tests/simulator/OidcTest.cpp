// The companies' OpenID Connect provider (authorization code flow with PKCE) and the
// service's exchange of its ID tokens.

#include <gtest/gtest.h>

#include <map>

#include "platform/Crypto.h"
#include "tests/simulator/SimulatorTestSupport.h"

namespace zentrika::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

const std::string kRedirect = "http://127.0.0.1:8400/callback/";

int Status(const httplib::Result& res) {
    return res ? res->status : -1;
}

std::string Escape(const std::string& text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string Query(const std::vector<std::pair<std::string, std::string>>& params) {
    std::string out;
    for (const auto& [name, value] : params)
        out += (out.empty() ? "" : "&") + name + "=" + Escape(value);
    return out;
}

// The path (and query) of an absolute address on the simulator.
std::string PathOf(const std::string& url, const SimulatorProcess& sim) {
    EXPECT_EQ(url.rfind(sim.BaseUrl(), 0), 0u) << url;
    return url.substr(sim.BaseUrl().size());
}

std::map<std::string, std::string> QueryOf(const std::string& location) {
    std::map<std::string, std::string> values;
    auto q = location.find('?');
    if (q == std::string::npos) return values;
    httplib::Params params;
    httplib::detail::parse_query_text(location.substr(q + 1), params);
    for (const auto& [k, v] : params) values[k] = v;
    return values;
}

struct Pkce {
    std::string verifier;
    std::string challenge;
};

Pkce NewPkce() {
    Pkce p;
    p.verifier = EncodeBase64Url(crypto::RandomBytes(32));
    p.challenge =
        EncodeBase64Url(crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes(p.verifier)));
    return p;
}

class SimulatorOidc : public ::testing::Test {
protected:
    void Start(const std::vector<std::string>& args = {}) {
        SimulatorOptions options;
        options.args = args;
        Start(options);
    }
    void Start(const SimulatorOptions& options) {
        sim = SimulatorProcess::Start(options);
        client = sim->Client();
        acme = sim->description()["Companies"][0]["Id"];
        norte = sim->description()["Companies"][1]["Id"];
        auto res = client->Get("/v1/auth/token/external/config?companyId=" + acme);
        ASSERT_EQ(Status(res), 200);
        config = json::parse(res->body);
        auto discovery = client->Get(PathOf(
            config["Authority"].get<std::string>() + "/.well-known/openid-configuration", *sim));
        ASSERT_EQ(Status(discovery), 200);
        metadata = json::parse(discovery->body);
    }

    std::vector<std::pair<std::string, std::string>> AuthorizationParams(const Pkce& pkce) {
        return {{"client_id", config["ClientId"]},
                {"response_type", "code"},
                {"redirect_uri", kRedirect},
                {"scope", "openid profile email"},
                {"code_challenge", pkce.challenge},
                {"code_challenge_method", "S256"},
                {"state", "0123456789abcdef0123456789abcdef"},
                {"nonce", "fedcba9876543210fedcba9876543210"},
                {"login_hint", "ana.garcia"}};
    }

    httplib::Result Authorize(const std::vector<std::pair<std::string, std::string>>& params) {
        return client->Get(PathOf(metadata["authorization_endpoint"], *sim) + "?" + Query(params));
    }

    // A fresh authorization code issued for `pkce`.
    std::string Code(const Pkce& pkce) {
        auto res = Authorize(AuthorizationParams(pkce));
        EXPECT_EQ(Status(res), 302);
        auto values = QueryOf(res->get_header_value("Location"));
        return values["code"];
    }

    httplib::Result Exchange(const std::vector<std::pair<std::string, std::string>>& form) {
        return client->Post(PathOf(metadata["token_endpoint"], *sim), Query(form),
                            "application/x-www-form-urlencoded");
    }

    std::vector<std::pair<std::string, std::string>> TokenForm(const std::string& code,
                                                               const std::string& verifier) {
        return {{"grant_type", "authorization_code"},
                {"client_id", config["ClientId"]},
                {"code", code},
                {"redirect_uri", kRedirect},
                {"code_verifier", verifier}};
    }

    std::string IdToken() {
        Pkce pkce = NewPkce();
        auto res = Exchange(TokenForm(Code(pkce), pkce.verifier));
        EXPECT_EQ(Status(res), 200);
        return json::parse(res->body)["id_token"];
    }

    httplib::Result ExchangeAtApi(const json& body) {
        return client->Post("/v1/auth/token/external", body.dump(), "application/json");
    }

    std::unique_ptr<SimulatorProcess> sim;
    std::unique_ptr<httplib::Client> client;
    std::string acme, norte;
    json config, metadata;
};

TEST_F(SimulatorOidc, ProviderSettingsAndDiscoveryDescribeTheProvider) {
    Start();
    EXPECT_EQ(config, (json{{"Authority", sim->Company(acme)["ExternalProvider"]["Authority"]},
                            {"ClientId", "zentrika-desktop"},
                            {"Scope", "openid profile email"}}));
    EXPECT_EQ(config["Authority"].get<std::string>().rfind(sim->BaseUrl(), 0), 0u);
    EXPECT_EQ(metadata["issuer"], config["Authority"]);
    for (const char* endpoint : {"authorization_endpoint", "token_endpoint", "jwks_uri"})
        EXPECT_EQ(
            metadata[endpoint].get<std::string>().rfind(config["Authority"].get<std::string>(), 0),
            0u);
    EXPECT_EQ(metadata["code_challenge_methods_supported"], json{"S256"});

    struct Case {
        std::string query;
        int status;
    };
    const Case cases[] = {{"", 400},
                          {"?companyId=", 400},
                          {"?companyId=unknown", 404},
                          {"?companyId=" + norte, 404}};  // Norte has no external provider
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto res = client->Get("/v1/auth/token/external/config" + c.query);
        ASSERT_EQ(Status(res), c.status);
        EXPECT_TRUE(json::parse(res->body)["Message"].is_string());
    }
}

TEST_F(SimulatorOidc, CodeFlowWithPkceGivesAVerifiableIdTokenThatSignsTheUserIn) {
    Start();
    Pkce pkce = NewPkce();
    auto params = AuthorizationParams(pkce);
    auto authorized = Authorize(params);
    ASSERT_EQ(Status(authorized), 302);
    const std::string location = authorized->get_header_value("Location");
    EXPECT_EQ(location.rfind(kRedirect + "?", 0), 0u);
    auto values = QueryOf(location);
    EXPECT_EQ(values["state"], "0123456789abcdef0123456789abcdef");
    ASSERT_FALSE(values["code"].empty());

    const auto before = Clock::now();
    auto res = Exchange(TokenForm(values["code"], pkce.verifier));
    ASSERT_EQ(Status(res), 200);
    const std::string idToken = json::parse(res->body)["id_token"];

    // RS256 over "header.payload" with the key the JWKS publishes.
    const auto first = idToken.find('.'), second = idToken.rfind('.');
    json header = json::parse(DecodeBase64Url(idToken.substr(0, first)));
    json claims = json::parse(DecodeBase64Url(idToken.substr(first + 1, second - first - 1)));
    EXPECT_EQ(header["alg"], "RS256");
    auto jwks = client->Get(PathOf(metadata["jwks_uri"], *sim));
    ASSERT_EQ(Status(jwks), 200);
    json jwk = json::parse(jwks->body)["keys"][0];
    EXPECT_EQ(header["kid"], jwk["kid"]);
    auto key =
        crypto::RsaPublicKey::FromComponents(DecodeBase64Url(jwk["n"]), DecodeBase64Url(jwk["e"]));
    Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes(idToken.substr(0, second)));
    EXPECT_TRUE(key.VerifyHash(hash, DecodeBase64Url(idToken.substr(second + 1)),
                               crypto::HashAlgorithm::Sha256, crypto::SignaturePadding::Pkcs1()));

    const json& ana = sim->User("ana.garcia");
    EXPECT_EQ(claims["iss"], config["Authority"]);
    EXPECT_EQ(claims["aud"], config["ClientId"]);
    EXPECT_EQ(claims["nonce"], "fedcba9876543210fedcba9876543210");
    EXPECT_EQ(claims["email"], ana["Email"]);
    EXPECT_EQ(claims["sub"], ana["UserId"]);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
    EXPECT_LE(claims["iat"].get<long long>(), now + 1);
    EXPECT_GT(claims["exp"].get<long long>(), now);

    // The code is spent.
    EXPECT_EQ(Status(Exchange(TokenForm(values["code"], pkce.verifier))), 400);

    auto signedIn = ExchangeAtApi({{"CompanyId", acme}, {"IdToken", idToken}});
    ASSERT_EQ(Status(signedIn), 200);
    json token = json::parse(signedIn->body);
    EXPECT_EQ(token["UserId"], ana["UserId"]);
    EXPECT_EQ(token["TokenType"], "Bearer");
    auto keys = client->Get("/v1/auth/keys", Bearer(token["AccessToken"]));
    EXPECT_EQ(Status(keys), 200);
    auto refreshed =
        client->Post("/v1/auth/refresh", json{{"RefreshToken", token["RefreshToken"]}}.dump(),
                     "application/json");
    EXPECT_EQ(Status(refreshed), 200);
}

TEST_F(SimulatorOidc, TokenEndpointChecksTheVerifierTheRedirectAndTheClient) {
    Start();
    struct Case {
        const char* what;
        std::function<void(std::vector<std::pair<std::string, std::string>>&, const Pkce&)> change;
        int status;
        const char* error;
    };
    auto set = [](auto& form, const std::string& name, const std::string& value) {
        for (auto& [k, v] : form)
            if (k == name) v = value;
    };
    const Case cases[] = {
        {"wrong verifier",
         [&](auto& f, const Pkce&) { set(f, "code_verifier", NewPkce().verifier); }, 400,
         "invalid_grant"},
        {"challenge sent as verifier",
         [&](auto& f, const Pkce& p) { set(f, "code_verifier", p.challenge); }, 400,
         "invalid_grant"},
        {"no verifier", [&](auto& f, const Pkce&) { set(f, "code_verifier", ""); }, 400,
         "invalid_grant"},
        {"other redirect address",
         [&](auto& f, const Pkce&) { set(f, "redirect_uri", "http://localhost:8400/callback/"); },
         400, "invalid_grant"},
        {"other client", [&](auto& f, const Pkce&) { set(f, "client_id", "intruso"); }, 401,
         "invalid_client"},
        {"other grant", [&](auto& f, const Pkce&) { set(f, "grant_type", "password"); }, 400,
         "unsupported_grant_type"},
        {"unknown code", [&](auto& f, const Pkce&) { set(f, "code", "abc"); }, 400,
         "invalid_grant"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pkce pkce = NewPkce();
        const std::string code = Code(pkce);
        auto form = TokenForm(code, pkce.verifier);
        c.change(form, pkce);
        auto res = Exchange(form);
        ASSERT_EQ(Status(res), c.status);
        json body = json::parse(res->body);
        EXPECT_EQ(body["error"], c.error);
        EXPECT_FALSE(body.contains("id_token"));
        if (c.status == 400 && std::string(c.what) != "unknown code" &&
            std::string(c.what) != "other grant") {
            // A failed exchange spends the code: the right request no longer works either.
            EXPECT_EQ(Status(Exchange(TokenForm(code, pkce.verifier))), 400);
        }
    }
}

TEST_F(SimulatorOidc, AuthorizationEndpointValidatesTheRequest) {
    Start();
    Pkce pkce = NewPkce();
    auto with = [&](const std::string& name, const std::string& value) {
        auto params = AuthorizationParams(pkce);
        for (auto& [k, v] : params)
            if (k == name) v = value;
        return params;
    };
    // Unknown clients and unregistered redirect addresses get an error page, never a redirect.
    for (const auto& params :
         {with("client_id", "intruso"), with("redirect_uri", "http://evil.example/cb"),
          with("redirect_uri", "http://127.0.0.1:8401/callback/")}) {
        auto res = Authorize(params);
        ASSERT_EQ(Status(res), 400);
        EXPECT_FALSE(res->has_header("Location"));
    }
    struct Case {
        std::vector<std::pair<std::string, std::string>> params;
        const char* error;
    };
    const Case cases[] = {
        {with("response_type", "token"), "unsupported_response_type"},
        {with("code_challenge_method", "plain"), "invalid_request"},
        {with("code_challenge", ""), "invalid_request"},
        {with("code_challenge", "short"), "invalid_request"},
        {with("scope", "profile email"), "invalid_scope"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto res = Authorize(c.params);
        ASSERT_EQ(Status(res), 302);
        auto values = QueryOf(res->get_header_value("Location"));
        EXPECT_EQ(values["error"], c.error);
        EXPECT_EQ(values["state"], "0123456789abcdef0123456789abcdef");
        EXPECT_EQ(values.count("code"), 0u);
    }
}

TEST_F(SimulatorOidc, RefusalModeRedirectsWithAccessDenied) {
    Start({"--oidc-deny"});
    Pkce pkce = NewPkce();
    auto res = Authorize(AuthorizationParams(pkce));
    ASSERT_EQ(Status(res), 302);
    const std::string location = res->get_header_value("Location");
    EXPECT_EQ(location.rfind(kRedirect + "?", 0), 0u);
    auto values = QueryOf(location);
    EXPECT_EQ(values["error"], "access_denied");
    EXPECT_EQ(values["state"], "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(values.count("code"), 0u);
}

TEST_F(SimulatorOidc, ServiceAcceptsOnlyIdTokensItCanVerify) {
    SimulatorOptions options;
    options.controlledClock = true;
    options.args = {"--id-token-lifetime", "3"};
    Start(options);
    auto stranger = crypto::RsaPrivateKey::Generate(2048);
    const std::string idToken = IdToken();
    const auto first = idToken.find('.'), second = idToken.rfind('.');
    const std::string header = idToken.substr(0, first);
    json claims = json::parse(DecodeBase64Url(idToken.substr(first + 1, second - first - 1)));
    const std::string signature = idToken.substr(second + 1);

    auto withClaims = [&](json changed, const std::string& head, const std::string& sig) {
        return head + "." + EncodeBase64Url(AsBytes(changed.dump())) + "." + sig;
    };
    json otherEmail = claims;
    otherEmail["email"] = sim->User("bruno.lopez")["Email"];
    json otherAudience = claims;
    otherAudience["aud"] = "otro-cliente";
    const std::string noneHeader =
        EncodeBase64Url(AsBytes(std::string(R"({"alg":"none","typ":"JWT"})")));
    // Signed, but by a key that is not the provider's.
    const std::string input = header + "." + EncodeBase64Url(AsBytes(claims.dump()));
    const std::string strangerSignature = EncodeBase64Url(
        stranger.SignHash(crypto::Digest(crypto::HashAlgorithm::Sha256, AsBytes(input)),
                          crypto::HashAlgorithm::Sha256, crypto::SignaturePadding::Pkcs1()));

    struct Case {
        const char* what;
        json body;
        int status;
    };
    const Case refused[] = {
        {"claims changed after signing",
         {{"CompanyId", acme}, {"IdToken", withClaims(otherEmail, header, signature)}},
         401},
        {"other audience",
         {{"CompanyId", acme}, {"IdToken", withClaims(otherAudience, header, signature)}},
         401},
        {"unsigned", {{"CompanyId", acme}, {"IdToken", withClaims(claims, noneHeader, "")}}, 401},
        {"signed by another key",
         {{"CompanyId", acme}, {"IdToken", input + "." + strangerSignature}},
         401},
        {"not a JWT", {{"CompanyId", acme}, {"IdToken", "abc"}}, 401},
        {"company without provider", {{"CompanyId", norte}, {"IdToken", idToken}}, 400},
        {"no ID token", {{"CompanyId", acme}, {"IdToken", nullptr}}, 400},
        {"not an object", json::array(), 400},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        auto res = ExchangeAtApi(c.body);
        ASSERT_EQ(Status(res), c.status);
        EXPECT_FALSE(json::parse(res->body).contains("AccessToken"));
    }
    ASSERT_EQ(Status(ExchangeAtApi({{"companyid", acme}, {"idtoken", idToken}})), 200);

    // Past its expiry the same token is refused.
    sim->AdvanceClock(std::chrono::seconds(4));
    EXPECT_EQ(Status(ExchangeAtApi({{"CompanyId", acme}, {"IdToken", idToken}})), 401);
}

TEST_F(SimulatorOidc, IdTokenOfAUserOutsideTheCompanyIsRefused) {
    Start({"--oidc-user", "bruno.lopez"});  // Bruno belongs to Norte only
    const std::string idToken = IdToken();
    auto res = ExchangeAtApi({{"CompanyId", acme}, {"IdToken", idToken}});
    ASSERT_EQ(Status(res), 401);
    EXPECT_TRUE(json::parse(res->body)["Message"].is_string());
}

}  // namespace
}  // namespace zentrika::test
