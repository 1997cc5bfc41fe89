// zentrika-keytool on Windows, so far: registering and unregistering the provider with the
// system, and signing a digest with a key of the provider, through the system's key storage
// router or, with --provider-dll, through the library loaded directly (what tests under Wine use:
// Wine's router never loads a third-party provider). The certificate store is not read yet: the
// key is named with --key-name.

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "tools/keytool/KeyToolError.h"
#include "tools/keytool/ProviderLibrary.h"
#include "tools/keytool/WindowsSystem.h"

namespace zentrika::keytool {
namespace {

// The one name used by register, unregister and sign, and passed to ProviderLibrary::Load, so all
// commands must agree on it.
constexpr char kProviderName[] = "Zentrika Key Storage Provider";
// Image used by register when --image is absent; only a file name, which the usage text says is
// looked for in the system folder.
constexpr char kDefaultImage[] = "zentrika-ksp.dll";

constexpr char kUsage[] = R"(usage: zentrika-keytool <command> [options]

  register   [--image <file name>]   register the provider with the system (administrator;
                                     default image zentrika-ksp.dll, in the system folder)
  unregister                         remove the provider's registration (administrator)
  sign       --key-name <name> --digest <hex> [--hash sha256|sha384|sha512] --out <file>
             [--provider-dll <path>] PKCS#1 v1.5 signature of the digest, through the system's
                                     key storage router, or the library at <path> loaded directly
  --help

Exit codes: 0 success, 1 output not written, 2 bad command line, 4 provider not registered or
not loadable, 5 a provider call failed.
)";

// Every command-line error goes through here, so all of them exit with ExitCode::Usage and carry
// the hint to --help.
[[noreturn]] void UsageError(const std::string& message) {
    throw KeyToolError(ExitCode::Usage, message + " (see --help)");
}

// "--name value" pairs; each option at most once, only the allowed ones.
std::map<std::string, std::string> ParseOptions(const std::vector<std::string>& args,
                                                const std::vector<std::string>& allowed) {
    std::map<std::string, std::string> options;
    // args[0] is the command, so options are read in pairs from index 1: for sign --out a.bin
    // --hash sha384, i takes 1 and 3. A trailing name without a value, as in register --image (i
    // is 1, i + 1 is 2, not below 2), fails the value check instead of reading past the end.
    for (std::size_t i = 1; i < args.size(); i += 2) {
        if (std::find(allowed.begin(), allowed.end(), args[i]) == allowed.end()) {
            UsageError("unknown option " + args[i]);
        }
        if (i + 1 >= args.size()) UsageError(args[i] + " needs a value");
        if (!options.emplace(args[i], args[i + 1]).second) UsageError(args[i] + " given twice");
    }
    return options;
}

// Copies the value out: an absent option is nullopt, while an option given an empty value is still
// present.
std::optional<std::string> Get(const std::map<std::string, std::string>& options, const char* name) {
    const auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    return found->second;
}

// algorithm drives the digest-length check and the directly loaded library; cngName is the name
// handed to the router in the PKCS#1 padding info.
struct HashChoice {
    crypto::HashAlgorithm algorithm;
    const char16_t* cngName;
};

HashChoice ParseHash(const std::optional<std::string>& text) {
    // No --hash means SHA-256; matching is exact, so SHA256 or sha-256 is refused.
    if (!text || *text == "sha256") return {crypto::HashAlgorithm::Sha256, u"SHA256"};
    if (*text == "sha384") return {crypto::HashAlgorithm::Sha384, u"SHA384"};
    if (*text == "sha512") return {crypto::HashAlgorithm::Sha512, u"SHA512"};
    UsageError("--hash must be sha256, sha384 or sha512");
}

int Register(const std::vector<std::string>& args, std::ostream& out) {
    const auto options = ParseOptions(args, {"--image"});
    const std::string image = Get(options, "--image").value_or(kDefaultImage);
    // Windows failures arrive as std::runtime_error and leave with ExitCode::ProviderUnavailable,
    // keeping the message that names the call and its status.
    try {
        windows::RegisterKeyStorageProvider(Utf8ToUtf16(kProviderName), Utf8ToUtf16(image));
    } catch (const std::runtime_error& e) {
        throw KeyToolError(ExitCode::ProviderUnavailable, e.what());
    }
    out << "registered " << kProviderName << " (" << image << ")\n";
    return 0;
}

int Unregister(const std::vector<std::string>& args, std::ostream& out) {
    // Called only for its checks: with nothing allowed, any argument after unregister is a usage
    // error.
    ParseOptions(args, {});
    try {
        windows::UnregisterKeyStorageProvider(Utf8ToUtf16(kProviderName));
    } catch (const std::runtime_error& e) {
        throw KeyToolError(ExitCode::ProviderUnavailable, e.what());
    }
    out << "unregistered " << kProviderName << '\n';
    return 0;
}

int Sign(const std::vector<std::string>& args, std::ostream& out) {
    const auto options =
        ParseOptions(args, {"--key-name", "--digest", "--hash", "--out", "--provider-dll"});
    const auto keyName = Get(options, "--key-name");
    const auto digestHex = Get(options, "--digest");
    const auto outPath = Get(options, "--out");
    // The required options are checked before --hash and --digest are parsed, so a missing one is
    // reported first.
    if (!keyName || !digestHex || !outPath) UsageError("sign needs --key-name, --digest and --out");
    const HashChoice hash = ParseHash(Get(options, "--hash"));
    Bytes digest;
    try {
        digest = crypto::FromHex(*digestHex);
    } catch (const Error&) {
        UsageError("--digest must be hexadecimal");
    }
    // 64 hex digits give 32 bytes, which pass only if DigestLength returns 32 for the chosen
    // algorithm; a mismatch is refused before any provider is touched.
    if (digest.size() != crypto::DigestLength(hash.algorithm)) {
        UsageError("--digest must have " + std::to_string(crypto::DigestLength(hash.algorithm)) +
                   " bytes for the chosen --hash");
    }

    Bytes signature;
    // The library is loaded and called in-process, bypassing the system's registration; its
    // exceptions are not rewrapped here, so Run picks their exit code.
    if (const auto dll = Get(options, "--provider-dll")) {
        const auto library = ProviderLibrary::Load(*dll, kProviderName);
        const auto session = library->OpenProvider();
        signature = session->OpenKey(*keyName).SignHash(digest, hash.algorithm);
    } else {
        try {
            signature = windows::SignThroughRouter(Utf8ToUtf16(kProviderName),
                                                   Utf8ToUtf16(*keyName), digest, hash.cngName);
        } catch (const std::runtime_error& e) {
            // A failure opening the provider, opening the key or signing through the router exits
            // with ExitCode::ProviderCallFailed.
            throw KeyToolError(ExitCode::ProviderCallFailed, e.what());
        }
    }
    // The file is opened only after signing succeeded, so a failed signature leaves an existing
    // file untouched; trunc drops an older, longer signature.
    std::ofstream file(*outPath, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(signature.data()),
               static_cast<std::streamsize>(signature.size()));
    file.close();
    // The stream is checked after close, so a failure to open, write or flush all end in
    // ExitCode::Failure, and the success line is not printed.
    if (!file) throw KeyToolError(ExitCode::Failure, "cannot write " + *outPath);
    out << "signed with " << *keyName << ": " << signature.size() << " bytes written to "
        << *outPath << '\n';
    return 0;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    // KeyToolError is caught first so its own exit code survives; any other std::exception exits
    // with ExitCode::Failure. Both write the message to err.
    try {
        if (args.empty()) UsageError("no command");
        const std::string& command = args[0];
        // --help counts only as the command: in sign --help it is an unknown option.
        if (command == "--help") {
            out << kUsage;
            return 0;
        }
        if (command == "register") return Register(args, out);
        if (command == "unregister") return Unregister(args, out);
        if (command == "sign") return Sign(args, out);
        UsageError("unknown command " + command);
    } catch (const KeyToolError& e) {
        err << "zentrika-keytool: " << e.what() << '\n';
        return static_cast<int>(e.code());
    } catch (const std::exception& e) {
        err << "zentrika-keytool: " << e.what() << '\n';
        return static_cast<int>(ExitCode::Failure);
    }
}

}  // namespace
}  // namespace zentrika::keytool

int main(int argc, char** argv) {
    // argv[0] is dropped, so args[0] is the command; with no arguments, args is empty and Run
    // reports no command.
    const std::vector<std::string> args(argv + 1, argv + argc);
    return zentrika::keytool::Run(args, std::cout, std::cerr);
}
