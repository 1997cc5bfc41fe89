// Reading and writing JSON that carries tokens and passwords leaves no copy of them in freed
// memory. This program replaces the global operator new and delete: while a scan is armed, every
// block handed back is searched for the secrets before it is freed.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <string_view>

#include "agent/api/ZentrikaApiSessionJsonContext.h"
#include "agent/storage/SecureCredentialStoreJsonContext.h"
#include "platform/Error.h"

namespace {

// The scan is only armed inside one test at a time; the markers are plain arrays (no heap).
std::atomic<bool> gArmed{false};
std::atomic<int> gBlocksWithSecret{0};
std::atomic<long> gBlocksScanned{0};
constexpr std::string_view kMarkers[] = {"Kq7ZxAccessSecret", "Kq7ZxRefreshSecret",
                                         "Kq7ZxPasswordSecret", "Kq7ZxIdTokenSecret"};

void ScanBeforeFree(void* block) noexcept {
    if (block == nullptr || !gArmed.load(std::memory_order_relaxed)) return;
    const std::size_t size = malloc_usable_size(block);
    const std::string_view bytes(static_cast<const char*>(block), size);
    ++gBlocksScanned;
    for (std::string_view marker : kMarkers) {
        // A part of a secret is as bad as all of it: look for its first ten bytes.
        if (bytes.find(marker.substr(0, 10)) != std::string_view::npos) {
            ++gBlocksWithSecret;
            return;
        }
    }
}

void* Allocate(std::size_t size) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* block) noexcept {
    ScanBeforeFree(block);
    std::free(block);
}
void operator delete[](void* block) noexcept {
    ScanBeforeFree(block);
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    ScanBeforeFree(block);
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    ScanBeforeFree(block);
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    ScanBeforeFree(block);
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    ScanBeforeFree(block);
    std::free(block);
}

namespace zentrika::agent {
namespace {

using Context = ZentrikaApiSessionJsonContext;

// Runs `work` with the scan armed and answers how many freed blocks held a secret. The JSON
// input lives in a buffer the test wipes itself, outside the scan.
int BlocksWithSecretFreedBy(const std::function<void()>& work) {
    gBlocksWithSecret = 0;
    gBlocksScanned = 0;
    gArmed = true;
    try {
        work();
    } catch (...) {
        gArmed = false;
        throw;
    }
    gArmed = false;
    EXPECT_GT(gBlocksScanned.load(), 0) << "the scan saw no block at all";
    return gBlocksWithSecret.load();
}

// The text of a JSON answer, wiped by the test when it is done with it.
struct Input {
    std::string text;
    explicit Input(std::string json) : text(std::move(json)) {}
    ~Input() { std::memset(text.data(), 0, text.size()); }
};

TEST(SecretMemoryTest, TheScanFindsASecretFreedUnwiped) {
    // The scan itself works: a plain string with a secret, freed as it is, is found.
    EXPECT_GE(BlocksWithSecretFreedBy([] {
                  std::string copy(kMarkers[0]);
                  copy += " and enough text to leave the inline buffer";
              }),
              1);
}

TEST(SecretMemoryTest, ReadingATokenAnswerLeavesNoTokenInFreedMemory) {
    const Input answer(std::string(R"({"accessToken":")") + std::string(kMarkers[0]) +
                       R"(-0123456789abcdefghijklmnopqrstuvwxyz","RefreshToken":")" +
                       std::string(kMarkers[1]) +
                       R"(-0123456789abcdefghijklmnopqrstuvwxyz","TokenType":"Bearer",)"
                       R"("ExpiresAtUtc":"2030-01-02T03:04:05Z","UserId":"u1",)"
                       R"("Unknown":{"nested":["a",{"b":null}]},"UserName":"ana"})");
    EXPECT_EQ(BlocksWithSecretFreedBy([&] {
                  auto token = Context::Parse<AuthTokenResponse>(answer.text);
                  ASSERT_TRUE(token.has_value());
                  EXPECT_TRUE(token->AccessToken.view().starts_with(kMarkers[0]));
                  // Records move and are copied into the session's own record.
                  AuthTokenResponse moved = std::move(*token);
                  TokenResponse session;
                  session.AccessToken = moved.AccessToken;
              }),
              0);
}

TEST(SecretMemoryTest, AnswersThatFailToParseLeaveNoTokenInFreedMemory) {
    const std::string token = std::string(kMarkers[0]) + "-0123456789abcdefghijklmnopqrstuvwxyz";
    const Input answers[] = {
        Input(R"({"AccessToken":")" + token + R"(","ExpiresAtUtc":5})"),
        Input(R"({"AccessToken":")" + token + R"(","UserId":)"),
        Input(R"({"AccessToken":")" + token + R"(","x":)" + std::string(100, '[')),
    };
    for (const Input& answer : answers) {
        EXPECT_EQ(BlocksWithSecretFreedBy([&] {
                      try {
                          (void)Context::Parse<AuthTokenResponse>(answer.text);
                          ADD_FAILURE() << "accepted";
                      } catch (const Error& e) {
                          EXPECT_EQ(e.message().find(kMarkers[0].substr(0, 10)), std::string::npos);
                      }
                  }),
                  0);
    }
}

TEST(SecretMemoryTest, IdentityProviderTokenAnswersLeaveNoTokenInFreedMemory) {
    const Input answer(std::string(R"({"access_token":"a","id_token":")") +
                       std::string(kMarkers[3]) + R"(.payload-0123456789.signature-abcdef"})");
    EXPECT_EQ(BlocksWithSecretFreedBy([&] {
                  auto document = Context::Parse<OidcTokenDocument>(answer.text);
                  ASSERT_TRUE(document.has_value());
                  SecretString idToken = std::move(document->IdToken);
                  EXPECT_TRUE(idToken.view().starts_with(kMarkers[3]));
              }),
              0);
}

TEST(SecretMemoryTest, WritingRequestsLeavesNoCredentialInFreedMemory) {
    const Input password(std::string(kMarkers[2]) + "-with \"quotes\" and ñ to escape");
    const Input refreshToken(std::string(kMarkers[1]) + std::string(300, 'r'));
    const Input idToken(std::string(kMarkers[3]) + std::string(300, 'i'));
    EXPECT_EQ(BlocksWithSecretFreedBy([&] {
                  PasswordTokenRequest login;
                  login.UserNameOrEmail = "ana@example.com";
                  login.Password = std::string_view(password.text);
                  const SecretString body = Context::Write(login);
                  EXPECT_NE(body.view().find(kMarkers[2]), std::string_view::npos);

                  RefreshTokenRequest refresh;
                  refresh.RefreshToken = std::string_view(refreshToken.text);
                  (void)Context::Write(refresh);

                  ExternalTokenExchangeRequest exchange;
                  exchange.CompanyId = "co";
                  exchange.IdToken = std::string_view(idToken.text);
                  (void)Context::Write(exchange);
              }),
              0);
}

TEST(SecretMemoryTest, TheCredentialFileTextLeavesNoSecretInFreedMemory) {
    const Input file(std::string(R"({"RefreshToken":")") + std::string(kMarkers[1]) +
                     std::string(200, 'r') + R"(","MasterPassword":")" + std::string(kMarkers[2]) +
                     R"(-contraseña"})");
    EXPECT_EQ(BlocksWithSecretFreedBy([&] {
                  std::optional<SavedSession> session =
                      SecureCredentialStoreJsonContext::Parse(file.text);
                  ASSERT_TRUE(session.has_value());
                  SavedSession kept = std::move(*session);
                  kept.RefreshToken = "replaced";
                  const SecretString written = SecureCredentialStoreJsonContext::Write(kept);
                  EXPECT_NE(written.view().find(kMarkers[2]), std::string_view::npos);
              }),
              0);
}

}  // namespace
}  // namespace zentrika::agent
