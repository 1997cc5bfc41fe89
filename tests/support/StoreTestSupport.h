/*
 * Support for certificate store tests. It provides fixed expected thumbprints and turns PEM text
 * into a CertificateContext. Its fixture points LOCALAPPDATA at a fresh folder before each test
 * and reads the current user's "My" store.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "platform/certstore/CertificateContext.h"
#include "platform/certstore/CertificateStore.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestEnvironment.h"

namespace zentrika::test {

// Expected thumbprints are uppercase hex with no separators, 40 characters each.
inline constexpr char kThumbprintUno[] = "6F56DD486E535786B096384263721FE35CFD755C";
inline constexpr char kThumbprintDos[] = "14ECAA22ADEE491DE962E426C4350A1F150A90DA";
inline constexpr char kThumbprintTres[] = "6B7BBD212F3A83BF029DE088536C402339A9B110";
inline constexpr char kThumbprintEc[] = "983AE0094626665F108D0DC28A7BA85C2F8E84E4";

inline platform::CertificateContext LoadCertificate(const char* pem) {
    return platform::CertificateContext(crypto::X509Certificate::FromPem(pem));
}

// Each test gets a user data folder of its own, so the current user's store starts empty even
// when every test of a program runs in one process.
class UserStoreTest : public ::testing::Test {
protected:
    // LOCALAPPDATA is overwritten before each test body runs and is not restored afterwards; the
    // next SetUp replaces it again.
    void SetUp() override {
        userFolder_ = MakeTempFolder("user");
        ::setenv("LOCALAPPDATA", userFolder_.c_str(), 1);
    }

    const std::filesystem::path& UserFolder() const { return userFolder_; }
    static std::filesystem::path StoreFolder() {
        return platform::CertificateStore::CurrentUserStoreFolder("My");
    }
    // Each call opens the store anew, so it reflects the variable set in SetUp.
    static platform::CertificateStore Store() {
        return platform::CertificateStore::OpenCurrentUser("My");
    }
    // Thumbprints are listed in the store's enumeration order; an empty store gives an empty
    // vector.
    static std::vector<std::string> StoredThumbprints() {
        std::vector<std::string> thumbprints;
        for (const auto& certificate : Store().Enumerate()) {
            thumbprints.push_back(certificate.Thumbprint());
        }
        return thumbprints;
    }

private:
    std::filesystem::path userFolder_;
};

}  // namespace zentrika::test
