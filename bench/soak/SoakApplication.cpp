/*
 * Runs one application process of the soak: it reads the certificates the run wrote, picks a
 * client, and loops through a fixed rotation of certificates and operation kinds. For each
 * operation it makes fresh random input, times the client call between a begin and an end log
 * line, and checks the result with the certificate's public key. Between operations it polls
 * standard input without blocking for pause, resume and stop; a failed or wrong operation makes
 * the client drop its key.
 */
#include "bench/soak/SoakApplication.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/soak/SoakClients.h"
#include "bench/soak/SoakRecords.h"
#include "platform/Error.h"

namespace zentrika::soak {
namespace {

// decrypt picks decryption over signing; hash is the digest for signing and, when padded, the OAEP
// hash, which is SHA-1 for both decrypt kinds.
struct Kind {
    const char* name;
    bool decrypt;
    bool padded;  // PSS or OAEP
    crypto::HashAlgorithm hash;
};

// Every operation the agent serves, in turn.
constexpr Kind kKinds[] = {
    {"sign-pkcs1-sha256", false, false, crypto::HashAlgorithm::Sha256},
    {"sign-pss-sha256", false, true, crypto::HashAlgorithm::Sha256},
    {"decrypt-pkcs1", true, false, crypto::HashAlgorithm::Sha1},
    {"sign-pkcs1-sha384", false, false, crypto::HashAlgorithm::Sha384},
    {"decrypt-oaep-sha1", true, true, crypto::HashAlgorithm::Sha1},
    {"sign-pss-sha512", false, true, crypto::HashAlgorithm::Sha512},
    {"sign-pkcs1-sha512", false, false, crypto::HashAlgorithm::Sha512},
    {"sign-pss-sha384", false, true, crypto::HashAlgorithm::Sha384},
};

// list.txt holds whitespace-separated pairs of key name and thumbprint, and reading stops at the
// first incomplete pair; an empty result throws rather than running with nothing to rotate over.
std::vector<SoakCertificate> ReadCertificates(const std::filesystem::path& folder) {
    std::vector<SoakCertificate> out;
    std::ifstream list(folder / "list.txt");
    std::string keyName, thumbprint;
    while (list >> keyName >> thumbprint) {
        std::ifstream pem(folder / (keyName + ".pem"));
        std::stringstream text;
        text << pem.rdbuf();
        out.push_back(
            {keyName, thumbprint, crypto::X509Certificate::FromPem(text.str()).PublicKey()});
    }
    if (out.empty()) throw std::runtime_error("no certificates in " + folder.string());
    return out;
}

// Standard input, read without waiting: the driver's commands.
class Commands {
public:
    // Non-blocking standard input lets a read after poll return at once with whatever is there.
    Commands() { ::fcntl(STDIN_FILENO, F_SETFL, ::fcntl(STDIN_FILENO, F_GETFL) | O_NONBLOCK); }

    // The next complete line, waiting up to `timeoutMs` (-1: without a limit) for it.
    std::optional<std::string> Next(int timeoutMs) {
        for (;;) {
            // Buffered text is searched first, so several commands read in one chunk are handed
            // out one per call.
            const auto newline = pending_.find('\n');
            if (newline != std::string::npos) {
                std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return line;
            }
            // Once input has ended, the first call reports "stop" and later ones nothing, so a
            // closed pipe stops the loop even while it waits to resume.
            if (closed_)
                return closed_once_++ == 0 ? std::optional<std::string>("stop") : std::nullopt;
            pollfd in{STDIN_FILENO, POLLIN, 0};
            const int ready = ::poll(&in, 1, timeoutMs);
            if (ready == 0) return std::nullopt;
            if (ready < 0) {
                // An interrupted poll is retried; any other poll error is treated like the end of
                // input.
                if (errno == EINTR) continue;
                closed_ = true;
                continue;
            }
            char chunk[256];
            const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
            if (n > 0) {
                pending_.append(chunk, static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                closed_ = true;
            }
        }
    }

private:
    std::string pending_;
    bool closed_ = false;
    int closed_once_ = 0;
};

}  // namespace

int RunApplication(const ApplicationOptions& options) {
    const auto certificates = ReadCertificates(options.certificates);
    std::unique_ptr<SoakClient> client =
        options.client == "pkcs11" ? MakePkcs11Client() : MakeProviderClient();
    std::FILE* log = std::fopen(options.log.c_str(), "a");
    if (log == nullptr) throw std::runtime_error("cannot write " + options.log.string());
    Commands commands;
    const std::size_t kindCount = std::size(kKinds);
    // With operations at 0 the loop runs until a stop command; sequence numbers the operations
    // from 0 in the log.
    for (long sequence = 0; options.operations == 0 || sequence < options.operations; ++sequence) {
        // A zero timeout takes a command only if one is already there, so operations are never
        // delayed waiting for input.
        if (auto command = commands.Next(0)) {
            if (*command == "stop") break;
            // PAUSED is written only here, after the previous operation's end line is logged, so a
            // driver seeing it knows nothing is in flight.
            if (command->rfind("pause ", 0) == 0) {
                std::cout << "PAUSED " << command->substr(6) << std::endl;
                std::string next;
                do {
                    next = commands.Next(-1).value_or("stop");
                } while (next != "resume" && next != "stop");
                if (next == "stop") break;
            }
        }
        const long turn = sequence + options.seed;
        const SoakCertificate& certificate =
            certificates[static_cast<std::size_t>(turn) % certificates.size()];
        // Kinds change only after every certificate has had a turn: with 3 certificates and seed
        // 7, sequence 0 gives turn 7, certificate 7 % 3 = 1 and kind (7 / 3) % 8 = 2,
        // decrypt-pkcs1.
        const Kind& kind =
            kKinds[static_cast<std::size_t>(turn / static_cast<long>(certificates.size())) %
                   kindCount];
        const Bytes message = ToBytes(crypto::RandomBytes(48));
        const Bytes hash = crypto::Digest(kind.hash, message);
        Bytes ciphertext;
        const SecureBytes plaintext = crypto::RandomBytes(32);
        // The decryption input is made here with the public key, so the plaintext is known to
        // compare with.
        if (kind.decrypt)
            ciphertext = certificate.publicKey.Encrypt(
                plaintext, kind.padded ? crypto::EncryptionPadding::Oaep(kind.hash)
                                       : crypto::EncryptionPadding::Pkcs1());

        const Nanos start = Now();
        const std::string begin = BeginLine(sequence, start, certificate.keyName, kind.name);
        // The begin line is flushed before the call, so an operation that never returns still
        // leaves its start in the log.
        std::fputs(begin.c_str(), log);
        std::fflush(log);
        Outcome outcome = Outcome::Succeeded;
        std::string error;
        try {
            if (kind.decrypt) {
                const SecureBytes decrypted = client->Decrypt(certificate, ciphertext, kind.padded);
                if (decrypted != plaintext) {
                    outcome = Outcome::Wrong;
                    error = "the decryption differs from the plaintext";
                }
            } else {
                const Bytes signature =
                    client->Sign(certificate, message, hash, kind.hash, kind.padded);
                // The salt length is the hash size, matching the clients' PSS salt.
                const auto padding =
                    kind.padded ? crypto::SignaturePadding::Pss(static_cast<int>(hash.size()))
                                : crypto::SignaturePadding::Pkcs1();
                if (!certificate.publicKey.VerifyHash(hash, signature, kind.hash, padding)) {
                    outcome = Outcome::Wrong;
                    error = "the signature does not verify with the certificate";
                }
            }
        } catch (const ClientError& e) {
            outcome = Outcome::Failed;
            error = e.what();
        } catch (const Error& e) {
            outcome = Outcome::Failed;
            error = e.message();
        } catch (const std::exception& e) {
            outcome = Outcome::Failed;
            error = e.what();
        }
        const Nanos end = Now();
        // A failed or wrong result drops the client's key, so the next use of this certificate
        // opens it again.
        if (outcome != Outcome::Succeeded) client->Forget(certificate);
        const std::string line =
            EndLine(sequence, start, end, outcome, certificate.keyName, kind.name, error);
        std::fputs(line.c_str(), log);
        std::fflush(log);
        // A failed operation is tried again a little later, as a user or a program retrying
        // would, not in a tight loop against an agent that is not there.
        if (outcome == Outcome::Failed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::fclose(log);
    return 0;
}

}  // namespace zentrika::soak
