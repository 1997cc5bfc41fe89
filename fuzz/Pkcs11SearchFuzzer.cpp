// The PKCS#11 module's object search and attribute reads, as any application calls them: a
// search template and an attribute template built from the input, against a private store
// that holds two certificates bound to the provider, one bound to another provider and one
// bound to none. Only the module's C interface is used (its one export, C_GetFunctionList).
//
// Input, read front to back (missing bytes read as zero):
//   search count (1 byte, 0..7), then per search attribute: type selector (1), value length
//   (1, 0..80; 0xFF: a null value pointer with length 0x10), value bytes;
//   batch size of C_FindObjects (1, 1..4);
//   read count (1, 0..7), then per read attribute: type selector (1), buffer (1: 0xFF a null
//   pointer to ask the size, else a buffer of that many bytes, 0..254);
//   the rest: object handles read as well (4 bytes each, up to 4), found or not.
// Every value handed to the module lies in a heap block of exactly its length, so that the
// sanitizer sees any read or write beyond it. Beside the sanitizer, the answers must keep the
// interface's rules: a length reported for a value copied never exceeds its buffer, and a
// search answers no more handles than asked for.

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pkcs11/Cryptoki.h"
#include "platform/Crypto.h"
#include "platform/certstore/CertificateStore.h"
#include "tests/support/TestCertificates.h"

namespace {

using namespace zentrika;

CK_FUNCTION_LIST* module = nullptr;
CK_SESSION_HANDLE session = CK_INVALID_HANDLE;

// The attribute types an application asks for, plus a few no object has.
constexpr CK_ATTRIBUTE_TYPE kTypes[] = {
    CKA_CLASS,
    CKA_TOKEN,
    CKA_PRIVATE,
    CKA_LABEL,
    CKA_ID,
    CKA_VALUE,
    CKA_CERTIFICATE_TYPE,
    CKA_SUBJECT,
    CKA_ISSUER,
    CKA_SERIAL_NUMBER,
    CKA_KEY_TYPE,
    CKA_MODULUS,
    CKA_MODULUS_BITS,
    CKA_PUBLIC_EXPONENT,
    CKA_SIGN,
    CKA_DECRYPT,
    CKA_SENSITIVE,
    CKA_EXTRACTABLE,
    CKA_ALWAYS_SENSITIVE,
    CKA_NEVER_EXTRACTABLE,
    CKA_PRIVATE_EXPONENT,
    CKA_PRIME_1,
    CKA_EC_PARAMS,
    CKA_EC_POINT,
    CKA_ALWAYS_AUTHENTICATE,
    CKA_MODIFIABLE,
    CKA_TRUSTED,
    CKA_CERTIFICATE_CATEGORY,
    CKA_START_DATE,
    CKA_END_DATE,
    CKA_LOCAL,
    CKA_KEY_GEN_MECHANISM,
    CKA_ALLOWED_MECHANISMS,
    CKA_WRAP_TEMPLATE,
    CKA_VENDOR_DEFINED,
    0x7FFFFFFFul,
};
constexpr std::size_t kTypeCount = sizeof kTypes / sizeof kTypes[0];

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Up to `length` bytes (fewer when the input ends).
    std::vector<std::uint8_t> Bytes(std::size_t length) {
        const std::size_t taken = std::min(length, size_ - at_);
        std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + taken);
        at_ += taken;
        return out;
    }
    bool Empty() const { return at_ >= size_; }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A selector picks a known type; one with the high bit set takes the next four bytes as a raw
// type, to reach types no table lists.
CK_ATTRIBUTE_TYPE TypeOf(Reader& in) {
    const std::uint8_t selector = in.Byte();
    if ((selector & 0x80) == 0) return kTypes[selector % kTypeCount];
    CK_ATTRIBUTE_TYPE raw = 0;
    for (int i = 0; i < 4; ++i) raw = (raw << 8) | in.Byte();
    return raw;
}

void Fail(const char* what) {
    std::fprintf(stderr, "pkcs11 search fuzzer: %s\n", what);
    std::abort();
}

void Bind(const char* pem, const std::string& container, const char* provider) {
    auto context = platform::CertificateContext(crypto::X509Certificate::FromPem(pem));
    if (provider != nullptr) {
        platform::KeyProviderInfo info;
        info.containerName = container;
        info.providerName = provider;
        info.keySpec = platform::kKeySpecSignature;
        context.SetKeyProviderInfo(info);
    }
    platform::CertificateStore::OpenCurrentUser("My").AddReplaceExistingInheritProperties(context);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::string folder =
        (std::filesystem::temp_directory_path() / "zentrika-fuzz-pkcs11-XXXXXX").string();
    if (::mkdtemp(folder.data()) == nullptr) return 1;
    for (const char* variable :
         {"HOME", "LOCALAPPDATA", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR"}) {
        const std::filesystem::path place = std::filesystem::path(folder) / variable;
        std::filesystem::create_directories(place);
        std::filesystem::permissions(place, std::filesystem::perms::owner_all);
        ::setenv(variable, place.c_str(), 1);
    }
    constexpr char kProvider[] = "Zentrika Key Storage Provider";
    Bind(test::kCertUnoPem, "clave-uno", kProvider);
    Bind(test::kCertEcPem, "clave-ec", kProvider);
    Bind(test::kCertDosPem, "clave-dos", "Otro proveedor");
    Bind(test::kCertTresPem, "", nullptr);

    if (C_GetFunctionList(&module) != CKR_OK || module->C_Initialize(nullptr) != CKR_OK) return 1;
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    if (module->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1) return 1;
    if (module->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK)
        return 1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);

    // The search template: each value in a block of its own exact length.
    std::vector<std::unique_ptr<std::uint8_t[]>> values;
    std::vector<CK_ATTRIBUTE> search(in.Byte() % 8);
    for (CK_ATTRIBUTE& attribute : search) {
        attribute.type = TypeOf(in);
        const std::uint8_t length = in.Byte();
        if (length == 0xFF) {
            attribute.pValue = nullptr;
            attribute.ulValueLen = 0x10;
            continue;
        }
        const std::vector<std::uint8_t> bytes = in.Bytes(length % 81);
        attribute.ulValueLen = bytes.size();
        attribute.pValue = nullptr;
        if (bytes.empty()) continue;
        values.push_back(std::make_unique<std::uint8_t[]>(bytes.size()));
        std::memcpy(values.back().get(), bytes.data(), bytes.size());
        attribute.pValue = values.back().get();
    }
    const CK_ULONG batch = 1 + in.Byte() % 4;

    std::vector<CK_OBJECT_HANDLE> found;
    if (module->C_FindObjectsInit(session, search.empty() ? nullptr : search.data(),
                                  search.size()) == CKR_OK) {
        const auto handles = std::make_unique<CK_OBJECT_HANDLE[]>(batch);
        for (int round = 0; round < 64; ++round) {
            CK_ULONG count = 0;
            if (module->C_FindObjects(session, handles.get(), batch, &count) != CKR_OK) break;
            if (count > batch) Fail("C_FindObjects answered more handles than asked for");
            if (count == 0) break;
            found.insert(found.end(), handles.get(), handles.get() + count);
        }
        if (module->C_FindObjectsFinal(session) != CKR_OK) Fail("C_FindObjectsFinal failed");
    }

    // The attribute template, read from every object found and from handles of the input.
    struct Read {
        CK_ATTRIBUTE_TYPE type;
        bool sizeOnly;
        std::size_t length;
    };
    std::vector<Read> reads(in.Byte() % 8);
    for (Read& read : reads) {
        read.type = TypeOf(in);
        const std::uint8_t buffer = in.Byte();
        read.sizeOnly = buffer == 0xFF;
        read.length = read.sizeOnly ? 0 : buffer;
    }
    for (int i = 0; i < 4 && !in.Empty(); ++i) {
        CK_OBJECT_HANDLE handle = 0;
        for (const std::uint8_t byte : in.Bytes(4)) handle = (handle << 8) | byte;
        found.push_back(handle);
    }
    if (reads.empty()) return 0;

    for (const CK_OBJECT_HANDLE object : found) {
        std::vector<std::unique_ptr<std::uint8_t[]>> buffers;
        std::vector<CK_ATTRIBUTE> attributes;
        for (const Read& read : reads) {
            CK_ATTRIBUTE attribute{read.type, nullptr, 0};
            if (!read.sizeOnly) {
                buffers.push_back(std::make_unique<std::uint8_t[]>(read.length));
                attribute.pValue = read.length == 0 ? nullptr : buffers.back().get();
                attribute.ulValueLen = read.length;
            }
            attributes.push_back(attribute);
        }
        const CK_RV rv =
            module->C_GetAttributeValue(session, object, attributes.data(), attributes.size());
        if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && rv != CKR_ATTRIBUTE_TYPE_INVALID &&
            rv != CKR_ATTRIBUTE_SENSITIVE) {
            continue;  // the handle names no object, or the call was refused as a whole
        }
        for (std::size_t i = 0; i < attributes.size(); ++i) {
            const CK_ATTRIBUTE& answer = attributes[i];
            if (answer.ulValueLen == CK_UNAVAILABLE_INFORMATION) continue;
            if (reads[i].sizeOnly || reads[i].length == 0) continue;  // a size was asked for
            if (answer.ulValueLen > reads[i].length)
                Fail("a copied value is longer than its buffer");
        }
    }
    return 0;
}
