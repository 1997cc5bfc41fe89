// zentrika-keytool.exe run as a child of the test: signing with the provider library loaded
// directly against the agent in this process; registration and the system's router where Windows
// does them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/Crypto.h"
#include "tests/windows/KeyAgent.h"
#include "tests/windows/WindowsTestSupport.h"

namespace zentrika::test::windows {
namespace {

// The agent answers only for this key name, and the tests below also pass it literally as
// L"cert-keytool", so the two spellings must stay equal.
constexpr char kKeyName[] = "cert-keytool";

// The tool is expected beside the test program; if it is missing, ChildProcess throws when
// CreateProcessW fails.
std::filesystem::path KeyTool() { return ProgramFolder() / "zentrika-keytool.exe"; }

// Skips, saying why, unless this is real Windows and the variable says the machine is set up for
// the test (an administrator; the provider installed and registered).
#define SKIP_UNLESS_PREPARED_WINDOWS(wineGap, variable, preparation)                         \
    do {                                                                                    \
        if (const auto wine = WineVersion()) {                                              \
            GTEST_SKIP() << "Wine " << *wine << ": " << (wineGap) << "; needs real Windows"; \
        }                                                                                   \
        if (std::getenv(variable) == nullptr) {                                             \
            GTEST_SKIP() << "set " << (variable) << " on a Windows machine " << (preparation); \
        }                                                                                   \
    } while (false)

// If the file cannot be opened, the stream yields nothing, so the result is empty and the
// signature check that follows fails instead of throwing.
Bytes ReadFile(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// The agent gets its own key object, rebuilt from the PKCS#8 DER of `key`, while the test keeps
// `key` to derive the public key that checks the tool's output.
TEST(WindowsKeyTool, SignsWithTheProviderLibraryLoadedDirectly) {
    const crypto::RsaPrivateKey key = crypto::RsaPrivateKey::Generate(2048);
    const crypto::RsaPublicKey publicKey = key.PublicKey();
    KeyAgent agent(crypto::RsaPrivateKey::FromPkcs8Der(key.ToPkcs8Der()), kKeyName);
    const Bytes digest = crypto::Digest(crypto::HashAlgorithm::Sha384, Bytes{'k', 'e', 'y'});
    const std::filesystem::path out = PrivateFolder() / "keytool-signature.bin";

    // The digest goes on the command line as uppercase hex: 48 SHA-384 bytes become 96 characters.
    // It is widened to std::wstring through std::filesystem::path. `--hash sha384` must name the
    // same algorithm used for the digest and for the verification below.
    ChildProcess tool(KeyTool(), {L"sign", L"--provider-dll", (ProgramFolder() / "zentrika-ksp.dll").wstring(),
                                  L"--key-name", L"cert-keytool", L"--hash", L"sha384", L"--digest",
                                  std::filesystem::path(crypto::HexUpper(digest)).wstring(),
                                  L"--out", out.wstring()});
    // ASSERT stops the test here when the tool fails, so the output file is read only after an
    // exit code of 0.
    ASSERT_EQ(tool.Wait(), 0u);
    EXPECT_TRUE(publicKey.VerifyHash(digest, ReadFile(out), crypto::HashAlgorithm::Sha384,
                                     crypto::SignaturePadding::Pkcs1()));
}

// The digest is 64 hex characters, which decode to 32 bytes, so the only thing wrong in this
// request is the key name the agent does not serve; the test expects exit code 5 for that.
TEST(WindowsKeyTool, AnUnknownKeyEndsWithTheProviderCallCode) {
    KeyAgent agent(crypto::RsaPrivateKey::Generate(2048), kKeyName);
    ChildProcess tool(KeyTool(), {L"sign", L"--provider-dll", (ProgramFolder() / "zentrika-ksp.dll").wstring(),
                                  L"--key-name", L"no-such-key", L"--digest", std::wstring(64, L'A'),
                                  L"--out", (PrivateFolder() / "none.bin").wstring()});
    EXPECT_EQ(tool.Wait(), 5u);
}

TEST(WindowsKeyTool, RegistersAndUnregistersTheProvider) {
    SKIP_UNLESS_PREPARED_WINDOWS("BCryptRegisterProvider is a stub", "ZENTRIKA_TEST_REGISTRATION",
                                 "where the test runs as an administrator");
    // ASSERT means `unregister` is tried only after `register` succeeded.
    ChildProcess registering(KeyTool(), {L"register"});
    ASSERT_EQ(registering.Wait(), 0u);
    ChildProcess unregistering(KeyTool(), {L"unregister"});
    EXPECT_EQ(unregistering.Wait(), 0u);
}

// Without --provider-dll the tool goes through the system's ncrypt router, so the provider must be
// installed and registered. No --hash is passed, yet the digest and the verification use SHA-256,
// so the test relies on the tool defaulting to SHA-256.
TEST(WindowsKeyTool, SignsThroughTheSystemsRouter) {
    SKIP_UNLESS_PREPARED_WINDOWS(
        "its ncrypt.dll never routes NCryptOpenStorageProvider to a third-party provider",
        "ZENTRIKA_TEST_ROUTER", "where zentrika-ksp.dll is installed and registered");
    const crypto::RsaPrivateKey key = crypto::RsaPrivateKey::Generate(2048);
    const crypto::RsaPublicKey publicKey = key.PublicKey();
    KeyAgent agent(crypto::RsaPrivateKey::FromPkcs8Der(key.ToPkcs8Der()), kKeyName);
    const Bytes digest = crypto::Digest(crypto::HashAlgorithm::Sha256, Bytes{'r'});
    const std::filesystem::path out = PrivateFolder() / "router-signature.bin";
    ChildProcess tool(KeyTool(), {L"sign", L"--key-name", L"cert-keytool", L"--digest",
                                  std::filesystem::path(crypto::HexUpper(digest)).wstring(),
                                  L"--out", out.wstring()});
    ASSERT_EQ(tool.Wait(), 0u);
    EXPECT_TRUE(publicKey.VerifyHash(digest, ReadFile(out), crypto::HashAlgorithm::Sha256,
                                     crypto::SignaturePadding::Pkcs1()));
}

}  // namespace
}  // namespace zentrika::test::windows
