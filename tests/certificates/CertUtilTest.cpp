/*
 * Tests CertUtil against the per-test user store folder. Import binds a certificate to a provider
 * under a key name, re-importing leaves an existing entry and its binding alone, and a binding
 * failure stops before the store is touched. Other tests cover TryGetProviderName, removal by
 * provider name ignoring case, and removal by thumbprint ignoring spaces and case. AddWithBinding
 * writes entries directly, bypassing CertUtil, so the removals meet bindings that CertUtil never
 * wrote. The absence of StoreFolder serves as the proof that a call never opened the store.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "agent/certificates/CertUtil.h"
#include "platform/Error.h"
#include "tests/support/StoreTestSupport.h"

namespace zentrika::test {
namespace {

using agent::CertUtil;
using agent::kZentrikaKspProviderName;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kProvider(kZentrikaKspProviderName);

// Puts a certificate in the store as another program would, with any binding or none.
void AddWithBinding(const char* pem, std::optional<platform::KeyProviderInfo> binding) {
    auto certificate = LoadCertificate(pem);
    if (binding) certificate.SetKeyProviderInfo(*binding);
    platform::CertificateStore::OpenCurrentUser("My").AddReplaceExistingInheritProperties(
        certificate);
}

// Builds a binding with the container "some-key" and the given provider name. The numeric fields
// 0, 0, 2 are the same ones the import writes.
platform::KeyProviderInfo ProviderBinding(std::optional<std::string> provider) {
    return {std::string("some-key"), std::move(provider), 0, 0, 2};
}

using CertUtilTest = UserStoreTest;

TEST_F(CertUtilTest, ImportBindsTheCertificateToTheProviderUnderItsKeyName) {
    auto certificate = LoadCertificate(kCertUnoPem);
    CertUtil::ImportCertificateWithKsp(certificate, "cert-uno", kProvider);

    const auto stored = Store().FindBySha1(certificate.Sha1Hash());
    ASSERT_TRUE(stored.has_value());
    // The stored entry and the in-memory certificate object must both carry the binding: the key
    // name as container, kProvider as provider, then 0, 0, 2.
    const platform::KeyProviderInfo expected{std::string("cert-uno"), kProvider, 0, 0, 2};
    EXPECT_EQ(stored->GetKeyProviderInfo(), expected);
    EXPECT_EQ(certificate.GetKeyProviderInfo(), expected);
    EXPECT_EQ(stored->Der(), certificate.Der());
}

TEST_F(CertUtilTest, ImportingAStoredCertificateAgainLeavesItsEntryUntouched) {
    auto first = LoadCertificate(kCertUnoPem);
    CertUtil::ImportCertificateWithKsp(first, "first-key", kProvider);
    auto second = LoadCertificate(kCertUnoPem);
    // Importing the same certificate under a new key name keeps a single entry, and its binding
    // stays "first-key".
    CertUtil::ImportCertificateWithKsp(second, "second-key", kProvider);
    EXPECT_THAT(StoredThumbprints(), ElementsAre(kThumbprintUno));
    EXPECT_EQ(Store().FindBySha1(first.Sha1Hash())->GetKeyProviderInfo()->containerName,
              "first-key");

    // An entry without a binding stays without one.
    AddWithBinding(kCertDosPem, std::nullopt);
    auto dos = LoadCertificate(kCertDosPem);
    CertUtil::ImportCertificateWithKsp(dos, "dos-key", kProvider);
    EXPECT_FALSE(Store().FindBySha1(dos.Sha1Hash())->GetKeyProviderInfo().has_value());
    EXPECT_THAT(StoredThumbprints(), ElementsAre(kThumbprintDos, kThumbprintUno));
}

TEST_F(CertUtilTest, ABindingFailureEndsTheImportBeforeTheStoreIsOpened) {
    auto certificate = LoadCertificate(kCertUnoPem);
    try {
        // An 8-byte key name with an embedded NUL makes binding fail with platform code 22. The
        // certificate stays unbound and the store folder is never created, which shows that
        // binding comes before opening the store.
        CertUtil::ImportCertificateWithKsp(certificate, std::string("bad\0name", 8), kProvider);
        FAIL() << "imported";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::Platform);
        EXPECT_EQ(error.message(), "Error asociando certificado al DozuZEZ. Codigo de error: 22");
        EXPECT_EQ(error.platformCode(), 22);
    }
    EXPECT_FALSE(certificate.GetKeyProviderInfo().has_value());
    EXPECT_FALSE(std::filesystem::exists(StoreFolder()));
}

TEST_F(CertUtilTest, TryGetProviderNameNeedsAProviderNameThatIsNotBlank) {
    const struct {
        const char* what;
        std::optional<platform::KeyProviderInfo> binding;
        bool found;
        std::string name;
    } cases[] = {
        {"no binding", std::nullopt, false, ""},
        {"absent provider name", ProviderBinding(std::nullopt), false, ""},
        {"empty provider name", ProviderBinding(""), false, ""},
        {"blank provider name", ProviderBinding(" \t "), false, ""},
        {"provider name", ProviderBinding("Otro Proveedor"), true, "Otro Proveedor"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto certificate = LoadCertificate(kCertUnoPem);
        if (c.binding) certificate.SetKeyProviderInfo(*c.binding);
        // The name is pre-filled, and every case that is not found expects it reset to empty, so a
        // caller never sees a stale value.
        std::string name = "left over";
        EXPECT_EQ(CertUtil::TryGetProviderName(certificate, name), c.found);
        EXPECT_EQ(name, c.name);
    }
}

TEST_F(CertUtilTest, RemovesByProviderIgnoringCaseAndKeepsEveryOtherCertificate) {
    // Only Uno is removed: its provider name equals kProvider ignoring case. The other provider,
    // the unbound entry and the blank provider name all stay.
    AddWithBinding(kCertUnoPem, ProviderBinding("zentrika KEY storage provider"));
    AddWithBinding(kCertDosPem, ProviderBinding("Otro Proveedor"));
    AddWithBinding(kCertTresPem, std::nullopt);
    AddWithBinding(kCertEcPem, ProviderBinding("   "));
    // A damaged entry neither stops the removal nor is touched by it.
    const auto damaged = StoreFolder() / "0000000000000000000000000000000000000000";
    // The file holds invalid content under an entry-like name. Removal skips it, leaves it in
    // place, and goes on to the others.
    std::ofstream(damaged) << "{ roto";

    EXPECT_EQ(CertUtil::RemoveCertificatesByKspProvider(kProvider), 1u);
    EXPECT_THAT(StoredThumbprints(), ElementsAre(kThumbprintDos, kThumbprintTres, kThumbprintEc));
    EXPECT_TRUE(std::filesystem::exists(damaged));
    // A second run returns 0, because the count covers only entries actually removed.
    EXPECT_EQ(CertUtil::RemoveCertificatesByKspProvider(kProvider), 0u);
}

TEST_F(CertUtilTest, RemovesByThumbprintIgnoringSpacesAndCase) {
    for (const char* pem : {kCertUnoPem, kCertDosPem, kCertTresPem}) {
        auto certificate = LoadCertificate(pem);
        CertUtil::ImportCertificateWithKsp(certificate, "k", kProvider);
    }
    // Uno matches in lowercase with spaces, and Tres counts once although listed twice, which
    // gives 2. Dos with colons or a trailing tab does not match. Absent, empty, blank and non-hex
    // values are skipped without error.
    const std::vector<std::optional<std::string>> thumbprints = {
        "6f 56 dd 48 6e 53 57 86 b0 96 38 42 63 72 1f e3 5c fd 75 5c",  // Uno
        "6B7BBD212F3A83BF029DE088536C402339A9B110",                     // Tres
        "6B7BBD212F3A83BF029DE088536C402339A9B110",                     // Tres again
        // Dos, with separators that are not spaces: no match.
        "14:EC:AA:22:AD:EE:49:1D:E9:62:E4:26:C4:35:0A:1F:15:0A:90:DA",
        "14ECAA22ADEE491DE962E426C4350A1F150A90DA\t",
        std::nullopt,
        "",
        "   ",
        "not a thumbprint",
    };
    EXPECT_EQ(CertUtil::RemoveCertificatesByThumbprints(thumbprints), 2u);
    EXPECT_THAT(StoredThumbprints(), ElementsAre(kThumbprintDos));
}

TEST_F(CertUtilTest, NothingWantedByThumbprintNeverOpensTheStore) {
    // An empty list, or one holding only absent or blank values, returns 0 without creating the
    // store folder. An absent collection throws MissingArgument naming "thumbprints".
    EXPECT_EQ(CertUtil::RemoveCertificatesByThumbprints(std::vector<std::string>{}), 0u);
    EXPECT_EQ(CertUtil::RemoveCertificatesByThumbprints(
                  std::vector<std::optional<std::string>>{std::nullopt, "", " \t"}),
              0u);
    EXPECT_FALSE(std::filesystem::exists(StoreFolder()));

    try {
        CertUtil::RemoveCertificatesByThumbprints(std::nullopt);
        FAIL() << "accepted an absent collection";
    } catch (const Error& error) {
        EXPECT_EQ(error.kind(), ErrorKind::MissingArgument);
        EXPECT_EQ(error.argumentName(), "thumbprints");
    }
}

}  // namespace
}  // namespace zentrika::test
