// The authenticated queries: their addresses, arguments, access rules and record shapes.

#include <gtest/gtest.h>

#include "platform/Crypto.h"
#include "tests/simulator/SimulatorTestSupport.h"

namespace zentrika::test {
namespace {

using nlohmann::json;

// A request that got no response at all becomes -1, so status assertions fail with a value instead
// of reading an empty result.
int Status(const httplib::Result& res) {
    return res ? res->status : -1;
}

// ordered_json keeps members in the order the server wrote them, so tests can check both which
// members a record has and their order. Invalid JSON throws.
std::vector<std::string> MemberNames(const std::string& body) {
    const auto parsed = nlohmann::ordered_json::parse(body);
    std::vector<std::string> names;
    for (const auto& item : parsed.items()) names.push_back(item.key());
    return names;
}

// Same as MemberNames, for the first element of a top-level array; at(0) throws when the array is
// empty, so callers use it only where at least one record is expected.
std::vector<std::string> MemberNamesOfFirst(const std::string& body) {
    const auto parsed = nlohmann::ordered_json::parse(body);
    std::vector<std::string> names;
    for (const auto& item : parsed.at(0).items()) names.push_back(item.key());
    return names;
}

// Each test gets a fresh simulator process. SetUp reads the two company ids from the description
// instead of hard-coding them, and keeps bearer headers for two signed-in demo users.
class SimulatorQueries : public ::testing::Test {
protected:
    void SetUp() override {
        sim = SimulatorProcess::Start();
        client = sim->Client();
        const json& description = sim->description();
        // The order matters: the company list test expects acme first and norte second.
        acme = description["Companies"][0]["Id"];
        norte = description["Companies"][1]["Id"];
        ana = Bearer(
            SignIn(*client, "ana.garcia", sim->User("ana.garcia")["Password"])["AccessToken"]);
        bruno = Bearer(
            SignIn(*client, "bruno.lopez", sim->User("bruno.lopez")["Password"])["AccessToken"]);
    }

    // Uses EXPECT rather than ASSERT, so the path is reported and the test continues. The content
    // type is checked as a prefix, so a charset suffix is accepted.
    json GetJson(const std::string& path, const httplib::Headers& who) {
        auto res = client->Get(path, who);
        EXPECT_EQ(Status(res), 200) << path;
        EXPECT_EQ(res->get_header_value("Content-Type").rfind("application/json", 0), 0u);
        return json::parse(res->body);
    }

    std::unique_ptr<SimulatorProcess> sim;
    std::unique_ptr<httplib::Client> client;
    std::string acme, norte;
    // The company list test shows ana belongs to both companies and bruno only to norte; the
    // access tests below rely on this.
    httplib::Headers ana, bruno;
};

TEST_F(SimulatorQueries, UserInfoAndCompaniesDescribeTheSignedInUser) {
    auto me = client->Get("/v1/auth/me", ana);
    ASSERT_EQ(Status(me), 200);
    // The comparison covers member order as well as names.
    EXPECT_EQ(MemberNames(me->body), (std::vector<std::string>{"UserId", "UserName", "Email",
                                                               "Name", "Surname", "Roles"}));
    json info = json::parse(me->body);
    EXPECT_EQ(info["UserId"], sim->User("ana.garcia")["UserId"]);
    EXPECT_EQ(info["Surname"], "García");
    EXPECT_TRUE(info["Roles"].is_array());

    EXPECT_EQ(GetJson("/v1/companies", ana),
              (json{{{"Id", acme}, {"Name", "Industrias Acme S.L."}},
                    {{"Id", norte}, {"Name", "Bodegas Norte S.A."}}}));
    EXPECT_EQ(GetJson("/v1/companies", bruno),
              (json{{{"Id", norte}, {"Name", "Bodegas Norte S.A."}}}));
}

TEST_F(SimulatorQueries, CertificateListsMatchTheDemoDataAndFilterByGroup) {
    // The first group is the billing group, and its id is reused below as a filter value.
    json groups = GetJson("/v1/company-certificates/groups?companyId=" + acme, ana);
    ASSERT_EQ(groups.size(), 2u);
    for (const auto& g : groups) EXPECT_EQ(g["CompanyId"], acme);
    EXPECT_EQ(groups[0]["Name"], "Facturación");
    const std::string billing = groups[0]["Id"];

    auto all = client->Get("/v1/company-certificates?companyId=" + acme, ana);
    ASSERT_EQ(Status(all), 200);
    EXPECT_EQ(
        MemberNamesOfFirst(all->body),
        (std::vector<std::string>{"Id", "CompanyId", "Thumbprint", "ExpirationDate", "Alias",
                                  "CommonName", "CertificateGroupId", "CertificateGroupName"}));
    json list = json::parse(all->body);
    // The thumbprint is computed here from the described PEM, so the server's value is checked
    // independently.
    ASSERT_EQ(list.size(), 3u);
    for (const auto& item : list) {
        const json& expected = sim->Certificate(item["Id"]);
        EXPECT_EQ(expected["Kind"], "Company");
        auto certificate =
            crypto::X509Certificate::FromPem(expected["CertificatePem"].get<std::string>());
        EXPECT_EQ(item["Thumbprint"], certificate.Thumbprint());
        EXPECT_EQ(item["CompanyId"], acme);
        EXPECT_EQ(item["CertificateGroupId"], expected["CertificateGroupId"]);
        EXPECT_EQ(item["CertificateGroupName"], expected["CertificateGroupName"]);
        EXPECT_EQ(item["ExpirationDate"], expected["ExpirationDate"]);
        // The CommonName must appear as a CN= component of the certificate subject.
        EXPECT_NE(certificate.Subject().find("CN=" + item["CommonName"].get<std::string>()),
                  std::string::npos);
    }

    struct Filter {
        std::string query;
        std::size_t count;
    };
    // The billing group yields 2 of the 3 certificates. A blank or empty value means no filter.
    // Another company's group, or an id with an encoded slash and a non-ASCII character, yields an
    // empty list rather than an error.
    const Filter filters[] = {
        {"&certificateGroupId=" + billing, 2},
        {"&certificateGroupId=%20%20", 3},  // blank: no filter
        {"&certificateGroupId=", 3},
        {"&certificateGroupId=" + sim->Company(norte)["Groups"][0]["Id"].get<std::string>(), 0},
        {"&certificateGroupId=g%201%2F%C3%B1", 0},
    };
    for (const auto& f : filters) {
        SCOPED_TRACE(f.query);
        json filtered = GetJson("/v1/company-certificates?companyId=" + acme + f.query, ana);
        EXPECT_EQ(filtered.size(), f.count);
    }

    // This list holds only the caller's own user certificates within the company.
    auto own = client->Get("/v1/company-user-certificates?companyId=" + acme, ana);
    ASSERT_EQ(Status(own), 200);
    EXPECT_EQ(MemberNamesOfFirst(own->body),
              (std::vector<std::string>{"Id", "CompanyId", "Thumbprint", "ExpirationDate", "Alias",
                                        "CommonName", "CompanyUserId", "UserId", "UserName", "Name",
                                        "Surname"}));
    json mine = json::parse(own->body);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0]["UserId"], sim->User("ana.garcia")["UserId"]);
    // This assumes the first company in ana's description entry is acme.
    EXPECT_EQ(mine[0]["CompanyUserId"], sim->User("ana.garcia")["Companies"][0]["CompanyUserId"]);
    EXPECT_EQ(sim->Certificate(mine[0]["Id"])["Kind"], "CompanyUser");
    // Ana has no certificate of her own in Norte; Bruno's is not hers.
    EXPECT_EQ(GetJson("/v1/company-user-certificates?companyId=" + norte, ana), json::array());
    EXPECT_EQ(GetJson("/v1/company-user-certificates?companyId=" + norte, bruno).size(), 1u);
}

// For each list, a missing or blank company id is 400, a company the caller does not belong to and
// an unknown id both get 403, and a member company gets 200. Every refusal carries a string
// Message.
TEST_F(SimulatorQueries, CompanyArgumentIsRequiredAndForeignCompaniesAreRefused) {
    struct Case {
        std::string path;
        int status;
    };
    const std::string lists[] = {"/v1/company-certificates/groups", "/v1/company-certificates",
                                 "/v1/company-user-certificates"};
    for (const auto& list : lists) {
        const Case cases[] = {
            {list, 400},
            {list + "?companyId=", 400},
            {list + "?companyId=%20", 400},
            {list + "?companyId=" + acme, 403},  // Bruno is not in Acme
            {list + "?companyId=unknown", 403},
            {list + "?companyId=" + norte, 200},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.path);
            auto res = client->Get(c.path, bruno);
            ASSERT_EQ(Status(res), c.status);
            if (c.status != 200) {
                EXPECT_TRUE(json::parse(res->body)["Message"].is_string());
            }
        }
    }
    // The company-keys address takes the id in the path, but the same access rule applies.
    EXPECT_EQ(Status(client->Get("/v1/auth/company-keys/" + acme, bruno)), 403);
    EXPECT_EQ(Status(client->Get("/v1/auth/company-keys/unknown", bruno)), 403);
    EXPECT_EQ(Status(client->Get("/v1/auth/company-keys/" + norte, bruno)), 200);
}

// A company certificate may be read by members of its company, and a user certificate only by its
// owner. Whichever user may read it fetches its public part and key.
TEST_F(SimulatorQueries, PublicPartsAndKeysAreServedOnlyToWhoMayUseThem) {
    bool sawBase64 = false;
    for (const auto& cert : sim->description()["Certificates"]) {
        const std::string id = cert["Id"];
        const bool ofCompany = cert["Kind"] == "Company";
        const std::string own =
            ofCompany ? "/v1/company-certificates/" : "/v1/company-user-certificates/";
        const std::string other =
            ofCompany ? "/v1/company-user-certificates/" : "/v1/company-certificates/";
        const bool anaMay = ofCompany ? true : cert["UserId"] == sim->User("ana.garcia")["UserId"];
        const bool brunoMay = ofCompany ? cert["CompanyId"] == norte
                                        : cert["UserId"] == sim->User("bruno.lopez")["UserId"];
        const httplib::Headers& reader = anaMay ? ana : bruno;
        // Every described certificate must be readable by at least one of the two users, or it
        // could not be checked here.
        ASSERT_TRUE(anaMay || brunoMay);
        SCOPED_TRACE(id);

        auto part = client->Get(own + id + "/public-part", reader);
        ASSERT_EQ(Status(part), 200);
        // The public part is served exactly as described, in either PEM or Base64 DER, and both
        // forms must decode to the described certificate.
        EXPECT_EQ(part->body, cert["PublicPart"]);
        auto expected = crypto::X509Certificate::FromPem(cert["CertificatePem"].get<std::string>());
        if (cert["PublicPartFormat"] == "pem") {
            EXPECT_EQ(crypto::X509Certificate::FromPem(part->body).Thumbprint(),
                      expected.Thumbprint());
        } else {
            ASSERT_EQ(cert["PublicPartFormat"], "base64-der");
            EXPECT_EQ(crypto::X509Certificate::FromDer(DecodeBase64(part->body)).Thumbprint(),
                      expected.Thumbprint());
            sawBase64 = true;
        }
        auto key = client->Get(own + id + "/key", reader);
        ASSERT_EQ(Status(key), 200);
        EXPECT_EQ(MemberNames(key->body),
                  (std::vector<std::string>{"EncryptedPrivateKey", "RsaEncryptedKey", "Iv"}));

        // Here refusal is 404, unlike the 403 on company lists. The other user is checked only
        // when exactly one of the two may read the certificate.
        for (const char* suffix : {"/public-part", "/key"}) {
            // The other collection, and a user who may not use it, find nothing.
            EXPECT_EQ(Status(client->Get(other + id + suffix, reader)), 404);
            if (!(anaMay && brunoMay)) {
                EXPECT_EQ(Status(client->Get(own + id + suffix, anaMay ? bruno : ana)), 404);
            }
        }
    }
    // This makes sure the Base64 DER branch was exercised at least once.
    EXPECT_TRUE(sawBase64);
    // An id with an encoded slash and an unknown id are both 404.
    for (const char* path :
         {"/v1/company-certificates/a%2Fb/key", "/v1/company-certificates/unknown/key",
          "/v1/company-user-certificates/a%2Fb/public-part"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Status(client->Get(path, ana)), 404);
    }
}

TEST_F(SimulatorQueries, MasterPasswordChangeRequestAnswersAMessage) {
    // Sent with an empty body; the answer must hold only a Message that mentions the user's
    // e-mail.
    auto res = client->Post("/v1/auth/master-password/change/request", ana, "", "application/json");
    ASSERT_EQ(Status(res), 200);
    EXPECT_EQ(MemberNames(res->body), std::vector<std::string>{"Message"});
    const std::string message = json::parse(res->body)["Message"];
    EXPECT_NE(message.find(sim->User("ana.garcia")["Email"].get<std::string>()), std::string::npos);
}

}  // namespace
}  // namespace zentrika::test
