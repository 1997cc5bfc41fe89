/*
 * Helpers for the API tests. FailureOf runs an operation and captures the zentrika::Error it ends
 * with, and ExpectFailure checks that error's kind and message. TokenJson, MakeToken and
 * kUserKeysJson build token answers and key data, with expiry times counted from now.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "agent/api/ZentrikaApiSessionService.h"
#include "platform/Error.h"

namespace zentrika::agent::test {

// The error an operation ended with.
struct Failure {
    bool failed = false;
    ErrorKind kind = ErrorKind::InvalidState;
    std::string message;
    std::string argumentName;
};

// Returns a default Failure, with failed false, when wait returns normally. A standard exception
// that is not a zentrika::Error records a test failure and comes back as InvalidState with its
// what() text. Any other throw propagates.
inline Failure FailureOf(const std::function<void()>& wait) {
    try {
        wait();
    } catch (const Error& e) {
        return {true, e.kind(), e.message(), e.argumentName()};
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not a zentrika::Error: " << e.what();
        return {true, ErrorKind::InvalidState, e.what(), {}};
    }
    return {};
}

inline void ExpectFailure(const Failure& failure, ErrorKind kind, const std::string& message) {
    EXPECT_TRUE(failure.failed);
    // Kinds are compared through ErrorKindName, so a mismatch prints names, and the captured
    // message is streamed with it.
    EXPECT_EQ(ErrorKindName(failure.kind), ErrorKindName(kind)) << failure.message;
    EXPECT_EQ(failure.message, message);
}

inline std::string IsoIn(std::chrono::seconds fromNow) {
    return (DateTimeOffset::UtcNow() + fromNow).ToIso8601();
}

// The body of a successful token answer.
inline std::string TokenJson(const std::string& accessToken, const std::string& refreshToken,
                             std::chrono::seconds lifetime = std::chrono::hours(1)) {
    std::string json = R"({"AccessToken":")" + accessToken + R"(","TokenType":"Bearer",)";
    // An empty refresh token leaves the RefreshToken field out of the JSON altogether.
    if (!refreshToken.empty()) json += R"("RefreshToken":")" + refreshToken + R"(",)";
    json += R"("ExpiresAtUtc":")" + IsoIn(lifetime) +
            R"(","UserId":"u1","UserName":"ana","Email":"ana@example.com"})";
    return json;
}

inline std::shared_ptr<const TokenResponse> MakeToken(const std::string& accessToken,
                                                      std::chrono::seconds fromNow) {
    // Only the fields set here are filled. A negative fromNow gives a token that has already
    // expired.
    auto token = std::make_shared<TokenResponse>();
    token->AccessToken = accessToken;
    token->TokenType = "Bearer";
    token->ExpiresAtUtc = DateTimeOffset::UtcNow() + fromNow;
    return token;
}

inline constexpr const char* kUserKeysJson =
    R"({"PublicKey":"pk","EncryptedPrivateKey":"AQID","Salt":"BAU=","Iv":"Bg=="})";

}  // namespace zentrika::agent::test
