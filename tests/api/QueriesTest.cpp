// The authenticated queries: token check, argument checks, addresses, error prefixes and how
// empty answers turn into results, against a scripted local HTTP server.

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "ApiTestSupport.h"
#include "InMemoryCredentialStore.h"
#include "StubServer.h"
#include "agent/api/ZentrikaApiSessionService.h"

namespace zentrika::agent::test {
namespace {

using namespace std::chrono_literals;
using Reply = StubServer::Reply;

// Exercises the session service's authenticated queries against StubServer, which answers each
// method and path with a scripted Reply and records every request it gets. The helpers build
// certificate records of each concrete type carrying only an id, and Operations maps a name to one
// call of each query so that tables of expected messages can drive every query in turn. Most tests
// sign in by setting a one-hour token and empty user keys, then inspect what reached the stub:
// method, target, bearer header and body. Failures are captured with FailureOf and compared by
// kind, message and argument name.
std::shared_ptr<const CompanyCertificateDto> CompanyCertificate(std::string id) {
    auto certificate = std::make_shared<CompanyCertificateDto>();
    certificate->Id = std::move(id);
    return certificate;
}
std::shared_ptr<const CompanyUserCertificateDto> UserCertificate(std::string id) {
    auto certificate = std::make_shared<CompanyUserCertificateDto>();
    certificate->Id = std::move(id);
    return certificate;
}
// This record's path is chosen by Kind rather than by its type, unlike the other two records.
std::shared_ptr<const CertificateWithPublicDto> LoadedCertificate(std::string id,
                                                                  CertificateKind kind) {
    auto certificate = std::make_shared<CertificateWithPublicDto>();
    certificate->Id = std::move(id);
    certificate->Kind = kind;
    return certificate;
}

class QueriesTest : public ::testing::Test {
protected:
    // stub is declared before service, so its BaseUrl exists when service is built.
    QueriesTest()
        : store(std::make_shared<InMemoryCredentialStore>()), service(stub.BaseUrl(), store) {}

    void SignIn() {
        // A token with an hour left counts as usable, so queries after SignIn make no renewal
        // request.
        service.SetCurrentToken(MakeToken("tok", 1h));
        service.SetCurrentUserKeys(std::make_shared<UserKeys>());
    }

    StubServer stub;
    std::shared_ptr<InMemoryCredentialStore> store;
    ZentrikaApiSessionService service;
};

// Each operation once, waited for; the names index the tables below.
std::map<std::string, std::function<void(ZentrikaApiSessionService&)>> Operations(
    std::string companyId, std::shared_ptr<const BaseCertificateDto> certificate) {
    // Each lambda copies companyId and certificate, so the map stays usable after the arguments
    // are gone; return values are dropped, since only success or failure is checked.
    return {
        {"companies", [](auto& s) { s.GetCompanies(); }},
        {"groups", [=](auto& s) { s.GetCertificateGroups(companyId); }},
        {"company certificates",
         [=](auto& s) { s.GetCompanyCertificates(companyId, "g"); }},
        {"my certificates", [=](auto& s) { s.GetMyCertificates(companyId); }},
        {"public part", [=](auto& s) { s.GetCertificatePublicPart(certificate); }},
        {"key", [=](auto& s) { s.GetKey(certificate); }},
        {"company keys", [=](auto& s) { s.GetCompanyKeys(companyId); }},
        {"master password change", [](auto& s) { s.RequestMasterPasswordChange(); }},
    };
}

TEST_F(QueriesTest, WithoutAUsableTokenEachQueryFailsWithItsOwnMessageAndSendsNothing) {
    const std::map<std::string, std::string> messages = {
        {"companies", "No hay un token válido para consultar compañías."},
        {"groups", "No hay un token válido para consultar grupos de certificados."},
        {"company certificates", "No hay un token válido para consultar certificados de compañía."},
        {"my certificates", "No hay un token válido para consultar los certificados del usuario."},
        {"public part", "No hay un token válido para obtener la parte pública del certificado."},
        {"key", "No hay un token válido para obtener la clave del certificado."},
        {"company keys", "No hay un token válido para obtener las claves de la compañía."},
        {"master password change",
         "No hay un token válido para solicitar el cambio de contraseña maestra."},
    };
    for (const auto& operation : Operations("", nullptr)) {
        const auto& name = operation.first;
        const auto& run = operation.second;
        SCOPED_TRACE(name);
        // The token check comes before the argument checks.
        ExpectFailure(FailureOf([&] { run(service); }), ErrorKind::InvalidState, messages.at(name));
    }
    // A token with 30 seconds left still counts as unusable, and with no refresh text stored no
    // renewal is tried.
    service.SetCurrentToken(MakeToken("tok", 30s));
    ExpectFailure(FailureOf([&] { (void)service.GetCompanies(); }), ErrorKind::InvalidState,
                  messages.at("companies"));
    // None of the failed queries reached the server.
    EXPECT_TRUE(stub.Requests().empty());
}

TEST_F(QueriesTest, ArgumentsAreCheckedAfterTheTokenAndBeforeAnyRequest) {
    SignIn();
    // Whitespace-only ids count as missing; a null certificate is a MissingArgument, while a
    // certificate with a blank id is an Argument error.
    struct Case {
        std::string operation;
        std::string companyId;
        std::shared_ptr<const BaseCertificateDto> certificate;
        ErrorKind kind;
        std::string argument;
        std::string message;
    } cases[] = {
        {"groups", "", nullptr, ErrorKind::Argument, "companyId",
         "El identificador de la compañía es obligatorio."},
        {"company certificates", " \t", nullptr, ErrorKind::Argument, "companyId",
         "El identificador de la compañía es obligatorio."},
        {"my certificates", "", nullptr, ErrorKind::Argument, "companyId",
         "El identificador de la compañía es obligatorio."},
        {"company keys", "  ", nullptr, ErrorKind::Argument, "companyId",
         "El identificador de la compañía es obligatorio."},
        {"key", "", nullptr, ErrorKind::MissingArgument, "certificate",
         "Value cannot be null. (Parameter 'certificate')"},
        {"public part", "", nullptr, ErrorKind::MissingArgument, "certificate",
         "Value cannot be null. (Parameter 'certificate')"},
        {"key", "", UserCertificate(" "), ErrorKind::Argument, "certificate",
         "El identificador del certificado es obligatorio."},
        {"public part", "", CompanyCertificate(""), ErrorKind::Argument, "certificate",
         "El identificador del certificado es obligatorio."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation + " '" + c.companyId + "'");
        const Failure failure =
            FailureOf([&] { Operations(c.companyId, c.certificate).at(c.operation)(service); });
        ExpectFailure(failure, c.kind, c.message);
        EXPECT_EQ(failure.argumentName, c.argument);
    }
    EXPECT_TRUE(stub.Requests().empty());
}

TEST_F(QueriesTest, AnExpiredTokenIsRenewedBeforeTheArgumentCheck) {
    store->Put("ref");
    // An expired token with a stored refresh text makes the query renew first, fetching the new
    // token and then the user keys, and only then does the argument check fail.
    service.SetCurrentToken(MakeToken("old", -1h));
    stub.On("POST", "/v1/auth/refresh", {200, TokenJson("new", "ref-2")});
    stub.On("GET", "/v1/auth/keys", {200, kUserKeysJson});
    ExpectFailure(FailureOf([&] { (void)service.GetCertificateGroups(""); }), ErrorKind::Argument,
                  "El identificador de la compañía es obligatorio.");
    // Exactly one renewal happened, before the failed check.
    EXPECT_EQ(stub.RequestsTo("/v1/auth/refresh").size(), 1u);
    EXPECT_EQ(service.CurrentToken()->AccessToken, "new");

    // The renewed token is the one the query sends.
    stub.On("GET", "/v1/companies", {200, "[]"});
    // Expired again, so the next query renews once more and the stub hands out "new" again.
    service.SetCurrentToken(MakeToken("old", -1h));
    EXPECT_TRUE(service.GetCompanies().empty());
    EXPECT_EQ(stub.RequestsTo("/v1/companies").at(0).authorization, "Bearer new");
}

TEST_F(QueriesTest, RequestsGoToTheirAddressesWithTheBearerToken) {
    SignIn();
    // Every route without its own reply answers 200 with an empty body.
    stub.SetDefault({200, ""});
    // Values are percent-escaped byte by byte: space gives %20, slash %2F, & %26 and each byte
    // above 127 its own %XX; a blank or absent group drops certificateGroupId entirely.
    struct Case {
        std::string what;
        std::function<void()> run;
        std::string method;
        std::string target;
    } cases[] = {
        {"companies", [&] { service.GetCompanies(); }, "GET", "/v1/companies"},
        {"groups", [&] { service.GetCertificateGroups("co 1"); }, "GET",
         "/v1/company-certificates/groups?companyId=co%201"},
        {"certificates of a group",
         [&] { service.GetCompanyCertificates("co", "g 1/\xC3\xB1"); }, "GET",
         "/v1/company-certificates?companyId=co&certificateGroupId=g%201%2F%C3%B1"},
        {"certificates, blank group",
         [&] { service.GetCompanyCertificates("co", "  "); }, "GET",
         "/v1/company-certificates?companyId=co"},
        {"certificates, no group", [&] { service.GetCompanyCertificates("co"); },
         "GET", "/v1/company-certificates?companyId=co"},
        {"my certificates", [&] { service.GetMyCertificates("c&o"); }, "GET",
         "/v1/company-user-certificates?companyId=c%26o"},
        {"key of a user certificate", [&] { service.GetKey(UserCertificate("a/b")); },
         "GET", "/v1/company-user-certificates/a%2Fb/key"},
        {"key of a loaded company certificate",
         [&] { service.GetKey(LoadedCertificate("x", CertificateKind::Company)); },
         "GET", "/v1/company-certificates/x/key"},
        {"key of a loaded user certificate",
         [&] {
             service.GetKey(LoadedCertificate("x", CertificateKind::CompanyUser));
         },
         "GET", "/v1/company-user-certificates/x/key"},
        {"public part",
         [&] { service.GetCertificatePublicPart(*CompanyCertificate("x y")); }, "GET",
         "/v1/company-certificates/x%20y/public-part"},
        {"company keys", [&] { service.GetCompanyKeys("c/1"); }, "GET",
         "/v1/auth/company-keys/c%2F1"},
        {"master password change", [&] { service.RequestMasterPasswordChange(); },
         "POST", "/v1/auth/master-password/change/request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Counting before each case shows that it sent exactly one request.
        const auto before = stub.Requests().size();
        EXPECT_FALSE(FailureOf(c.run).failed);
        const auto requests = stub.Requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().method, c.method);
        EXPECT_EQ(requests.back().target, c.target);
        EXPECT_EQ(requests.back().authorization, "Bearer tok");
    }
    // The master password request has no content at all.
    const auto change = stub.RequestsTo("/v1/auth/master-password/change/request").at(0);
    EXPECT_EQ(change.body, "");
    EXPECT_EQ(change.contentType, "");
}

TEST_F(QueriesTest, CertificatePathFollowsTheRecordsDynamicKind) {
    using S = ZentrikaApiSessionService;
    const CompanyUserCertificateDto user;
    const CompanyCertificateDto company;
    CertificateWithPublicDto loaded;
    // The path follows the object's dynamic type, even through a base reference, and null gives
    // the company path; these paths carry no leading slash.
    EXPECT_EQ(S::GetCertificateApiPath(&user), "v1/company-user-certificates");
    EXPECT_EQ(S::GetCertificateApiPath(&company), "v1/company-certificates");
    EXPECT_EQ(S::GetCertificateApiPath(nullptr), "v1/company-certificates");
    const BaseCertificateDto& asBase = user;
    EXPECT_EQ(S::GetCertificateApiPath(&asBase), "v1/company-user-certificates");
    for (auto [kind, path] : {std::pair{CertificateKind::Company, "v1/company-certificates"},
                              {CertificateKind::CompanyUser, "v1/company-user-certificates"},
                              {static_cast<CertificateKind>(7), "v1/company-certificates"}}) {
        // A loaded record goes by Kind; a value outside the enum, here 7, falls back to the
        // company path.
        loaded.Kind = kind;
        EXPECT_EQ(S::GetCertificateApiPath(&loaded), path);
    }
}

TEST_F(QueriesTest, EmptyAnswersBecomeEmptyListsOrNone) {
    SignIn();
    // An empty body, JSON null and whitespace alone all count as no content: lists come back empty
    // and optional results empty.
    for (const Reply& reply : {Reply{200, ""}, Reply{200, "null"}, Reply{200, " \n"}}) {
        SCOPED_TRACE("'" + reply.body + "'");
        stub.On("GET", "/v1/companies", reply);
        stub.On("GET", "/v1/company-certificates/groups", reply);
        stub.On("GET", "/v1/company-certificates", reply);
        stub.On("GET", "/v1/company-user-certificates", reply);
        stub.On("GET", "/v1/company-user-certificates/k/key", reply);
        stub.On("GET", "/v1/auth/company-keys/co", reply);
        EXPECT_TRUE(service.GetCompanies().empty());
        EXPECT_TRUE(service.GetCertificateGroups("co").empty());
        EXPECT_TRUE(service.GetCompanyCertificates("co").empty());
        EXPECT_TRUE(service.GetMyCertificates("co").empty());
        EXPECT_FALSE(service.GetKey(UserCertificate("k")).has_value());
        EXPECT_FALSE(service.GetCompanyKeys("co").has_value());
    }
}

TEST_F(QueriesTest, AnswersAreParsedIntoRecords) {
    SignIn();
    // Property names match regardless of case: the first company uses lower-case names, the second
    // capitalised ones.
    stub.On("GET", "/v1/companies",
            {200, R"([{"id":"c1","name":"Acme"},{"Id":"c2","Name":"Beta"}])"});
    stub.On("GET", "/v1/company-user-certificates/k/key",
            {200, R"({"encryptedPrivateKey":"QUJD","rsaEncryptedKey":"REVG","iv":"R0g="})"});
    stub.On(
        "GET", "/v1/auth/company-keys/co",
        {200,
         R"({"PublicKey":"pk","EncryptedPrivateKey":"AQ==","EncryptedAesKey":"Ag==","IV":"Aw=="})"});
    const auto companies = service.GetCompanies();
    ASSERT_EQ(companies.size(), 2u);
    EXPECT_EQ(companies[1].Name, "Beta");
    // GetKey takes the record itself as well as a pointer.
    const auto key = service.GetKey(*UserCertificate("k"));
    ASSERT_TRUE(key);
    // Key fields of a certificate stay Base64 text, while company key fields are decoded to bytes:
    // Ag== gives the single byte 2.
    EXPECT_EQ(key->EncryptedPrivateKey, "QUJD");
    EXPECT_EQ(key->Iv, "R0g=");
    const auto companyKeys = service.GetCompanyKeys("co");
    ASSERT_TRUE(companyKeys);
    EXPECT_EQ(companyKeys->EncryptedAesKey, Bytes{2});
    EXPECT_EQ(companyKeys->IV, Bytes{3});
}

TEST_F(QueriesTest, NonSuccessStatusesCarryThePrefixAndTheBodyVerbatim) {
    SignIn();
    stub.On("GET", "/v1/companies", {500, "boom"});
    // The message is a fixed prefix, a space and the body as received.
    ExpectFailure(FailureOf([&] { (void)service.GetCompanies(); }), ErrorKind::InvalidState,
                  "No se pudieron obtener las compañías. boom");
    stub.On("GET", "/v1/company-user-certificates/k/key", {403, R"({"error":"forbidden"})"});
    ExpectFailure(FailureOf([&] { (void)service.GetKey(UserCertificate("k")); }), ErrorKind::InvalidState,
                  R"(No se pudo obtener la clave del certificado. {"error":"forbidden"})");
    stub.On("GET", "/v1/auth/company-keys/co", {404, ""});
    // With an empty body the trailing space remains.
    ExpectFailure(FailureOf([&] { (void)service.GetCompanyKeys("co"); }), ErrorKind::InvalidState,
                  "No se pudieron obtener las claves de la compañía. ");
    stub.On("POST", "/v1/auth/master-password/change/request", {429, "later"});
    ExpectFailure(FailureOf([&] { (void)service.RequestMasterPasswordChange(); }), ErrorKind::InvalidState,
                  "No se pudo solicitar el cambio de contraseña maestra. later");
    stub.On("GET", "/v1/company-certificates", {200, R"({"not":"a list"})"});
    // A 200 with JSON of the wrong shape is a Json error, not an empty list.
    EXPECT_EQ(ErrorKindName(FailureOf([&] { (void)service.GetCompanyCertificates("co"); }).kind),
              ErrorKindName(ErrorKind::Json));
}

// Answers built to exhaust the agent: nesting far beyond any stack, and a body beyond the size
// limit. Each is a clear error of its own kind; the process lives on.
TEST_F(QueriesTest, HostileAnswersAreRefusedWithClearErrors) {
    SignIn();
    // 400,000 characters nesting arrays 200,000 levels deep.
    const std::string nested = std::string(200'000, '[') + std::string(200'000, ']');
    const std::pair<std::string, std::string> routes[] = {
        {"GET", "/v1/companies"},
        {"GET", "/v1/company-certificates/groups"},
        {"GET", "/v1/company-certificates"},
        {"GET", "/v1/company-user-certificates"},
        {"GET", "/v1/company-certificates/k/key"},
        {"GET", "/v1/auth/company-keys/co"},
        {"POST", "/v1/auth/master-password/change/request"},
        {"POST", "/v1/auth/token"},
    };
    for (const auto& [method, path] : routes) stub.On(method, path, {200, nested});
    const auto operations = Operations("co", CompanyCertificate("k"));
    for (const auto& [name, operation] : operations) {
        // Every other query parses its body, so each must fail with a Json error rather than bring
        // the process down.
        if (name == "public part") continue;  // kept as text, never parsed
        const Failure failure = FailureOf([&, &operation = operation] { operation(service); });
        EXPECT_TRUE(failure.failed) << name;
        EXPECT_EQ(ErrorKindName(failure.kind), ErrorKindName(ErrorKind::Json)) << name;
    }
    // Login parses its answer too, and fails the same way on the nested body.
    EXPECT_EQ(ErrorKindName(FailureOf([&] { (void)service.Login("ana", "pw", false); }).kind),
              ErrorKindName(ErrorKind::Json));

    ZentrikaApiSessionOptions bounded;
    // With a 64 KiB limit, "[" plus 65,536 spaces plus "]" is 65,538 bytes and is refused.
    bounded.http.maxBodyBytes = 64 * 1024;
    ZentrikaApiSessionService small(stub.BaseUrl(), store, bounded);
    small.SetCurrentToken(MakeToken("tok", 1h));
    small.SetCurrentUserKeys(std::make_shared<UserKeys>());
    stub.On("GET", "/v1/companies", {200, "[" + std::string(64 * 1024, ' ') + "]"});
    const Failure tooLarge = FailureOf([&] { (void)small.GetCompanies(); });
    // Oversize is reported as a transport error naming the limit, not as a Json error.
    EXPECT_EQ(ErrorKindName(tooLarge.kind), ErrorKindName(ErrorKind::HttpTransport));
    EXPECT_NE(tooLarge.message.find("larger than 65536 bytes"), std::string::npos)
        << tooLarge.message;
    // 65,533 spaces and the two brackets make 65,535 bytes, one under the limit.
    stub.On("GET", "/v1/companies", {200, "[" + std::string(64 * 1024 - 3, ' ') + "]"});
    EXPECT_TRUE(small.GetCompanies().empty());  // just within the limit

    ZentrikaApiSessionOptions shallow;
    // Depth 2 allows the array and its object; the object under Name is a third level, so parsing
    // fails.
    shallow.http.json.maxDepth = 2;
    ZentrikaApiSessionService strict(stub.BaseUrl(), store, shallow);
    strict.SetCurrentToken(MakeToken("tok", 1h));
    strict.SetCurrentUserKeys(std::make_shared<UserKeys>());
    stub.On("GET", "/v1/companies", {200, R"([{"Id":"c1","Name":{"deep":[]}}])"});
    EXPECT_EQ(ErrorKindName(FailureOf([&] { (void)strict.GetCompanies(); }).kind),
              ErrorKindName(ErrorKind::Json));
}

TEST_F(QueriesTest, PublicPartIsTheBodyAsIsOrOneFixedMessage) {
    SignIn();
    const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    stub.On("GET", "/v1/company-certificates/x/public-part", {200, pem, "text/plain"});
    // A success body is returned verbatim, even when it is empty.
    EXPECT_EQ(service.GetCertificatePublicPart(CompanyCertificate("x")), pem);
    stub.On("GET", "/v1/company-certificates/x/public-part", {200, ""});
    EXPECT_EQ(service.GetCertificatePublicPart(CompanyCertificate("x")), "");
    stub.On("GET", "/v1/company-certificates/x/public-part", {404, "no existe"});
    // This failure message is fixed and leaves out the body, unlike the other queries.
    ExpectFailure(FailureOf([&] { (void)service.GetCertificatePublicPart(CompanyCertificate("x")); }),
                  ErrorKind::InvalidState, "No se pudo obtener la parte pública del certificado.");
}

TEST_F(QueriesTest, MasterPasswordChangeAnswersTheMessageOrTheDefaultText) {
    SignIn();
    // 204 with no body, JSON null and a null Message all give the default text; an empty message,
    // here under a lower-case key, is returned as empty.
    struct Case {
        Reply reply;
        std::string expected;
    } cases[] = {
        {{204, ""}, "Solicitud enviada correctamente."},
        {{200, "null"}, "Solicitud enviada correctamente."},
        {{200, R"({"Message":null})"}, "Solicitud enviada correctamente."},
        {{200, R"({"message":""})"}, ""},
        {{202, R"({"Message":"Revise su correo"})"}, "Revise su correo"},
        // The body is read with the charset the answer names.
        {{200,
          "{\"Message\":\"Contrase\xF1"
          "a\"}",
          "application/json; charset=ISO-8859-1"},
         "Contrase\xC3\xB1"
         "a"},
    };
    // In the last case the single ISO-8859-1 byte 0xF1 comes back as its two-byte UTF-8 form.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply.body);
        stub.On("POST", "/v1/auth/master-password/change/request", c.reply);
        EXPECT_EQ(service.RequestMasterPasswordChange(), c.expected);
    }
}

TEST_F(QueriesTest, CurrentUserInfoNeedsAnAccessTokenButNoRenewal) {
    // No token, or a blank access token, gives no info and sends nothing.
    EXPECT_FALSE(service.GetCurrentUserInfo().has_value());
    service.SetCurrentToken(MakeToken("  ", 1h));
    EXPECT_FALSE(service.GetCurrentUserInfo().has_value());
    EXPECT_TRUE(stub.Requests().empty());

    // An expired token is sent as it is: no renewal is attempted.
    store->Put("ref");
    service.SetCurrentToken(MakeToken("old", -1h));
    stub.On("GET", "/v1/auth/me",
            {200, R"({"UserId":"u1","Email":"ana@example.com","Roles":["admin","user"]})"});
    const auto info = service.GetCurrentUserInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->Email, "ana@example.com");
    EXPECT_EQ(info->Roles, (std::vector<std::string>{"admin", "user"}));
    const auto requests = stub.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The expired token went out unchanged and only one request was made, so no refresh call
    // happened.
    EXPECT_EQ(requests[0].authorization, "Bearer old");

    stub.On("GET", "/v1/auth/me", {401, "expired"});
    // A refused answer is an InvalidState error made of the prefix and the body.
    ExpectFailure(FailureOf([&] { (void)service.GetCurrentUserInfo(); }), ErrorKind::InvalidState,
                  "No se pudo consultar el usuario actual. expired");
}

}  // namespace
}  // namespace zentrika::agent::test
