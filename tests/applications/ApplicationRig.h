#pragma once

// What the tests of the applications users sign with share: the module the programs load
// (the build tree's, or an installed one named by $ZENTRIKA_TEST_PKCS11_MODULE), the loaded
// certificates as files, a TLS server that records the client certificate it verified, and
// waiting on a program's output.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Crypto.h"
#include "platform/certstore/CertificateFields.h"
#include "platform/certstore/CertificateStore.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/pkcs11/DemoRig.h"

namespace zentrika::test::applications {

namespace fs = std::filesystem;
using e2e::ChildProcess;
using e2e::RunResult;
using e2e::RunToExit;

inline constexpr std::chrono::seconds kProgramTimeout{180};

// The module the system's programs load: $ZENTRIKA_TEST_PKCS11_MODULE when set (an installed
// package's), else the build tree's unsanitized copy.
inline std::string ProgramsModule() {
    const char* installed = std::getenv("ZENTRIKA_TEST_PKCS11_MODULE");
    return installed != nullptr && *installed != '\0' ? installed : ZENTRIKA_PKCS11_PROGRAMS_PATH;
}

inline std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a program to its end; its output when it succeeded, a test failure otherwise.
inline std::string RunProgram(const std::vector<std::string>& argv,
                       const e2e::Environment& environment = {}) {
    const RunResult run = RunToExit(argv, environment, kProgramTimeout);
    std::string line;
    for (const auto& a : argv) line += a + " ";
    EXPECT_EQ(run.exitCode, 0) << line << "\n" << run.out << run.err;
    return run.out + run.err;
}

struct Certificate {
    std::string thumbprint;
    std::string kind;  // Company or CompanyUser
    fs::path certificatePem;
    fs::path publicKeyPem;
    std::string commonName;
};

// The certificates the agent loaded, each as PEM files in `folder`.
inline std::vector<Certificate> LoadedCertificates(const pkcs11::DemoAgent& agent,
                                                   const fs::path& folder) {
    std::vector<Certificate> certificates;
    for (const auto& loaded : agent.Loaded()) {
        const auto context = platform::CertificateStore::OpenCurrentUser("My").FindBySha1(
            crypto::FromHex(loaded.thumbprint));
        if (!context) continue;
        Certificate certificate{loaded.thumbprint, loaded.kind,
                                folder / (loaded.thumbprint + ".pem"),
                                folder / (loaded.thumbprint + ".pub.pem"),
                                platform::SubjectCommonName(context->Certificate()).value_or("")};
        WriteTestFile(certificate.certificatePem, context->Certificate().ToPem());
        WriteTestFile(certificate.publicKeyPem, context->Certificate().PublicKey().ToPem());
        certificates.push_back(certificate);
    }
    return certificates;
}

// openssl s_server on a loopback port, TLS 1.3 only, asking for a client certificate that must
// chain to the simulator's CA (-Verify 1 -verify_return_error). Its own certificate is issued
// by a test CA of its own for localhost and 127.0.0.1. What it records on its standard error
// (-state) tells which client certificate it verified and that the client then proved its key
// (the client's CertificateVerify and Finished were read).
class TlsServer {
public:
    TlsServer(const fs::path& folder, const std::string& clientCaPem) : folder_(folder) {
        const fs::path clientCa = folder / "client-ca.pem", ext = folder / "server.ext",
                       request = folder / "server.csr";
        WriteTestFile(clientCa, clientCaPem);
        RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
             folder / "ca.key", "-out", CaPem(), "-subj", "/CN=Zentrika Test TLS CA", "-days", "2"});
        RunProgram({"/usr/bin/openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
             folder / "server.key", "-out", request, "-subj", "/CN=localhost"});
        WriteTestFile(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                       "extendedKeyUsage=serverAuth\n");
        RunProgram({"/usr/bin/openssl", "x509", "-req", "-in", request, "-CA", CaPem(), "-CAkey",
             folder / "ca.key", "-CAcreateserial", "-out", folder / "server.pem", "-days", "2",
             "-extfile", ext});
        process_ = ChildProcess::Start({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:0",
                                        "-cert", folder / "server.pem", "-key",
                                        folder / "server.key", "-Verify", "1",
                                        "-verify_return_error", "-CAfile", clientCa, "-tls1_3",
                                        "-state", "-www"});
        const auto accept = process_->WaitForLine("ACCEPT ", kProgramTimeout);
        if (!accept) throw std::runtime_error("openssl s_server did not start: " + process_->Stderr());
        port_ = accept->substr(accept->rfind(':') + 1);
    }

    const std::string& Port() const { return port_; }
    fs::path CaPem() const { return folder_ / "ca.pem"; }

    // The subject ("C = ES, O = ..., CN = ...") of the first client certificate the server
    // verified on a connection whose handshake the client then finished; none when no such
    // connection came within `timeout`.
    std::optional<std::string> WaitForAuthenticatedClient(std::chrono::milliseconds timeout) {
        std::optional<std::string> subject;
        WaitUntil([&] {
            subject = AuthenticatedClient(process_->Stderr());
            return subject.has_value() || !process_->Running();
        }, timeout);
        return subject;
    }

    std::string Record() const { return process_->Stderr(); }

    // The subject of a verified client certificate followed by the client's proof of its key.
    static std::optional<std::string> AuthenticatedClient(const std::string& record) {
        std::optional<std::string> verified;
        bool certificateVerifyRead = false;
        std::istringstream lines(record);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("depth=0 ", 0) == 0) {
                verified = line.substr(8);
                certificateVerifyRead = false;
            } else if (line.rfind("verify error", 0) == 0) {
                verified.reset();
            } else if (verified && line == "SSL_accept:SSLv3/TLS read certificate verify") {
                certificateVerifyRead = true;
            } else if (verified && certificateVerifyRead &&
                       line == "SSL_accept:SSLv3/TLS read finished") {
                return verified;
            }
        }
        return std::nullopt;
    }

private:
    fs::path folder_;
    std::unique_ptr<ChildProcess> process_;
    std::string port_;
};

// Skips the test unless the machine has `cores` processors or more.
#define ZENTRIKA_SKIP_BELOW_CORES(cores)                                                      \
    do {                                                                                     \
        const long online = ::sysconf(_SC_NPROCESSORS_ONLN);                                 \
        if (online < (cores))                                                                \
            GTEST_SKIP() << "skipped: " << online << " processors, the test needs " << (cores); \
    } while (false)

}  // namespace zentrika::test::applications
