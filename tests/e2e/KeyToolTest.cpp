// The key tool on its own: certificate selection, command line and exit codes, status names and
// the public-key blob. No agent runs here, so the provider it loads (the real one) fails to open
// keys; the chain with an agent is in ChainTest.cpp.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/Paths.h"
#include "platform/certstore/CertificateStore.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnvironment.h"
#include "tools/keytool/BoundCertificates.h"
#include "tools/keytool/KeyTool.h"
#include "tools/keytool/KeyToolError.h"
#include "tools/keytool/ProviderLibrary.h"
#include "tools/keytool/ProviderRegistry.h"

namespace zentrika::test::e2e {
namespace {

using keytool::ExitCode;
using keytool::KeyToolError;

// Used both as the provider bound to test certificates and as the key of "name=path" registration
// lines.
constexpr char kProviderName[] = "Zentrika Key Storage Provider";

// ---- Small pieces

TEST(KeyToolPiecesTest, StatusNamesCarryTheCode) {
    // Known statuses print their symbolic name plus eight hex digits; an unknown status prints
    // only the hex.
    const std::pair<SECURITY_STATUS, std::string> cases[] = {
        {NTE_INTERNAL_ERROR, "NTE_INTERNAL_ERROR (0x8009002D)"},
        {NTE_BAD_KEYSET, "NTE_BAD_KEYSET (0x80090016)"},
        {NTE_BAD_KEY, "NTE_BAD_KEY (0x80090003)"},
        {NTE_NOT_SUPPORTED, "NTE_NOT_SUPPORTED (0x80090029)"},
        {ERROR_SUCCESS, "ERROR_SUCCESS (0x00000000)"},
        {static_cast<SECURITY_STATUS>(0x80091234u), "0x80091234"},
    };
    for (const auto& [status, text] : cases) EXPECT_EQ(keytool::DescribeStatus(status), text);
    // The message is the call name, "failed: ", then the described status.
    EXPECT_STREQ(keytool::ProviderCallError("SignHash", NTE_INTERNAL_ERROR).what(),
                 "SignHash failed: NTE_INTERNAL_ERROR (0x8009002D)");
}

TEST(KeyToolPiecesTest, KeyNamesBecomeUtf16AndMalformedTextIsRefused) {
    // The literal is split because a hex escape runs on through following hex digits, and "a"
    // would otherwise join the escape.
    EXPECT_EQ(keytool::Utf8ToUtf16("cert-\xC3\x91"
                                   "and\xC3\xBA-1"),
              u"cert-\u00D1and\u00FA-1");
    // A four-byte sequence must come out as a UTF-16 surrogate pair.
    EXPECT_EQ(keytool::Utf8ToUtf16("\xF0\x9F\x94\x91"), u"\U0001F511");
    EXPECT_EQ(keytool::Utf8ToUtf16(""), u"");
    // Each case is malformed UTF-8 in its own way: a lone lead byte, a stray continuation byte, an
    // overlong form, an encoded surrogate and a sequence cut short at the end.
    for (const char* bad : {"\xC3", "\x80", "\xC0\xAF", "\xED\xA0\x80", "abc\xF0\x9F\x94"}) {
        EXPECT_THROW(keytool::Utf8ToUtf16(bad), zentrika::Error) << bad;
    }
}

TEST(KeyToolPiecesTest, PublicKeyBlobRoundTripsAndDamagedBlobsFail) {
    const auto key = crypto::RsaPrivateKey::Generate(2048).PublicKey();
    // Builds the blob as the header followed by exponent and modulus bytes; the header records
    // their lengths, and both prime lengths are zero for a public key.
    auto blobOf = [](const crypto::RsaPublicKey& k) {
        const Bytes e = k.Exponent(), n = k.Modulus();
        BCRYPT_RSAKEY_BLOB header{BCRYPT_RSAPUBLIC_MAGIC,
                                  static_cast<ULONG>(k.Bits()),
                                  static_cast<ULONG>(e.size()),
                                  static_cast<ULONG>(n.size()),
                                  0,
                                  0};
        Bytes blob(reinterpret_cast<const std::uint8_t*>(&header),
                   reinterpret_cast<const std::uint8_t*>(&header) + sizeof header);
        blob.insert(blob.end(), e.begin(), e.end());
        blob.insert(blob.end(), n.begin(), n.end());
        return blob;
    };
    const Bytes blob = blobOf(key);
    // Comparing SubjectPublicKeyInfo checks modulus and exponent together.
    EXPECT_EQ(keytool::RsaPublicKeyFromBlob(blob).SubjectPublicKeyInfo(),
              key.SubjectPublicKeyInfo());

    Bytes badMagic = blob;
    badMagic[0] ^= 1;
    Bytes truncated(blob.begin(), blob.end() - 1);
    // Ten bytes is shorter than the header, so the parser must fail before reading any lengths.
    Bytes shortHeader(blob.begin(), blob.begin() + 10);
    // Any exception other than KeyToolError escapes and fails the test, so each case also checks
    // the exception type.
    for (const Bytes* bad : {&badMagic, &truncated, &shortHeader}) {
        try {
            keytool::RsaPublicKeyFromBlob(*bad);
            ADD_FAILURE() << "a damaged blob was accepted";
        } catch (const KeyToolError& e) {
            EXPECT_EQ(e.code(), ExitCode::ProviderCallFailed);
        }
    }
}

// ---- The command line, against the user's store

class KeyToolCommandTest : public ::testing::Test {
protected:
    // Empties the current user's store so each test sees only its own certificates; store_ keeps
    // the folder path, and Store() reopens it on each use.
    void SetUp() override {
        store_ = platform::CertificateStore::OpenCurrentUser("My").Folder();
        for (const auto& c : Store().Enumerate()) Store().Delete(c);
        folder_ = MakeTempFolder("kt");
    }
    // Unsetting keeps one test's registration from leaking into the next.
    void TearDown() override { ::unsetenv(keytool::kProvidersFileVariable); }

    platform::CertificateStore Store() const {
        return platform::CertificateStore::OpenFolder(store_);
    }

    // Puts a certificate in the store, bound to `provider` under `keyName` (unbound when none).
    std::string AddCertificate(const char* pem, std::optional<std::string> provider,
                               const std::string& keyName = "key-1",
                               std::uint32_t providerType = 0) {
        // A nonzero providerType marks the binding as legacy, which the key tool treats as not
        // bound to a key storage provider.
        auto context = platform::CertificateContext(crypto::X509Certificate::FromPem(pem));
        if (provider) {
            platform::KeyProviderInfo info;
            info.containerName = keyName;
            info.providerName = *provider;
            info.providerType = providerType;
            info.keySpec = platform::kKeySpecSignature;
            context.SetKeyProviderInfo(info);
        }
        Store().AddReplaceExistingInheritProperties(context);
        // The thumbprint is what tests pass to --thumbprint and what list prints first.
        return context.Thumbprint();
    }

    void Register(const std::string& content) {
        // Overwrites the same file each time and points the key tool at it through the
        // environment.
        const auto file = WriteTestFile(folder_ / "providers.conf", content);
        ::setenv(keytool::kProvidersFileVariable, file.c_str(), 1);
    }

    struct Outcome {
        int code;
        std::string out, err;
    };
    Outcome Run(const std::vector<std::string>& args) {
        std::ostringstream out, err;
        // Runs the tool in-process, capturing both streams.
        const int code = keytool::RunKeyTool(args, out, err);
        return {code, out.str(), err.str()};
    }

    // 64 hex characters, 32 bytes, the length of a SHA-256 digest.
    std::string Digest() const { return std::string(64, 'a'); }

    std::filesystem::path store_;
    std::filesystem::path folder_;
};

TEST_F(KeyToolCommandTest, BadCommandLinesExitWithUsage) {
    const std::string out = (folder_ / "out.bin").string();
    // Each case is a usage error: no command, an unknown command or option, no selector or both
    // selectors, a missing --out or input, --in together with --digest, a non-hex digest, a digest
    // whose length doesn't match sha384, the unsupported md5, a repeated option, a decrypt padding
    // outside what the tool accepts, or an option missing its value.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"list", "--bogus", "x"},
        {"sign", "--digest", Digest(), "--out", out},
        {"sign", "--key-name", "k", "--thumbprint", "AB", "--digest", Digest(), "--out", out},
        {"sign", "--key-name", "k", "--digest", Digest()},
        {"sign", "--key-name", "k", "--out", out},
        {"sign", "--key-name", "k", "--in", out, "--digest", Digest(), "--out", out},
        {"sign", "--key-name", "k", "--digest", "zz", "--out", out},
        {"sign", "--key-name", "k", "--digest", Digest(), "--hash", "sha384", "--out", out},
        {"sign", "--key-name", "k", "--digest", Digest(), "--hash", "md5", "--out", out},
        {"sign", "--key-name", "k", "--key-name", "k", "--digest", Digest(), "--out", out},
        {"decrypt", "--key-name", "k", "--in", out, "--out", out, "--padding", "oaep-sha256"},
        {"decrypt", "--key-name", "k", "--out", out},
        {"export-public", "--key-name"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args) line += a + " ";
        SCOPED_TRACE(line);
        const auto outcome = Run(args);
        // Exit code 2 is usage, always with the help hint on stderr.
        EXPECT_EQ(outcome.code, 2);
        EXPECT_NE(outcome.err.find("Try 'zentrika-keytool --help'"), std::string::npos);
    }
    // No case wrote the output file, so argument checking finishes before anything is written.
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(KeyToolCommandTest, ListShowsOnlyCertificatesBoundToAProvider) {
    // Split again so the hex escape stops before the "1".
    const std::string bound = AddCertificate(kCertUnoPem, kProviderName,
                                             "cert-\xC3\x91"
                                             "1");
    AddCertificate(kCertDosPem, std::nullopt);
    const auto outcome = Run({"list"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    // One line per bound certificate: thumbprint, key name, provider and subject separated by
    // tabs; the unbound certificate is absent.
    EXPECT_EQ(outcome.out, bound +
                               "\tcert-\xC3\x91"
                               "1\t" +
                               kProviderName + "\tO=Zentrika Pruebas,CN=Prueba Uno\n");
}

TEST_F(KeyToolCommandTest, SelectionFailuresExitWithCertificateNotFound) {
    const std::string unbound = AddCertificate(kCertUnoPem, std::nullopt);
    const std::string legacy = AddCertificate(kCertDosPem, kProviderName, "legacy", 1);
    // Selection by key name skips legacy bindings, so "legacy" is not found by name, while by
    // thumbprint it is found and then refused; every case exits 3.
    const struct {
        std::vector<std::string> selection;
        std::string message;
    } cases[] = {
        {{"--key-name", "missing"}, "no certificate bound under key name missing"},
        {{"--thumbprint", std::string(40, '0')}, "no certificate with thumbprint"},
        {{"--thumbprint", unbound}, "is not bound to a key storage provider"},
        {{"--thumbprint", legacy}, "is not bound to a key storage provider"},
        {{"--key-name", "legacy"}, "no certificate bound under key name legacy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = {"export-public"};
        args.insert(args.end(), c.selection.begin(), c.selection.end());
        const auto outcome = Run(args);
        EXPECT_EQ(outcome.code, 3);
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
}

TEST_F(KeyToolCommandTest, AKeyNameSharedByTwoCertificatesIsAmbiguous) {
    AddCertificate(kCertUnoPem, kProviderName, "same");
    AddCertificate(kCertDosPem, kProviderName, "same");
    const auto outcome = Run({"export-public", "--key-name", "same"});
    EXPECT_EQ(outcome.code, 3);
    EXPECT_NE(outcome.err.find("select one by --thumbprint"), std::string::npos);
}

// Exit 4 covers a provider name missing from the registration, a file that is not a loadable
// library, a library without the entry point, and a relative path.
TEST_F(KeyToolCommandTest, ProviderThatCannotBeUsedExitsWithProviderUnavailable) {
    // Bound under the default key name, to a provider that no registration below names.
    const std::string thumbprint = AddCertificate(kCertUnoPem, "Unregistered Provider");
    AddCertificate(kCertDosPem, kProviderName, "ksp-key");
    const auto notALibrary = WriteTestFile(folder_ / "not-a-library.so", "text");
    const struct {
        std::string registration;
        std::vector<std::string> selection;
        std::string message;
    } cases[] = {
        {std::string(kProviderName) + "=/x.so\n",
         {"--thumbprint", thumbprint},
         "provider \"Unregistered Provider\" is not registered"},
        {std::string(kProviderName) + "=" + notALibrary.string() + "\n",
         {"--key-name", "ksp-key"},
         "cannot load provider library"},
        {std::string(kProviderName) + "=" + ZENTRIKA_LIBRARY_WITHOUT_EXPORT + "\n",
         {"--key-name", "ksp-key"},
         "exports no GetKeyStorageInterface"},
        {std::string(kProviderName) + "=relative.so\n",
         {"--key-name", "ksp-key"},
         "must be absolute"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Each case replaces the registration before running.
        Register(c.registration);
        std::vector<std::string> args = {"export-public"};
        args.insert(args.end(), c.selection.begin(), c.selection.end());
        const auto outcome = Run(args);
        EXPECT_EQ(outcome.code, 4);
        EXPECT_NE(outcome.err.find(c.message), std::string::npos) << outcome.err;
    }
}

TEST_F(KeyToolCommandTest, WithoutAnAgentTheRealProviderFailsToOpenTheKey) {
    // Thumbprint given in lower case with spaces between byte pairs.
    const std::string thumbprint = AddCertificate(kCertUnoPem, kProviderName, "no-agent");
    // Turns a thumbprint like "AB12CD" into "ab 12 cd" to show that selection ignores case and
    // spacing between byte pairs.
    std::string spaced;
    for (std::size_t i = 0; i < thumbprint.size(); i += 2)
        spaced += (i ? " " : "") + std::string(1, std::tolower(thumbprint[i])) +
                  char(std::tolower(thumbprint[i + 1]));
    // The real provider loads, but with no agent running OpenKey fails, giving exit 5 and no
    // signature file.
    Register(std::string(kProviderName) + "=" + ZENTRIKA_KSP_PATH + "\n");
    const auto outcome = Run({"sign", "--thumbprint", spaced, "--digest", Digest(), "--out",
                              (folder_ / "sig").string()});
    EXPECT_EQ(outcome.code, 5);
    EXPECT_NE(outcome.err.find("OpenKey failed: NTE_BAD_KEYSET (0x80090016)"), std::string::npos)
        << outcome.err;
    EXPECT_FALSE(std::filesystem::exists(folder_ / "sig"));
}

TEST_F(KeyToolCommandTest, TheProgramFindsTheBuildsRegistrationBesideItself) {
    // No $ZENTRIKA_PROVIDERS_FILE: the registration written by the build beside the tool names
    // the built provider, which loads and then finds no agent.
    AddCertificate(kCertUnoPem, kProviderName, "beside");
    // Runs the built executable as a child process, so the lookup of the registration file beside
    // it is exercised, not just RunKeyTool.
    const auto help = RunToExit({ZENTRIKA_KEYTOOL_PATH, "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("Exit codes:"), std::string::npos);
    const auto run = RunToExit({ZENTRIKA_KEYTOOL_PATH, "export-public", "--key-name", "beside"});
    EXPECT_EQ(run.exitCode, 5) << run.err;
    EXPECT_NE(run.err.find("OpenKey failed: NTE_BAD_KEYSET"), std::string::npos) << run.err;
    // Not finding a certificate still exits 3 when the real program runs.
    const auto missing = RunToExit({ZENTRIKA_KEYTOOL_PATH, "export-public", "--key-name", "nope"});
    EXPECT_EQ(missing.exitCode, 3);
}

}  // namespace
}  // namespace zentrika::test::e2e
