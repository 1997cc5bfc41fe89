// Where the demo agent's passwords come from: the environment (taken out of it) or one line of
// standard input.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "tools/demo-agent/SecretInput.h"

namespace zentrika::demoagent {
namespace {

std::optional<std::string> ReadLineFrom(const std::string& input) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    EXPECT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fds[1]);
    auto line = ReadSecretLine(fds[0]);
    ::close(fds[0]);
    return line;
}

TEST(SecretInputTest, ReadsOneLineFromStandardInput) {
    const std::string longLine(5000, 'x');
    const struct {
        std::string input;
        std::optional<std::string> line;
    } cases[] = {
        {"Contraseña-1\nsiguiente\n", "Contraseña-1"},
        {"con retorno\r\n", "con retorno"},
        {"sin salto", "sin salto"},
        {"\n", ""},
        {"", std::nullopt},
        {longLine + "\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 20));
        EXPECT_EQ(ReadLineFrom(c.input), c.line);
    }
}

TEST(SecretInputTest, TakesTheSecretOutOfTheEnvironment) {
    ::setenv("ZENTRIKA_TEST_SECRET", "Secreto-De-Prueba", 1);
    const char* stored = ::getenv("ZENTRIKA_TEST_SECRET");
    EXPECT_EQ(TakeSecretFromEnvironment("ZENTRIKA_TEST_SECRET"), "Secreto-De-Prueba");
    EXPECT_EQ(::getenv("ZENTRIKA_TEST_SECRET"), nullptr);
    // glibc keeps the storage of a removed variable: its bytes must be gone.
    EXPECT_EQ(stored[0], '\0');

    ::setenv("ZENTRIKA_TEST_SECRET", "", 1);
    EXPECT_EQ(TakeSecretFromEnvironment("ZENTRIKA_TEST_SECRET"), std::nullopt);
    EXPECT_EQ(::getenv("ZENTRIKA_TEST_SECRET"), nullptr);
    EXPECT_EQ(TakeSecretFromEnvironment("ZENTRIKA_TEST_SECRET"), std::nullopt);
}

}  // namespace
}  // namespace zentrika::demoagent
