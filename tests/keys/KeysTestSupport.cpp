#include "tests/keys/KeysTestSupport.h"

#include "agent/certificates/CertificateImporter.h"

namespace zentrika::agent::test {

Outcome OutcomeOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const Error& e) {
        return {true, e.kind(), e.message(), e.argumentName()};
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a zentrika::Error: " << e.what();
        return {true, ErrorKind::Platform, e.what(), {}};
    }
    return {};
}

void ExpectError(const Outcome& outcome, ErrorKind kind, const std::string& message) {
    EXPECT_TRUE(outcome.failed) << "expected: " << message;
    EXPECT_EQ(ErrorKindName(outcome.kind), ErrorKindName(kind)) << outcome.message;
    EXPECT_EQ(outcome.message, message);
}

void SimulatorBackedTest::SetUp() {
    simulator = zentrika::test::SimulatorProcess::Start();
    proxy = std::make_unique<CountingProxy>(simulator->host(), simulator->port());
    context = std::make_unique<ClientRuntimeContext>(proxy->BaseUrl());
}

void SimulatorBackedTest::SignIn(const std::string& userName) {
    const auto& user = simulator->User(userName);
    Context().SessionService().Login(user["UserName"], SecretString(user["Password"].get<std::string>()), false);
    ASSERT_TRUE(Context().MasterPasswordService().TrySetFromPlainText(
        user["MasterPassword"].get<std::string>()));
}

std::vector<CertificateWithPublicDto> SimulatorBackedTest::LoadCertificatesOf(
    const std::string& userName) {
    const auto& user = simulator->User(userName);
    std::set<std::string> companies;
    for (const auto& membership : user["Companies"]) companies.insert(membership["CompanyId"]);

    std::vector<CertificateWithPublicDto> loaded;
    for (const auto& entry : simulator->description()["Certificates"]) {
        const bool ofCompany = entry["Kind"] == "Company";
        if (!companies.count(entry["CompanyId"])) continue;
        if (!ofCompany && entry["UserId"] != user["UserId"]) continue;
        CertificateWithPublicDto certificate;
        certificate.Id = entry["Id"];
        certificate.CompanyId = entry["CompanyId"];
        certificate.Thumbprint = entry["Thumbprint"];
        certificate.Alias = entry["Alias"];
        certificate.CommonName = entry["CommonName"];
        certificate.PublicPart = entry["PublicPart"];
        certificate.Kind = ofCompany ? CertificateKind::Company : CertificateKind::CompanyUser;
        CertificateImporter::ImportFromPublicPart(certificate);
        loaded.push_back(std::move(certificate));
    }
    Context().CertService().UpdateCertificates(loaded);
    return loaded;
}

crypto::RsaPublicKey SimulatorBackedTest::PublicKeyOf(const std::string& certificateId) const {
    const auto& entry = simulator->Certificate(certificateId);
    return crypto::X509Certificate::FromPem(entry["CertificatePem"].get<std::string>()).PublicKey();
}

}  // namespace zentrika::agent::test
