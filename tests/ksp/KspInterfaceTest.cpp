// The provider's table and the entries answered without the agent: the export, provider
// handles and their properties, algorithms, unsupported entries and handle checks.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/ksp/KspHarness.h"
#include "tests/ksp/KspStatus.h"

namespace zentrika::test::ksp {
namespace {

// Every test uses the function table of the one provider library returned by SharedProvider.
const NCRYPT_KEY_STORAGE_FUNCTION_TABLE& T() {
    return SharedProvider().Table();
}

std::u16string Repeat(char16_t c, std::size_t count) {
    return std::u16string(count, c);
}

// Reads the first four bytes in host byte order. Callers check that the value is exactly four
// bytes long first.
DWORD ReadDword(const std::vector<std::uint8_t>& bytes) {
    DWORD value = 0;
    std::memcpy(&value, bytes.data(), sizeof value);
    return value;
}

// Treats the bytes as UTF-16 code units and drops any odd trailing byte. The terminating NUL stays
// in the result, which is why comparisons append u'\0'.
std::u16string ReadText(const std::vector<std::uint8_t>& bytes) {
    std::u16string text(bytes.size() / 2, u'\0');
    std::memcpy(text.data(), bytes.data(), text.size() * 2);
    return text;
}

// A property read in two calls, size first, as hosts do.
struct Property {
    SECURITY_STATUS status;
    std::vector<std::uint8_t> value;
};

// The first call passes no buffer and asks only for the size. If it fails, its status is returned
// with an empty value. Otherwise a buffer of that size is read, and the bytes written must match
// it.
Property ProviderProperty(NCRYPT_PROV_HANDLE provider, const char16_t* name, DWORD flags = 0) {
    DWORD size = 0;
    SECURITY_STATUS status = T().GetProviderProperty(provider, name, nullptr, 0, &size, flags);
    if (status != ERROR_SUCCESS) return {status, {}};
    std::vector<std::uint8_t> value(size);
    DWORD written = 0;
    status = T().GetProviderProperty(provider, name, value.data(), size, &written, flags);
    EXPECT_EQ(written, size);
    return {status, value};
}

TEST(KspExport, OnlyGetKeyStorageInterfaceIsExported) {
    // Lists the dynamic symbols the built library defines. The last space-separated field of each
    // line is kept as the symbol name.
    const std::string command = std::string("nm -D --defined-only '") + ZENTRIKA_KSP_PATH + "'";
    std::unique_ptr<FILE, decltype(&pclose)> pipe(::popen(command.c_str(), "r"), &pclose);
    ASSERT_NE(pipe, nullptr);
    std::vector<std::string> symbols;
    char line[512];
    while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        symbols.push_back(text.substr(text.rfind(' ') + 1));
    }
    EXPECT_EQ(symbols, std::vector<std::string>{"GetKeyStorageInterface"});
}

TEST(KspExport, SameVersionOneTableWhateverTheNameAndFlags) {
    auto& library = SharedProvider();
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* first = nullptr;
    NCRYPT_KEY_STORAGE_FUNCTION_TABLE* second = nullptr;
    EXPECT_EQ(library.Export()(kProviderName, &first, 0), 0);
    // A null name with every flag bit set yields the same pointer as the real name. The export
    // hands out one table regardless of its arguments.
    EXPECT_EQ(library.Export()(nullptr, &second, 0xFFFFFFFF), 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first->Version.MajorVersion, 1);
    EXPECT_EQ(first->Version.MinorVersion, 0);
    // Every slot is filled: a host never calls through a null entry.
    const auto* slots = reinterpret_cast<const void* const*>(
        reinterpret_cast<const char*>(first) +
        offsetof(NCRYPT_KEY_STORAGE_FUNCTION_TABLE, OpenProvider));
    for (int i = 0; i < 26; ++i) EXPECT_NE(slots[i], nullptr) << "entry " << i;
    // A null out-pointer is refused instead of written through.
    EXPECT_NE(library.Export()(kProviderName, nullptr, 0), 0);
}

TEST(KspExport, LoadsAndUnloadsRepeatedly) {
    for (int i = 0; i < 3; ++i) {
        // Each iteration loads a new instance, which is dropped again at the end of the loop body.
        const auto library =
            keytool::ProviderLibrary::Load(ZENTRIKA_KSP_PATH, "Zentrika Key Storage Provider");
        NCRYPT_PROV_HANDLE provider = 0;
        ASSERT_STATUS(library->Table().OpenProvider(&provider, kProviderName, 0), ERROR_SUCCESS);
        NCRYPT_KEY_HANDLE key = 0;
        // Opens the shared RSA algorithm before failing to reach any agent.
        EXPECT_STATUS(library->Table().OpenKey(provider, &key, kKeyName, 0, 0), NTE_BAD_KEYSET);
        EXPECT_STATUS(library->Table().FreeProvider(provider), ERROR_SUCCESS);
    }
}

TEST(KspUnsupported, EveryUnsupportedEntryAnswersNotSupported) {
    ProviderHandle provider;
    const NCRYPT_PROV_HANDLE p = provider.get();
    NCRYPT_KEY_HANDLE key = 0;
    NCRYPT_SECRET_HANDLE secret = 0;
    NCryptKeyName* names = nullptr;
    void* state = nullptr;
    HANDLE event = nullptr;
    std::uint8_t buffer[16] = {};
    DWORD size = 0;
    EXPECT_STATUS(T().CreatePersistedKey(p, &key, u"RSA", u"k", 0, 0), NTE_NOT_SUPPORTED);
    // Even null arguments and nonsense flags give NTE_NOT_SUPPORTED, so these entries refuse
    // before examining any argument.
    EXPECT_STATUS(T().CreatePersistedKey(0, nullptr, nullptr, nullptr, 7, 7), NTE_NOT_SUPPORTED);
    EXPECT_STATUS(T().SetKeyProperty(p, 1, u"Length", buffer, 4, 0), NTE_NOT_SUPPORTED);
    EXPECT_STATUS(T().FinalizeKey(p, 1, 0), NTE_NOT_SUPPORTED);
    EXPECT_STATUS(T().DeleteKey(p, 1, 0), NTE_NOT_SUPPORTED);
    EXPECT_STATUS(T().EnumKeys(p, nullptr, &names, &state, 0), NTE_NOT_SUPPORTED);
    EXPECT_STATUS(T().ImportKey(p, 0, u"RSAPUBLICBLOB", nullptr, &key, buffer, 16, 0),
                  NTE_NOT_SUPPORTED);
    EXPECT_STATUS(T().PromptUser(p, 1, u"op", 0), NTE_NOT_SUPPORTED);
    EXPECT_STATUS(T().NotifyChangeKey(p, &event, 0), NTE_NOT_SUPPORTED);
    EXPECT_STATUS(T().SecretAgreement(p, 1, 2, &secret, 0), NTE_NOT_SUPPORTED);
    EXPECT_STATUS(T().DeriveKey(p, 1, u"HASH", nullptr, buffer, 16, &size, 0), NTE_NOT_SUPPORTED);
    EXPECT_STATUS(T().FreeSecret(p, 1), NTE_NOT_SUPPORTED);
}

TEST(KspProvider, OpenProviderChecksItsArguments) {
    NCRYPT_PROV_HANDLE provider = 0;
    EXPECT_STATUS(T().OpenProvider(nullptr, kProviderName, 0), NTE_INVALID_PARAMETER);
    EXPECT_STATUS(T().OpenProvider(&provider, nullptr, 0), NTE_INVALID_PARAMETER);
    // 65535 bytes with the terminator at most.
    const std::u16string tooLong = Repeat(u'n', 32767);
    EXPECT_STATUS(T().OpenProvider(&provider, tooLong.c_str(), 0), NTE_INVALID_PARAMETER);
    const std::u16string longest = Repeat(u'n', 32766);
    ASSERT_STATUS(T().OpenProvider(&provider, longest.c_str(), 0xFFFFFFFF), ERROR_SUCCESS);
    const Property name = ProviderProperty(provider, u"Name");
    EXPECT_STATUS(name.status, ERROR_SUCCESS);
    // The Name property reports the name the provider was opened with, including its terminator:
    // (32766 + 1) × 2 = 65534 bytes.
    EXPECT_EQ(name.value.size(), 65534u);
    EXPECT_STATUS(T().FreeProvider(provider), ERROR_SUCCESS);
}

TEST(KspProvider, PropertiesHaveTheirValuesAndSizes) {
    ProviderHandle provider;
    struct Case {
        const char16_t* name;
        DWORD value;
    };
    for (const Case& c : {Case{u"Impl Type", 2}, Case{u"Max Name Length", 260},
                          Case{u"Version", 0x00010000}, Case{u"Security Descr Support", 1}}) {
        SCOPED_TRACE(std::string(c.name, c.name + std::char_traits<char16_t>::length(c.name)));
        const Property p = ProviderProperty(provider.get(), c.name, NCRYPT_SILENT_FLAG);
        ASSERT_STATUS(p.status, ERROR_SUCCESS);
        ASSERT_EQ(p.value.size(), 4u);
        EXPECT_EQ(ReadDword(p.value), c.value);
    }
    const Property name = ProviderProperty(provider.get(), u"Name");
    ASSERT_STATUS(name.status, ERROR_SUCCESS);
    EXPECT_EQ(ReadText(name.value), std::u16string(kProviderName) + u'\0');

    EXPECT_STATUS(ProviderProperty(provider.get(), u"Unknown Property").status, NTE_NOT_SUPPORTED);
    // Property names are matched with case significant, so "name" is unknown.
    EXPECT_STATUS(ProviderProperty(provider.get(), u"name").status, NTE_NOT_SUPPORTED);
}

TEST(KspProvider, PropertyQueriesCheckInOrder) {
    ProviderHandle provider;
    const NCRYPT_PROV_HANDLE p = provider.get();
    std::uint8_t buffer[64] = {};
    DWORD size = 0;
    struct Case {
        const char* what;
        NCRYPT_PROV_HANDLE handle;
        const char16_t* name;
        DWORD* size;
        DWORD flags;
        SECURITY_STATUS expected;
    };
    const std::u16string name64 = Repeat(u'x', 64);
    const std::u16string name65 = Repeat(u'x', 65);
    // The cases fix the order of checks: handle first, then parameters (name, size, name length of
    // at most 64 characters), then flags, and only then whether the property exists. In each pair,
    // the earlier check wins even when a later one would also fail.
    const Case cases[] = {
        {"null handle", 0, u"Version", &size, 0, NTE_INVALID_HANDLE},
        {"handle before name", 0, nullptr, nullptr, 0x100, NTE_INVALID_HANDLE},
        {"no name", p, nullptr, &size, 0, NTE_INVALID_PARAMETER},
        {"no size", p, u"Version", nullptr, 0, NTE_INVALID_PARAMETER},
        {"name of 65 characters", p, name65.c_str(), &size, 0, NTE_INVALID_PARAMETER},
        {"parameters before flags", p, name65.c_str(), &size, 0x100, NTE_INVALID_PARAMETER},
        {"name of 64 characters", p, name64.c_str(), &size, 0, NTE_NOT_SUPPORTED},
        {"flag other than silent", p, u"Version", &size, 0x1, NTE_BAD_FLAGS},
        {"flags before the name", p, u"Unknown", &size, 0x80000000, NTE_BAD_FLAGS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_STATUS(
            T().GetProviderProperty(c.handle, c.name, buffer, sizeof buffer, c.size, c.flags),
            c.expected);
    }
}

TEST(KspProvider, SmallBufferGetsTheSizeAndNoValue) {
    ProviderHandle provider;
    std::uint8_t buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    DWORD size = 0;
    // A 3-byte buffer is too small for a 4-byte value. The call reports size 4 and leaves the
    // buffer untouched.
    EXPECT_STATUS(T().GetProviderProperty(provider.get(), u"Version", buffer, 3, &size, 0),
                  NTE_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(buffer[0], 0xAA);
    EXPECT_STATUS(T().GetProviderProperty(provider.get(), u"Name", buffer, 4, &size, 0),
                  NTE_BUFFER_TOO_SMALL);
    // The Name size counts two bytes per unit plus two for the terminator.
    EXPECT_EQ(size, 2 * std::char_traits<char16_t>::length(kProviderName) + 2);
}

TEST(KspProvider, UseContextIsStoredAndReplaced) {
    ProviderHandle provider;
    const NCRYPT_PROV_HANDLE p = provider.get();
    // Reading Use Context before anything has been set fails with NTE_INTERNAL_ERROR.
    EXPECT_STATUS(ProviderProperty(p, u"Use Context").status, NTE_INTERNAL_ERROR);

    std::u16string context = u"Firma de contrato";
    auto* bytes = reinterpret_cast<PBYTE>(context.data());
    // Without a terminator in the input: it is kept terminated.
    ASSERT_STATUS(T().SetProviderProperty(p, u"Use Context", bytes, context.size() * 2, 0),
                  ERROR_SUCCESS);
    Property stored = ProviderProperty(p, u"Use Context");
    ASSERT_STATUS(stored.status, ERROR_SUCCESS);
    EXPECT_EQ(ReadText(stored.value), context + u'\0');

    std::u16string shorter = u"Otro";
    // Input that already ends in a terminator is stored with only that one terminator.
    ASSERT_STATUS(
        T().SetProviderProperty(p, u"Use Context", reinterpret_cast<PBYTE>(shorter.data()),
                                (shorter.size() + 1) * 2, NCRYPT_SILENT_FLAG),
        ERROR_SUCCESS);
    stored = ProviderProperty(p, u"Use Context");
    EXPECT_EQ(ReadText(stored.value), shorter + u'\0');

    struct Case {
        const char* what;
        NCRYPT_PROV_HANDLE handle;
        const char16_t* name;
        PBYTE input;
        DWORD flags;
        SECURITY_STATUS expected;
    };
    const Case cases[] = {
        {"null handle", 0, u"Use Context", bytes, 0, NTE_INVALID_HANDLE},
        {"no name", p, nullptr, bytes, 0, NTE_INVALID_PARAMETER},
        {"no input", p, u"Use Context", nullptr, 0, NTE_INVALID_PARAMETER},
        {"bad flags", p, u"Use Context", bytes, 0x2, NTE_BAD_FLAGS},
        {"other property", p, u"Name", bytes, 0, NTE_NOT_SUPPORTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each failing call passes 4 bytes of input.
        EXPECT_STATUS(T().SetProviderProperty(c.handle, c.name, c.input, 4, c.flags), c.expected);
    }
    // The failed calls left the stored context alone.
    EXPECT_EQ(ReadText(ProviderProperty(p, u"Use Context").value), shorter + u'\0');
}

TEST(KspProvider, OnlyRsaIsSupported) {
    ProviderHandle provider;
    EXPECT_STATUS(T().IsAlgSupported(provider.get(), u"RSA", 0), ERROR_SUCCESS);
    EXPECT_STATUS(T().IsAlgSupported(provider.get(), u"RSA", NCRYPT_SILENT_FLAG), ERROR_SUCCESS);
    EXPECT_STATUS(T().IsAlgSupported(provider.get(), u"rsa", 0), NTE_NOT_SUPPORTED);
    EXPECT_STATUS(T().IsAlgSupported(provider.get(), u"ECDSA_P256", 0), NTE_NOT_SUPPORTED);
    EXPECT_STATUS(T().IsAlgSupported(provider.get(), nullptr, 0), NTE_INVALID_PARAMETER);
    EXPECT_STATUS(T().IsAlgSupported(provider.get(), u"RSA", 0x1), NTE_BAD_FLAGS);
    EXPECT_STATUS(T().IsAlgSupported(0, u"RSA", 0), NTE_INVALID_HANDLE);
}

TEST(KspProvider, EnumAlgorithmsListsRsaForItsOperations) {
    ProviderHandle provider;
    // Masks 0, 0x4, 0x10, 0x14 and 0x1F all list RSA. Below, 0x8 and 0x3 share no bit with 0x14
    // and are refused, while 0x1F overlaps 0x14 and succeeds.
    for (DWORD operations : {0u, 0x4u, 0x10u, 0x14u, 0x1Fu}) {
        SCOPED_TRACE(operations);
        DWORD count = 0;
        NCryptAlgorithmName* list = nullptr;
        ASSERT_STATUS(T().EnumAlgorithms(provider.get(), operations, &count, &list, 0),
                      ERROR_SUCCESS);
        ASSERT_EQ(count, 1u);
        ASSERT_NE(list, nullptr);
        EXPECT_EQ(std::u16string(list->pszName), u"RSA");
        EXPECT_EQ(list->dwClass, NCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE);
        // The reported operations are 0x14 whatever mask was asked for.
        EXPECT_EQ(list->dwAlgOperations, 0x14u);
        EXPECT_EQ(list->dwFlags, 0u);
        // Each list is released through the table's FreeBuffer, and freeing null also succeeds.
        EXPECT_STATUS(T().FreeBuffer(list), ERROR_SUCCESS);
    }
    DWORD count = 7;
    NCryptAlgorithmName* list = nullptr;
    EXPECT_STATUS(T().EnumAlgorithms(provider.get(), 0x8, &count, &list, 0), NTE_NOT_SUPPORTED);
    EXPECT_STATUS(T().EnumAlgorithms(provider.get(), 0x3, &count, &list, 0), NTE_NOT_SUPPORTED);
    // A refused enumeration leaves the list pointer null.
    EXPECT_EQ(list, nullptr);
    EXPECT_STATUS(T().EnumAlgorithms(provider.get(), 0, nullptr, &list, 0), NTE_INVALID_PARAMETER);
    EXPECT_STATUS(T().EnumAlgorithms(provider.get(), 0, &count, nullptr, 0), NTE_INVALID_PARAMETER);
    EXPECT_STATUS(T().EnumAlgorithms(provider.get(), 0, &count, &list, 0x4), NTE_BAD_FLAGS);
    EXPECT_STATUS(T().EnumAlgorithms(0, 0, &count, &list, 0), NTE_INVALID_HANDLE);
    EXPECT_STATUS(T().FreeBuffer(nullptr), ERROR_SUCCESS);
}

TEST(KspHandles, ForeignAndStaleHandlesAreRefused) {
    // A block that looks like a provider object but was never handed out.
    struct {
        DWORD size = 64;
        DWORD magic = 0x53504C50;
        void* name = nullptr;
        void* context = nullptr;
    } imitation;
    const auto foreign = reinterpret_cast<NCRYPT_PROV_HANDLE>(&imitation);

    // The handle is opened and then freed, so it refers to a provider that no longer exists.
    NCRYPT_PROV_HANDLE stale = 0;
    ASSERT_STATUS(T().OpenProvider(&stale, kProviderName, 0), ERROR_SUCCESS);
    ASSERT_STATUS(T().FreeProvider(stale), ERROR_SUCCESS);

    DWORD size = 0;
    std::uint8_t buffer[8];
    DWORD count = 0;
    NCryptAlgorithmName* list = nullptr;
    // Null, forged and freed handles are refused by every entry. This includes FreeProvider, so
    // freeing a handle a second time is refused.
    for (NCRYPT_PROV_HANDLE handle : {NCRYPT_PROV_HANDLE{0}, foreign, stale}) {
        EXPECT_STATUS(T().GetProviderProperty(handle, u"Version", buffer, 8, &size, 0),
                      NTE_INVALID_HANDLE);
        EXPECT_STATUS(T().SetProviderProperty(handle, u"Use Context", buffer, 2, 0),
                      NTE_INVALID_HANDLE);
        EXPECT_STATUS(T().IsAlgSupported(handle, u"RSA", 0), NTE_INVALID_HANDLE);
        EXPECT_STATUS(T().EnumAlgorithms(handle, 0, &count, &list, 0), NTE_INVALID_HANDLE);
        EXPECT_STATUS(T().FreeProvider(handle), NTE_INVALID_HANDLE);
        // No key is opened under a provider that was never opened (nothing is sent).
        NCRYPT_KEY_HANDLE key = 0;
        EXPECT_STATUS(T().OpenKey(handle, &key, kKeyName, 0, 0), NTE_INVALID_HANDLE);
        EXPECT_EQ(key, 0u);
        // A provider handle is never taken for a key.
        EXPECT_STATUS(T().SignHash(0, handle, nullptr, buffer, 8, nullptr, 0, &size, 0),
                      NTE_INVALID_HANDLE);
    }
    // A live provider handle passed as a key.
    ProviderHandle provider;
    // A live provider handle placed in the key argument is refused by both GetKeyProperty and
    // FreeKey.
    EXPECT_STATUS(
        T().GetKeyProperty(provider.get(), provider.get(), u"Length", buffer, 8, &size, 0),
        NTE_INVALID_HANDLE);
    EXPECT_STATUS(T().FreeKey(provider.get(), provider.get()), NTE_INVALID_HANDLE);
}

}  // namespace
}  // namespace zentrika::test::ksp
