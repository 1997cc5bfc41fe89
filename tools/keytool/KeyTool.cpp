/*
 * Implements the key tool's commands: RunKeyTool dispatches on the first argument, and each
 * command parses its own options and resolves a certificate selection. For sign, decrypt and
 * export-public, the key is then opened through the provider library that the registration names.
 * Failures travel as exceptions: KeyToolError carries its own exit code, while other Error and
 * std::exception failures map to Failure. RunKeyTool prints the message on err and returns the
 * code. Output files go through WriteOutput, with mode 0600 for decrypted plaintext and 0644
 * otherwise.
 */
#include "tools/keytool/KeyTool.h"

#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include "platform/Crypto.h"
#include "platform/Error.h"
#include "platform/FileUtil.h"
#include "tools/keytool/BoundCertificates.h"
#include "tools/keytool/KeyToolError.h"
#include "tools/keytool/ProviderLibrary.h"
#include "tools/keytool/ProviderRegistry.h"

namespace zentrika::keytool {
namespace {

[[noreturn]] void UsageError(const std::string& message) {
    throw KeyToolError(ExitCode::Usage, message);
}

// "--name value" pairs after the command; each option at most once.
class Options {
public:
    // Index 0 is the command, so options start at 1. Every option takes a value and may appear
    // once: "--out a --out b" fails as given twice, and a trailing name without a value fails too.
    // An empty allowed set, as list uses, rejects any argument.
    Options(const std::vector<std::string>& args, const std::set<std::string>& allowed) {
        for (std::size_t i = 1; i < args.size(); ++i) {
            const std::string& name = args[i];
            if (!allowed.contains(name)) UsageError("unknown option " + name + " for " + args[0]);
            if (i + 1 >= args.size()) UsageError(name + " expects a value");
            if (!values_.emplace(name, args[++i]).second) UsageError(name + " given twice");
        }
    }
    std::optional<std::string> Get(const std::string& name) const {
        auto it = values_.find(name);
        if (it == values_.end()) return std::nullopt;
        return it->second;
    }
    // An option given as an empty string counts as missing.
    std::string Require(const std::string& name) const {
        auto value = Get(name);
        if (!value || value->empty()) UsageError(name + " is required");
        return *value;
    }

private:
    std::map<std::string, std::string> values_;
};

const std::set<std::string> kSelectionOptions = {"--thumbprint", "--key-name"};

// Returns an extended copy of the base set, so kSelectionOptions itself never changes.
std::set<std::string> With(std::set<std::string> options, std::initializer_list<const char*> more) {
    for (const char* o : more) options.insert(o);
    return options;
}

CertificateSelection SelectionFrom(const Options& options) {
    CertificateSelection selection{options.Get("--thumbprint"), options.Get("--key-name")};
    // Comparing the two has_value results rejects both the neither case and the both case with one
    // test.
    if (selection.thumbprint.has_value() == selection.keyName.has_value())
        UsageError("select the certificate with exactly one of --thumbprint and --key-name");
    return selection;
}

crypto::HashAlgorithm ParseHash(const std::optional<std::string>& name) {
    // An absent --hash means SHA-256. Names compare exactly, so "SHA256" is refused.
    if (!name || *name == "sha256") return crypto::HashAlgorithm::Sha256;
    if (*name == "sha384") return crypto::HashAlgorithm::Sha384;
    if (*name == "sha512") return crypto::HashAlgorithm::Sha512;
    // UsageError never returns, so control never reaches the function's end without a value.
    UsageError("--hash must be sha256, sha384 or sha512");
}

crypto::EncryptionPadding ParsePadding(const std::optional<std::string>& name) {
    if (!name || *name == "pkcs1") return crypto::EncryptionPadding::Pkcs1();
    if (*name == "oaep-sha1") return crypto::EncryptionPadding::Oaep(crypto::HashAlgorithm::Sha1);
    UsageError("--padding must be pkcs1 or oaep-sha1");
}

// The certificate, its provider's library (found through the registration) and the opened key.
struct OpenedKey {
    BoundCertificate certificate;
    std::shared_ptr<ProviderLibrary> library;
    std::unique_ptr<ProviderSession> session;
    // Members are destroyed in reverse order of declaration. The key goes first, then the session,
    // then the library, the opposite of the order in which OpenSelectedKey creates them;
    // reordering these fields changes that teardown.
    std::optional<ProviderKey> key;
};

std::unique_ptr<OpenedKey> OpenSelectedKey(const CertificateSelection& selection) {
    auto opened = std::make_unique<OpenedKey>(OpenedKey{SelectCertificate(selection), {}, {}, {}});
    // SelectCertificate runs first, so a missing or unbound certificate is reported before any
    // registration file or library is touched.
    const auto registration =
        FindProviderRegistration(opened->certificate.providerName, DefaultRegistrationSources());
    if (!registration)
        throw KeyToolError(ExitCode::ProviderUnavailable,
                           "provider \"" + opened->certificate.providerName +
                               "\" is not registered (see --help: provider registration)");
    // The session comes from the loaded library, and the key comes from the session by the
    // binding's container name, so these three steps must run in this order.
    opened->library =
        ProviderLibrary::Load(registration->libraryPath, opened->certificate.providerName);
    opened->session = opened->library->OpenProvider();
    opened->key.emplace(opened->session->OpenKey(opened->certificate.keyName));
    return opened;
}

// Buffer defaults to Bytes. A platform Error while reading becomes a Failure exit code, with the
// path in the message.
template <class Buffer = Bytes>
Buffer ReadInput(const std::string& path) {
    try {
        return platform::ReadWholeFile<Buffer>(path);
    } catch (const Error& e) {
        throw KeyToolError(ExitCode::Failure, "cannot read " + path + ": " + e.message());
    }
}

void WriteOutput(const std::string& path, ByteView data, mode_t mode) {
    try {
        platform::WriteFileAtomic(path, data, mode);
    } catch (const Error& e) {
        throw KeyToolError(ExitCode::Failure, "cannot write " + path + ": " + e.message());
    }
}

int List(const std::vector<std::string>& args, std::ostream& out) {
    Options options(args, {});
    for (const auto& c : ListBoundCertificates()) {
        out << c.thumbprint << '\t' << c.keyName << '\t' << c.providerName << '\t' << c.subject
            << '\n';
    }
    return 0;
}

int Sign(const std::vector<std::string>& args, std::ostream& out) {
    Options options(args, With(kSelectionOptions, {"--in", "--digest", "--hash", "--out"}));
    const CertificateSelection selection = SelectionFrom(options);
    const crypto::HashAlgorithm hash = ParseHash(options.Get("--hash"));
    const std::string outPath = options.Require("--out");
    const auto in = options.Get("--in");
    const auto digestHex = options.Get("--digest");
    // There is exactly one source for the digest: the file's hash or a digest given in hex.
    if (in.has_value() == digestHex.has_value())
        UsageError("give exactly one of --in <file> and --digest <hex>");
    Bytes digest;
    if (digestHex) {
        try {
            digest = crypto::FromHex(*digestHex);
        } catch (const Error&) {
            UsageError("--digest must be hexadecimal");
        }
        // A given digest must match the chosen hash's length: 32 bytes (64 hex digits) for sha256,
        // 48 for sha384, 64 for sha512.
        if (digest.size() != crypto::DigestLength(hash))
            UsageError("--digest must have " + std::to_string(crypto::DigestLength(hash)) +
                       " bytes for the chosen --hash");
    } else {
        digest = crypto::Digest(hash, ReadInput(*in));
    }
    // The key is opened only after the command line and input are checked, so bad input fails
    // without loading a provider.
    auto opened = OpenSelectedKey(selection);
    // Only the digest reaches the provider, together with the hash algorithm; the returned
    // signature is written raw.
    const Bytes signature = opened->key->SignHash(digest, hash);
    WriteOutput(outPath, signature, 0644);
    out << "signed with " << opened->certificate.thumbprint << ": " << signature.size()
        << " bytes written to " << outPath << '\n';
    return 0;
}

int Decrypt(const std::vector<std::string>& args, std::ostream& out) {
    Options options(args, With(kSelectionOptions, {"--in", "--padding", "--out"}));
    const CertificateSelection selection = SelectionFrom(options);
    const crypto::EncryptionPadding padding = ParsePadding(options.Get("--padding"));
    const std::string inPath = options.Require("--in");
    const std::string outPath = options.Require("--out");
    // The ciphertext is read before the key is opened, so an unreadable input fails without
    // loading a provider.
    const Bytes ciphertext = ReadInput(inPath);
    auto opened = OpenSelectedKey(selection);
    const SecureBytes plaintext = opened->key->Decrypt(ciphertext, padding);
    // The plaintext is written with mode 0600 and never echoed to out; only its size is reported.
    WriteOutput(outPath, plaintext, 0600);
    out << "decrypted with " << opened->certificate.thumbprint << ": " << plaintext.size()
        << " bytes written to " << outPath << '\n';
    return 0;
}

int ExportPublic(const std::vector<std::string>& args, std::ostream& out) {
    Options options(args, With(kSelectionOptions, {"--out"}));
    const CertificateSelection selection = SelectionFrom(options);
    auto opened = OpenSelectedKey(selection);
    const std::string pem = opened->key->PublicKey().ToPem();
    // With --out the PEM goes to the file. Otherwise it goes to out with no status line, so the
    // output is the PEM alone.
    if (auto outPath = options.Get("--out")) {
        WriteOutput(*outPath, AsBytes(pem), 0644);
    } else {
        out << pem;
    }
    return 0;
}

int ExportCertificate(const std::vector<std::string>& args, std::ostream& out) {
    Options options(args, With(kSelectionOptions, {"--out"}));
    // SelectCertificate is the only lookup here, and no provider library is loaded.
    const BoundCertificate certificate = SelectCertificate(SelectionFrom(options));
    const std::string pem = certificate.context.Certificate().ToPem();
    if (auto outPath = options.Get("--out")) {
        WriteOutput(*outPath, AsBytes(pem), 0644);
    } else {
        out << pem;
    }
    return 0;
}

}  // namespace

std::string KeyToolUsage() {
    return R"USAGE(Usage: zentrika-keytool <command> [options]

Uses the keys of the certificates in your personal certificate store the way any application
does: it reads the certificate's key-provider binding, loads the registered provider library
and signs or decrypts through it. No private key is ever read by this tool.

Commands:
  list
      The certificates bound to a key storage provider, one per line, tab-separated:
      thumbprint, key name, provider, subject.
  sign     <selection> (--in <file> | --digest <hex>) [--hash sha256|sha384|sha512] --out <file>
      RSASSA-PKCS1-v1_5 signature of the file's digest (or of the given digest) written raw
      to <file>. Default hash: sha256.
  decrypt  <selection> --in <file> [--padding pkcs1|oaep-sha1] --out <file>
      RSA decryption of <file>; the plaintext goes only to <file> (mode 0600). Default: pkcs1.
  export-public <selection> [--out <file>]
      The key's public part, as exported by the provider, in PEM (standard output by default).
  export-certificate <selection> [--out <file>]
      The certificate itself from the store, in PEM (standard output by default). No
      provider is loaded.
  --help
      This text.

Selection (exactly one):
  --thumbprint <hex>   SHA-1 thumbprint; letter case and spaces do not matter
  --key-name <name>    the key name (container name) of the binding, exact

Exit codes:
  0  success
  1  the input file cannot be read or the output file cannot be written
  2  bad command line
  3  certificate not found in the store, or not bound to a key storage provider
  4  provider not registered, registration refused, or library cannot be loaded
  5  a provider call failed; the message names the status, e.g.
     "SignHash failed: NTE_INTERNAL_ERROR (0x8009002D)"

Provider registration:
  Lines "<provider name>=<absolute library path>" ('#' starts a comment), read from the first
  of these files that registers the binding's provider:
    $ZENTRIKA_PROVIDERS_FILE (when set; it must exist)
    ${XDG_CONFIG_HOME:-~/.config}/zentrika/providers.conf
    providers.conf beside this program (written by a development build)
    /etc/zentrika/providers.conf
  A file that is not owned by you or root, or that others can write, is refused, and so is a
  relative library path.
)USAGE";
}

int RunKeyTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    try {
        // An empty argument list is a usage error, so it gets the usage exit code and the --help
        // hint.
        if (args.empty()) UsageError("no command given");
        const std::string& command = args.front();
        if (command == "--help" || command == "-h" || command == "help") {
            out << KeyToolUsage();
            return 0;
        }
        if (command == "list") return List(args, out);
        if (command == "sign") return Sign(args, out);
        if (command == "decrypt") return Decrypt(args, out);
        if (command == "export-public") return ExportPublic(args, out);
        if (command == "export-certificate") return ExportCertificate(args, out);
        // UsageError throws, so no path leaves the try block without a return.
        UsageError("unknown command " + command);
    } catch (const KeyToolError& e) {
        err << "zentrika-keytool: " << e.what() << '\n';
        // Only usage errors add the pointer to --help.
        if (e.code() == ExitCode::Usage) err << "Try 'zentrika-keytool --help'.\n";
        return static_cast<int>(e.code());
    } catch (const Error& e) {
        err << "zentrika-keytool: " << e.message() << '\n';
        return static_cast<int>(ExitCode::Failure);
    } catch (const std::exception& e) {
        err << "zentrika-keytool: " << e.what() << '\n';
        return static_cast<int>(ExitCode::Failure);
    }
}

}  // namespace zentrika::keytool
