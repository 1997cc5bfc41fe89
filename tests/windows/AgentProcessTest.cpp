// The provider signs against an agent that is another Windows program serving the real named
// pipe. The hash's data, the signature and the public key are left in the working folder, where
// the next test verifies the signature with OpenSSL on Linux.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/Crypto.h"
#include "platform/LocalPipe.h"
#include "tests/ksp/KspStatus.h"
#include "tests/windows/WindowsTestSupport.h"

namespace zentrika::test::windows {
namespace {

// ASCII: the agent reads it from its command line in the system's code page.
constexpr char16_t kKeyName[] = u"cert-agent-process";
constexpr wchar_t kKeyNameWide[] = L"cert-agent-process";

void WriteFile(const std::filesystem::path& path, std::string_view content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(content.data(), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(file.good()) << path.string();
}

TEST(AgentProcess, TheProviderSignsAgainstAnAgentInAnotherProcess) {
    // Nothing of an earlier run is left for the verification to find.
    const std::filesystem::path out = "agent-process-output";
    std::filesystem::remove_all(out);
    const crypto::RsaPrivateKey key = crypto::RsaPrivateKey::Generate(2048);
    const std::filesystem::path keyFile = PrivateFolder() / "agent-key.pem";
    {
        const SecureBytes pem = key.ToPkcs1Pem();
        WriteFile(keyFile, std::string_view(reinterpret_cast<const char*>(pem.data()), pem.size()));
    }
    ChildProcess agent(ProgramFolder() / "zentrika-test-agent.exe", {keyFile.wstring(), kKeyNameWide});
    // Waits on the condition itself: the agent's pipe listens, or the agent ended.
    while (!PipeListening(platform::kPipeName, 200)) ASSERT_TRUE(agent.Running());

    ProviderLibrary library;
    const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& table = library.Table();
    NCRYPT_PROV_HANDLE provider = 0;
    NCRYPT_KEY_HANDLE handle = 0;
    ASSERT_STATUS(table.OpenProvider(&provider, u"Zentrika Key Storage Provider", 0), ERROR_SUCCESS);
    ASSERT_STATUS(table.OpenKey(provider, &handle, kKeyName, 0, 0), ERROR_SUCCESS);

    const std::string data = "Firmado por zentrika-ksp.dll bajo Wine";
    const Bytes hash = crypto::Digest(crypto::HashAlgorithm::Sha256,
                                      ByteView(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
    BCRYPT_PKCS1_PADDING_INFO pkcs1{BCRYPT_SHA256_ALGORITHM};
    std::vector<std::uint8_t> signature(256);
    DWORD size = 0;
    ASSERT_STATUS(table.SignHash(provider, handle, &pkcs1, const_cast<PBYTE>(hash.data()),
                                 static_cast<DWORD>(hash.size()), signature.data(),
                                 static_cast<DWORD>(signature.size()), &size, NCRYPT_PAD_PKCS1_FLAG),
                  ERROR_SUCCESS);
    signature.resize(size);
    table.FreeKey(provider, handle);
    table.FreeProvider(provider);

    std::filesystem::create_directories(out);
    WriteFile(out / "data.txt", data);
    WriteFile(out / "signature.bin",
              std::string_view(reinterpret_cast<const char*>(signature.data()), signature.size()));
    WriteFile(out / "public.pem", key.PublicKey().ToPem());
}

}  // namespace
}  // namespace zentrika::test::windows
