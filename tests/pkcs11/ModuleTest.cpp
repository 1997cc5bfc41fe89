// The module without an agent: initialisation and its arguments, a forked child, the slot and
// token, sessions and login, objects that follow the certificate store, attributes and their
// size rules, and every refusal that comes before the agent is asked.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "platform/Crypto.h"
#include "platform/certstore/CertificateStore.h"
#include "tests/support/TestCertificates.h"
#include "tests/pkcs11/LoadedModule.h"

namespace zentrika::test::pkcs11 {
namespace {

// Provider name that Bound writes into each certificate's key binding by default. Certificates
// bound to a provider of this name, compared ignoring case, are the ones the module turns into
// objects in ObjectsOfTheBoundCertificatesOnly.
constexpr char kProvider[] = "Zentrika Key Storage Provider";

// Builds a certificate context from PEM and attaches key provider info with the given container
// name, provider and the signature key spec. Without that binding, a certificate in the store
// yields no objects.
platform::CertificateContext Bound(const char* pem, const std::string& keyName,
                                   const char* provider = kProvider) {
    auto context = platform::CertificateContext(crypto::X509Certificate::FromPem(pem));
    platform::KeyProviderInfo info;
    info.containerName = keyName;
    info.providerName = provider;
    info.keySpec = platform::kKeySpecSignature;
    context.SetKeyProviderInfo(info);
    return context;
}

// Opens the current user's store named My again on every call. The tests never keep the result, so
// each add, delete or enumeration goes through a store opened just for it.
platform::CertificateStore Store() { return platform::CertificateStore::OpenCurrentUser("My"); }

class ModuleTest : public ::testing::Test {
protected:
    // Empties the store before each test, so that counts such as six objects or two certificates
    // hold exactly and nothing is left over from an earlier test.
    void SetUp() override {
        for (const auto& context : Store().Enumerate()) Store().Delete(context);
    }
    // Constructed with each fixture by dlopen and finalised and dlclosed by its destructor. The
    // tests can therefore expect the module to start uninitialised, as LifecycleCodes checks on
    // its first lines.
    LoadedModule module_;
};

// Cryptoki's fixed-width text fields are padded with blanks and carry no terminating NUL, so the
// caller gives the width: 32 for both manufacturerID and the token label.
std::string Text(const CK_UTF8CHAR* field, std::size_t size) {
    return std::string(reinterpret_cast<const char*>(field), size);
}

// ---- Initialisation

struct MutexCalls {
    // The callbacks are plain function pointers with no context argument, so they count into this
    // global. Atomics keep the counts right whichever thread the module calls them from, including
    // increments made after the mutex is released.
    std::atomic<int> created{0}, destroyed{0}, locked{0}, unlocked{0};
} g_calls;

// Hands the module a new std::mutex as an opaque pointer. CountingDestroy deletes the same
// pointer, so created equal to destroyed after Finalize means every mutex the module made was
// released.
CK_RV CountingCreate(CK_VOID_PTR_PTR mutex) {
    *mutex = new std::mutex;
    ++g_calls.created;
    return CKR_OK;
}
CK_RV CountingDestroy(CK_VOID_PTR mutex) {
    delete static_cast<std::mutex*>(mutex);
    ++g_calls.destroyed;
    return CKR_OK;
}
// Locks first, then counts. Balanced lock and unlock counts show the module released every lock it
// took.
CK_RV CountingLock(CK_VOID_PTR mutex) {
    static_cast<std::mutex*>(mutex)->lock();
    ++g_calls.locked;
    return CKR_OK;
}
CK_RV CountingUnlock(CK_VOID_PTR mutex) {
    static_cast<std::mutex*>(mutex)->unlock();
    ++g_calls.unlocked;
    return CKR_OK;
}

// Table-driven: each case initialises with its arguments, checks the code, and on success opens
// and closes a session so the module has cause to create and use mutexes before finalising.
TEST_F(ModuleTest, InitializeArguments) {
    // Only its address matters: it gives pReserved a non-null value for the last case.
    int reservedTarget = 0;
    const struct {
        const char* name;
        bool withArgs;
        CK_C_INITIALIZE_ARGS args;
        CK_RV rv;
        // Whether the module is expected to call the counting functions. When both the functions
        // and CKF_OS_LOCKING_OK are given, the table expects the module to take system locking and
        // create no application mutex.
        bool usesApplicationMutexes;
    } cases[] = {
        {"no arguments", false, {}, CKR_OK, false},
        {"no functions, no flags", true, {}, CKR_OK, false},
        {"system locking", true, {nullptr, nullptr, nullptr, nullptr, CKF_OS_LOCKING_OK, nullptr},
         CKR_OK, false},
        {"application's functions",
         true,
         {CountingCreate, CountingDestroy, CountingLock, CountingUnlock, 0, nullptr},
         CKR_OK,
         true},
        {"either, with the functions given",
         true,
         {CountingCreate, CountingDestroy, CountingLock, CountingUnlock, CKF_OS_LOCKING_OK, nullptr},
         CKR_OK,
         false},
        {"only some functions",
         true,
         {CountingCreate, nullptr, CountingLock, CountingUnlock, CKF_OS_LOCKING_OK, nullptr},
         CKR_ARGUMENTS_BAD,
         false},
        {"reserved field set", true, {nullptr, nullptr, nullptr, nullptr, 0, &reservedTarget},
         CKR_ARGUMENTS_BAD, false},
    };
    // Each case is copied, because C_Initialize takes a non-const pointer to the arguments and the
    // table is const.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the counters so each case is judged only on the calls made while it ran.
        g_calls.created = g_calls.locked = g_calls.unlocked = g_calls.destroyed = 0;
        ASSERT_EQ(module_->C_Initialize(c.withArgs ? &c.args : nullptr), c.rv);
        if (c.rv != CKR_OK) {
            // A refused initialisation must leave the module uninitialised. C_GetInfo here gets a
            // null pointer and must still answer not-initialised, so that check comes before any
            // argument check.
            EXPECT_EQ(module_->C_GetInfo(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
            continue;
        }
        // Opening and closing a session gives the module occasion to create, lock and unlock
        // mutexes before the counts are read.
        const CK_SESSION_HANDLE session = module_.Open();
        EXPECT_EQ(module_->C_CloseSession(session), CKR_OK);
        // Finalising lets the next case initialise again, and it is where the module must destroy
        // the mutexes it created.
        EXPECT_EQ(module_->C_Finalize(nullptr), CKR_OK);
        if (c.usesApplicationMutexes) {
            EXPECT_GT(g_calls.created.load(), 0);
            EXPECT_GT(g_calls.locked.load(), 0);
            EXPECT_EQ(g_calls.locked.load(), g_calls.unlocked.load());
            EXPECT_EQ(g_calls.created.load(), g_calls.destroyed.load());
        } else {
            EXPECT_EQ(g_calls.created.load(), 0);
        }
    }
}

// Walks the return codes of initialise, finalise and session calls across the uninitialised,
// initialised and reinitialised states.
TEST_F(ModuleTest, LifecycleCodes) {
    CK_INFO info;
    // The module has just been loaded, so every call is refused until C_Initialize succeeds.
    EXPECT_EQ(module_->C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_EQ(module_->C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
    CK_SESSION_HANDLE session;
    EXPECT_EQ(module_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_CRYPTOKI_NOT_INITIALIZED);

    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(module_->C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
    session = module_.Open();
    int reserved = 0;
    // A non-null reserved pointer is refused and the module stays initialised, which is why the
    // next Finalize still returns CKR_OK.
    EXPECT_EQ(module_->C_Finalize(&reserved), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(module_->C_Finalize(nullptr), CKR_OK);
    // After finalising, the old handle gets the not-initialised code rather than an invalid-handle
    // code, so the state check comes before the handle lookup.
    EXPECT_EQ(module_->C_CloseSession(session), CKR_CRYPTOKI_NOT_INITIALIZED);

    // Initialised again, the sessions of before are gone.
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    // After reinitialising, the handle from the earlier session must not name a live session.
    EXPECT_EQ(module_->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
    ASSERT_EQ(module_->C_GetInfo(&info), CKR_OK);
    EXPECT_EQ(info.cryptokiVersion.major, 2);
    EXPECT_EQ(info.cryptokiVersion.minor, 40);
    // Only the first nine of the 32 blank-padded bytes are compared: the vendor name followed by a
    // space.
    EXPECT_EQ(Text(info.manufacturerID, 32).substr(0, 9), "Zentrika ");

    CK_FUNCTION_LIST_PTR list = nullptr;
    // A null out-pointer is refused, while a real one receives the same list pointer that the
    // loader got from the exported C_GetFunctionList.
    EXPECT_EQ(module_->C_GetFunctionList(nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(module_->C_GetFunctionList(&list), CKR_OK);
    EXPECT_EQ(list, module_.get());
}

// A forked child inherits a copy of the parent's initialised module with an open session, but it
// must see the module as uninitialised and be able to initialise its own.
TEST_F(ModuleTest, ForkedChildStartsUninitialised) {
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE session = module_.Open();
    // Forks after initialising and opening a session, so the child's copy of memory holds the
    // parent's module state and handle.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit codes tell the parent which step failed.
        CK_INFO info;
        // Each step exits with its own code from 1 to 7, so a nonzero status names the first step
        // that went wrong.
        if (module_->C_GetInfo(&info) != CKR_CRYPTOKI_NOT_INITIALIZED) _exit(1);
        if (module_->C_CloseSession(session) != CKR_CRYPTOKI_NOT_INITIALIZED) _exit(2);
        if (module_->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) _exit(3);
        if (module_->C_Initialize(nullptr) != CKR_OK) _exit(4);
        // Once the child has initialised on its own, the parent's handle is unknown to it.
        if (module_->C_CloseSession(session) != CKR_SESSION_HANDLE_INVALID) _exit(5);
        CK_SESSION_HANDLE own;
        if (module_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &own) != CKR_OK) _exit(6);
        if (module_->C_Finalize(nullptr) != CKR_OK) _exit(7);
        // _exit ends the child without unwinding, so the fixture's destructor never finalises or
        // dlcloses the module there and gtest's exit handling does not run twice.
        _exit(0);
    }
    int status = 0;
    // Reaps the child. WIFEXITED rules out death by signal before the exit status is read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent's module is untouched by whatever the child did.
    EXPECT_EQ(module_->C_CloseSession(session), CKR_OK);
}

// ---- Slot, token, mechanisms

TEST_F(ModuleTest, OneSlotWithTheZentrikaToken) {
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    // Without a count pointer there is nowhere to report, so the call is refused.
    EXPECT_EQ(module_->C_GetSlotList(CK_TRUE, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // A null list asks for the size only; with tokenPresent true the single slot must still be
    // counted.
    ASSERT_EQ(module_->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    CK_SLOT_ID slots[2] = {};
    count = 0;
    // A zero capacity with a buffer gives CKR_BUFFER_TOO_SMALL and writes back the needed count,
    // 1.
    EXPECT_EQ(module_->C_GetSlotList(CK_FALSE, slots, &count), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(count, 1u);
    // A capacity of 2 is enough: the call succeeds and sets count to the one slot it filled.
    count = 2;
    ASSERT_EQ(module_->C_GetSlotList(CK_FALSE, slots, &count), CKR_OK);
    ASSERT_EQ(count, 1u);
    const CK_SLOT_ID slot = slots[0];

    CK_SLOT_INFO slotInfo;
    ASSERT_EQ(module_->C_GetSlotInfo(slot, &slotInfo), CKR_OK);
    EXPECT_TRUE(slotInfo.flags & CKF_TOKEN_PRESENT);
    // Only one slot exists, so the ID after it is invalid.
    EXPECT_EQ(module_->C_GetSlotInfo(slot + 1, &slotInfo), CKR_SLOT_ID_INVALID);

    CK_TOKEN_INFO token;
    ASSERT_EQ(module_->C_GetTokenInfo(slot, &token), CKR_OK);
    // Eight letters plus 24 blanks fill the 32-byte label field.
    EXPECT_EQ(Text(token.label, 32), "Zentrika" + std::string(24, ' '));
    // No login is required, the token is initialised and it is write-protected, which is why
    // sessions opened on it are read-only.
    EXPECT_FALSE(token.flags & CKF_LOGIN_REQUIRED);
    EXPECT_TRUE(token.flags & CKF_TOKEN_INITIALIZED);
    EXPECT_TRUE(token.flags & CKF_WRITE_PROTECTED);
    EXPECT_EQ(module_->C_GetTokenInfo(slot + 1, &token), CKR_SLOT_ID_INVALID);
    EXPECT_EQ(module_->C_GetTokenInfo(slot, nullptr), CKR_ARGUMENTS_BAD);
}

// The advertised mechanisms and their operation flags must match the table exactly, with nothing
// missing and nothing extra.
TEST_F(ModuleTest, MechanismsAreExactlyWhatTheAgentDoes) {
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    CK_ULONG count = 0;
    // The size query uses slot 1, the same slot ID that Open uses.
    ASSERT_EQ(module_->C_GetMechanismList(1, nullptr, &count), CKR_OK);
    std::vector<CK_MECHANISM_TYPE> list(count);
    // A capacity of 1 is too small for the nine expected entries, and the call must report the
    // full count back.
    CK_ULONG small = 1;
    EXPECT_EQ(module_->C_GetMechanismList(1, list.data(), &small), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, count);
    ASSERT_EQ(module_->C_GetMechanismList(1, list.data(), &count), CKR_OK);

    const std::map<CK_MECHANISM_TYPE, CK_FLAGS> expected = {
        {CKM_RSA_PKCS, CKF_SIGN | CKF_DECRYPT},   {CKM_SHA256_RSA_PKCS, CKF_SIGN},
        {CKM_SHA384_RSA_PKCS, CKF_SIGN},          {CKM_SHA512_RSA_PKCS, CKF_SIGN},
        {CKM_RSA_PKCS_PSS, CKF_SIGN},             {CKM_SHA256_RSA_PKCS_PSS, CKF_SIGN},
        {CKM_SHA384_RSA_PKCS_PSS, CKF_SIGN},      {CKM_SHA512_RSA_PKCS_PSS, CKF_SIGN},
        {CKM_RSA_PKCS_OAEP, CKF_DECRYPT},
    };
    std::map<CK_MECHANISM_TYPE, CK_FLAGS> listed;
    for (CK_MECHANISM_TYPE type : list) {
        CK_MECHANISM_INFO info;
        ASSERT_EQ(module_->C_GetMechanismInfo(1, type, &info), CKR_OK);
        // Only the five operation flags are kept, so other flag bits do not affect the comparison.
        // Map equality then checks both the set of mechanisms and each one's flags.
        listed[type] = info.flags & (CKF_SIGN | CKF_DECRYPT | CKF_VERIFY | CKF_ENCRYPT | CKF_DIGEST);
    }
    EXPECT_EQ(listed, expected);
    CK_MECHANISM_INFO info;
    // SHA-1 with PKCS#1 is not listed, so asking about it is refused.
    EXPECT_EQ(module_->C_GetMechanismInfo(1, CKM_SHA1_RSA_PKCS, &info), CKR_MECHANISM_INVALID);
    // Slot 7 does not exist, and the slot check wins over a mechanism that is valid.
    EXPECT_EQ(module_->C_GetMechanismInfo(7, CKM_RSA_PKCS, &info), CKR_SLOT_ID_INVALID);
}

// ---- Sessions and login

TEST_F(ModuleTest, SessionsAreSerialReadOnlyAndChecked) {
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    // Flags without CKF_SERIAL_SESSION ask for a parallel session, which is refused.
    EXPECT_EQ(module_->C_OpenSession(1, 0, nullptr, nullptr, &session),
              CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(module_->C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &session),
              CKR_SLOT_ID_INVALID);
    // A null handle pointer is refused even though the slot and flags are valid.
    EXPECT_EQ(module_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr),
              CKR_ARGUMENTS_BAD);
    // Asked for read-write, served read-only: the token is write-protected.
    ASSERT_EQ(module_->C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &session),
              CKR_OK);
    CK_SESSION_INFO info;
    ASSERT_EQ(module_->C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
    // The flags must equal CKF_SERIAL_SESSION alone: the requested CKF_RW_SESSION bit is not
    // echoed back.
    EXPECT_EQ(info.flags, static_cast<CK_FLAGS>(CKF_SERIAL_SESSION));
    const CK_SESSION_HANDLE other = module_.Open();
    EXPECT_NE(other, session);

    // 0 is CK_INVALID_HANDLE, and the sum plus 100 exceeds both live handles. Each call below
    // passes otherwise bad arguments (a null template, a null PIN, a null buffer), so the handle
    // must be checked before them.
    for (CK_SESSION_HANDLE bad : {CK_SESSION_HANDLE{0}, session + other + 100}) {
        EXPECT_EQ(module_->C_GetSessionInfo(bad, &info), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(module_->C_FindObjectsInit(bad, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(module_->C_Login(bad, CKU_USER, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(module_->C_CloseSession(bad), CKR_SESSION_HANDLE_INVALID);
        EXPECT_EQ(module_->C_GenerateRandom(bad, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
    }
    // Object creation is refused outright, even on a valid session.
    EXPECT_EQ(module_->C_CreateObject(session, nullptr, 0, nullptr), CKR_FUNCTION_NOT_SUPPORTED);
    // The legacy parallel-function call answers with its fixed code for a valid session.
    EXPECT_EQ(module_->C_GetFunctionStatus(session), CKR_FUNCTION_NOT_PARALLEL);

    ASSERT_EQ(module_->C_CloseSession(session), CKR_OK);
    // A closed handle stays invalid; closing it twice does not succeed.
    EXPECT_EQ(module_->C_CloseSession(session), CKR_SESSION_HANDLE_INVALID);
    // Closing all sessions of slot 1 also ends the second session, which was never closed on its
    // own.
    ASSERT_EQ(module_->C_CloseAllSessions(1), CKR_OK);
    EXPECT_EQ(module_->C_GetSessionInfo(other, &info), CKR_SESSION_HANDLE_INVALID);
}

// Login takes any PIN and changes only the reported session state, which is shared across every
// session of the token.
TEST_F(ModuleTest, LoginIsAcceptedWithoutEffect) {
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE session = module_.Open();
    const CK_SESSION_HANDLE second = module_.Open();
    // The PIN length passed below is 10: the characters without the array's terminating NUL.
    CK_UTF8CHAR pin[] = "cualquiera";
    // Logging out before any login is refused.
    EXPECT_EQ(module_->C_Logout(session), CKR_USER_NOT_LOGGED_IN);
    // An SO login is refused while read-only sessions exist, and every session on this token is
    // read-only.
    EXPECT_EQ(module_->C_Login(session, CKU_SO, pin, 10), CKR_SESSION_READ_ONLY_EXISTS);
    // 77 is neither a user nor an SO type.
    EXPECT_EQ(module_->C_Login(session, 77, pin, 10), CKR_USER_TYPE_INVALID);
    ASSERT_EQ(module_->C_Login(session, CKU_USER, pin, 10), CKR_OK);
    // The login made through the first session counts for the second too, so a second login is
    // refused even with a null PIN.
    EXPECT_EQ(module_->C_Login(second, CKU_USER, nullptr, 0), CKR_USER_ALREADY_LOGGED_IN);
    CK_SESSION_INFO info;
    ASSERT_EQ(module_->C_GetSessionInfo(second, &info), CKR_OK);
    // The second session reports user functions, although the login went through the first.
    EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
    // Logging out through the second session ends the login for the first as well.
    ASSERT_EQ(module_->C_Logout(second), CKR_OK);
    ASSERT_EQ(module_->C_GetSessionInfo(session, &info), CKR_OK);
    EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
}

// ---- Objects

TEST_F(ModuleTest, ObjectsOfTheBoundCertificatesOnly) {
    // Only the two RSA certificates bound to the provider, matched ignoring case, yield objects:
    // the certificate bound elsewhere, the EC certificate and the unbound copy yield none.
    Store().AddReplaceExistingInheritProperties(Bound(kCertUnoPem, "clave-uno"));
    // Provider names compare ignoring case, as the agent's clean-up does.
    Store().AddReplaceExistingInheritProperties(
        Bound(kCertDosPem, "clave-dos", "zentrika key storage PROVIDER"));
    Store().AddReplaceExistingInheritProperties(Bound(kCertTresPem, "ajena", "Otro Proveedor"));
    // Bound to the right provider but with a key that is not RSA, so it produces no objects.
    Store().AddReplaceExistingInheritProperties(Bound(kCertEcPem, "curva"));  // not RSA
    Store().AddReplaceExistingInheritProperties(
        platform::CertificateContext(crypto::X509Certificate::FromPem(kCertTresPem)));

    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = module_.Open();
    // An empty template matches everything: two bound certificates times three objects each gives
    // six.
    EXPECT_EQ(module_.Find(s, {}).size(), 6u);

    // Attr points into these variables rather than copying them, so they must live as long as the
    // templates in the table.
    CK_ULONG certificate = CKO_CERTIFICATE, privateKey = CKO_PRIVATE_KEY, publicKey = CKO_PUBLIC_KEY;
    CK_ULONG rsa = CKK_RSA, x509 = CKC_X_509;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    const auto uno = crypto::X509Certificate::FromPem(kCertUnoPem);
    // The certificate's SHA-1 hash serves as CKA_ID, shared by the certificate and both of its
    // keys.
    Bytes unoId = platform::CertificateContext(uno).Sha1Hash();
    // Ten bytes with no terminating NUL, matching the length of the label attribute.
    Bytes unoLabel = {'P', 'r', 'u', 'e', 'b', 'a', ' ', 'U', 'n', 'o'};
    // Twenty bytes, the same length as a SHA-1 ID, equal to none of the real IDs.
    Bytes unknownId(20, 0x5a);
    const struct {
        const char* name;
        std::vector<CK_ATTRIBUTE> pattern;
        std::size_t found;
    } cases[] = {
        {"certificates", {Attr(CKA_CLASS, certificate)}, 2},
        {"X.509 certificates", {Attr(CKA_CLASS, certificate), Attr(CKA_CERTIFICATE_TYPE, x509)}, 2},
        {"RSA keys", {Attr(CKA_KEY_TYPE, rsa)}, 4},
        {"private key by id", {Attr(CKA_CLASS, privateKey), Attr(CKA_ID, unoId)}, 1},
        {"public key by id", {Attr(CKA_CLASS, publicKey), Attr(CKA_ID, unoId)}, 1},
        {"everything by label", {Attr(CKA_LABEL, unoLabel)}, 3},
        {"keys that sign", {Attr(CKA_SIGN, yes)}, 2},
        {"token objects", {Attr(CKA_TOKEN, yes)}, 6},
        {"session objects", {Attr(CKA_TOKEN, no)}, 0},
        {"private objects", {Attr(CKA_PRIVATE, yes)}, 0},
        {"unknown id", {Attr(CKA_ID, unknownId)}, 0},
    };
    // In the table, RSA keys count four (two private and two public, since certificates carry no
    // key type), a label matches a certificate and its two keys, and only the two private keys
    // sign.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Find reads two handles per call, so six results take calls returning 2, 2, 2 and then 0.
        EXPECT_EQ(module_.Find(s, c.pattern).size(), c.found);
    }

    CK_OBJECT_HANDLE handles[8];
    CK_ULONG count = 0;
    // Without an active search, both FindObjects and FindObjectsFinal are refused.
    EXPECT_EQ(module_->C_FindObjects(s, handles, 8, &count), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(module_->C_FindObjectsFinal(s), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(module_->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    // A second init while a search is active is refused rather than restarting the search.
    EXPECT_EQ(module_->C_FindObjectsInit(s, nullptr, 0), CKR_OPERATION_ACTIVE);
    // A null count pointer is refused, and the search stays active until the Final call below ends
    // it.
    EXPECT_EQ(module_->C_FindObjects(s, handles, 8, nullptr), CKR_ARGUMENTS_BAD);
    ASSERT_EQ(module_->C_FindObjectsFinal(s), CKR_OK);
}

// Checks the values of the certificate, private key and public key for a single bound certificate,
// and how a template of several entries is answered entry by entry.
TEST_F(ModuleTest, AttributesOfTheThreeObjects) {
    Store().AddReplaceExistingInheritProperties(Bound(kCertUnoPem, "clave-uno"));
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = module_.Open();
    CK_ULONG certificate = CKO_CERTIFICATE, privateKey = CKO_PRIVATE_KEY, publicKey = CKO_PUBLIC_KEY;
    const auto certs = module_.Find(s, {Attr(CKA_CLASS, certificate)});
    const auto privs = module_.Find(s, {Attr(CKA_CLASS, privateKey)});
    const auto pubs = module_.Find(s, {Attr(CKA_CLASS, publicKey)});
    ASSERT_EQ(certs.size(), 1u);
    ASSERT_EQ(privs.size(), 1u);
    ASSERT_EQ(pubs.size(), 1u);

    const auto uno = crypto::X509Certificate::FromPem(kCertUnoPem);
    // The expected values come straight from the PEM, independent of the module.
    const auto key = uno.PublicKey();
    const Bytes id = platform::CertificateContext(uno).Sha1Hash();
    EXPECT_EQ(module_.Attribute(s, certs[0], CKA_VALUE), uno.Der());
    const Bytes label = module_.Attribute(s, certs[0], CKA_LABEL);
    EXPECT_EQ(std::string(label.begin(), label.end()), "Prueba Uno");
    // All three objects carry the same ID, which is how an application pairs a key with its
    // certificate.
    for (CK_OBJECT_HANDLE object : {certs[0], privs[0], pubs[0]})
        EXPECT_EQ(module_.Attribute(s, object, CKA_ID), id);
    for (CK_OBJECT_HANDLE object : {privs[0], pubs[0]}) {
        // Both keys report modulus, exponent and SubjectPublicKeyInfo taken from the certificate's
        // public key.
        EXPECT_EQ(module_.Attribute(s, object, CKA_MODULUS), key.Modulus());
        EXPECT_EQ(module_.Attribute(s, object, CKA_PUBLIC_EXPONENT), key.Exponent());
        EXPECT_EQ(module_.Attribute(s, object, CKA_PUBLIC_KEY_INFO), key.SubjectPublicKeyInfo());
    }
    // The subject, issuer and serial are DER, as the certificate holds them.
    const Bytes der = uno.Der();
    // True when the given bytes occur verbatim inside the certificate's DER, which is how the
    // subject, issuer and serial are shown to be the certificate's own encoding.
    auto within = [&](const Bytes& part) {
        return std::search(der.begin(), der.end(), part.begin(), part.end()) != der.end();
    };
    for (CK_ATTRIBUTE_TYPE type : {CKA_SUBJECT, CKA_ISSUER, CKA_SERIAL_NUMBER}) {
        const Bytes value = module_.Attribute(s, certs[0], type);
        ASSERT_FALSE(value.empty());
        // Streams the attribute type so a failure names which attribute was missing.
        EXPECT_TRUE(within(value)) << type;
    }

    // Flags of the private key: it signs and decrypts, and never leaves the agent.
    const std::map<CK_ATTRIBUTE_TYPE, CK_BBOOL> flags = {
        {CKA_SIGN, CK_TRUE},          {CKA_DECRYPT, CK_TRUE},         {CKA_SENSITIVE, CK_TRUE},
        {CKA_EXTRACTABLE, CK_FALSE},  {CKA_ALWAYS_AUTHENTICATE, CK_FALSE}, {CKA_PRIVATE, CK_FALSE},
        {CKA_NEVER_EXTRACTABLE, CK_TRUE}, {CKA_TOKEN, CK_TRUE},       {CKA_MODIFIABLE, CK_FALSE},
    };
    for (const auto& [type, value] : flags)
        EXPECT_EQ(module_.Attribute(s, privs[0], type), Bytes{value}) << type;
    CK_ULONG bits = 0;
    // Attr gives sizeof(CK_ULONG) as the length, so the number is written straight into bits.
    CK_ATTRIBUTE bitsAttribute = Attr(CKA_MODULUS_BITS, bits);
    ASSERT_EQ(module_->C_GetAttributeValue(s, pubs[0], &bitsAttribute, 1), CKR_OK);
    // The 2048-bit test key is why the modulus size query below expects 256 bytes.
    EXPECT_EQ(bits, 2048u);

    // Size query, short buffer, sensitive and unknown attributes in one template: each entry
    // gets its own answer and the call reports a failure.
    std::uint8_t shortBuffer[4];
    std::uint8_t labelBuffer[64];
    // The entries answer in order: a modulus size query, an exponent into a 1-byte buffer, a
    // sensitive private exponent, CKA_VALUE_LEN which the private key does not have, and a label
    // that fits.
    CK_ATTRIBUTE mixed[] = {
        {CKA_MODULUS, nullptr, 0},
        {CKA_PUBLIC_EXPONENT, shortBuffer, 1},
        {CKA_PRIVATE_EXPONENT, labelBuffer, sizeof labelBuffer},
        {CKA_VALUE_LEN, labelBuffer, sizeof labelBuffer},
        {CKA_LABEL, labelBuffer, sizeof labelBuffer},
    };
    const CK_RV rv = module_->C_GetAttributeValue(s, privs[0], mixed, 5);
    // Several entries fail, each in a different way, so any of the three matching codes is
    // accepted as the call's result.
    EXPECT_TRUE(rv == CKR_ATTRIBUTE_SENSITIVE || rv == CKR_ATTRIBUTE_TYPE_INVALID ||
                rv == CKR_BUFFER_TOO_SMALL)
        << rv;
    // 2048 bits divided by 8 gives 256 bytes, reported even though no buffer was given.
    EXPECT_EQ(mixed[0].ulValueLen, 256u);
    EXPECT_EQ(mixed[1].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(mixed[2].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(mixed[3].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    // The label is still copied, ten bytes, despite the failures of the entries before it.
    EXPECT_EQ(mixed[4].ulValueLen, 10u);
    EXPECT_EQ(std::memcmp(labelBuffer, "Prueba Uno", 10), 0);
    CK_ATTRIBUTE sensitive = {CKA_PRIME_1, nullptr, 0};
    // Sensitivity is reported even for a size query with no buffer.
    EXPECT_EQ(module_->C_GetAttributeValue(s, privs[0], &sensitive, 1), CKR_ATTRIBUTE_SENSITIVE);
    CK_ATTRIBUTE tooSmall = {CKA_VALUE, shortBuffer, sizeof shortBuffer};
    // The certificate's DER is longer than four bytes.
    EXPECT_EQ(module_->C_GetAttributeValue(s, certs[0], &tooSmall, 1), CKR_BUFFER_TOO_SMALL);
    // 9999 is not a handle the module gave out in this session.
    EXPECT_EQ(module_->C_GetAttributeValue(s, 9999, &tooSmall, 1), CKR_OBJECT_HANDLE_INVALID);
    // A null template with a count of 1 is refused.
    EXPECT_EQ(module_->C_GetAttributeValue(s, certs[0], nullptr, 1), CKR_ARGUMENTS_BAD);
}

TEST_F(ModuleTest, ObjectsFollowTheStore) {
    Store().AddReplaceExistingInheritProperties(Bound(kCertUnoPem, "clave-uno"));
    Store().AddReplaceExistingInheritProperties(Bound(kCertDosPem, "clave-dos"));
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = module_.Open();
    CK_ULONG certificate = CKO_CERTIFICATE;
    const auto before = module_.Find(s, {Attr(CKA_CLASS, certificate)});
    ASSERT_EQ(before.size(), 2u);
    // Keys each handle by its certificate's label, so the same objects can be found again after
    // the store changes.
    std::map<std::string, CK_OBJECT_HANDLE> byLabel;
    for (CK_OBJECT_HANDLE h : before) {
        const Bytes label = module_.Attribute(s, h, CKA_LABEL);
        byLabel[std::string(label.begin(), label.end())] = h;
    }

    // The agent loads one more and removes one: the next search shows it.
    Store().AddReplaceExistingInheritProperties(Bound(kCertTresPem, "clave-tres"));
    // The changes happen after the session is open; the next search in that same session must
    // reflect them.
    Store().Delete(platform::CertificateContext(crypto::X509Certificate::FromPem(kCertUnoPem)));
    const auto after = module_.Find(s, {Attr(CKA_CLASS, certificate)});
    // The second certificate stays and the third is added, so the count is still two.
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(std::find(after.begin(), after.end(), byLabel["Prueba Dos"]), after.end())
        << "a certificate that stayed keeps its handle";
    CK_ATTRIBUTE value = {CKA_VALUE, nullptr, 0};
    // The removed certificate's handle is now invalid in the session that found it.
    EXPECT_EQ(module_->C_GetAttributeValue(s, byLabel["Prueba Uno"], &value, 1),
              CKR_OBJECT_HANDLE_INVALID);

    // A new session sees the store as it is too.
    Store().Delete(platform::CertificateContext(crypto::X509Certificate::FromPem(kCertDosPem)));
    // A session opened after the second certificate is removed must not resolve that certificate's
    // old handle either.
    const CK_SESSION_HANDLE fresh = module_.Open();
    EXPECT_EQ(module_->C_GetAttributeValue(fresh, byLabel["Prueba Dos"], &value, 1),
              CKR_OBJECT_HANDLE_INVALID);
}

// Four threads search and read labels in their own sessions while the main thread keeps adding and
// removing the second certificate.
TEST_F(ModuleTest, SessionsOfSeveralThreadsWhileTheStoreChanges) {
    Store().AddReplaceExistingInheritProperties(Bound(kCertUnoPem, "clave-uno"));
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    // Each thread opens its own serial session and uses only that one.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            CK_SESSION_HANDLE s = CK_INVALID_HANDLE;
            if (module_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
                failed = true;
                return;
            }
            for (int i = 0; i < 40; ++i) {
                CK_OBJECT_HANDLE found[8];
                CK_ULONG count = 0;
                // A certificate's three objects appear or vanish together, so every count is a
                // multiple of 3: 3 or 6 here, which fits the buffer of 8 in a single call.
                if (module_->C_FindObjectsInit(s, nullptr, 0) != CKR_OK ||
                    module_->C_FindObjects(s, found, 8, &count) != CKR_OK ||
                    module_->C_FindObjectsFinal(s) != CKR_OK || count % 3 != 0)
                    failed = true;
                for (CK_ULONG k = 0; k < count; ++k) {
                    CK_ATTRIBUTE label = {CKA_LABEL, nullptr, 0};
                    // A size query only; it just has to resolve the handle or report it gone.
                    const CK_RV rv = module_->C_GetAttributeValue(s, found[k], &label, 1);
                    // The object may have left the store since the search.
                    if (rv != CKR_OK && rv != CKR_OBJECT_HANDLE_INVALID) failed = true;
                }
            }
            // The result is ignored, because failures that matter were already recorded.
            module_->C_CloseSession(s);
        });
    }
    // Even turns add and odd turns delete: 20 adds and 20 deletes, ending with the certificate
    // removed.
    const auto dos = Bound(kCertDosPem, "clave-dos");
    for (int i = 0; i < 40; ++i) {
        if (i % 2 == 0)
            Store().AddReplaceExistingInheritProperties(dos);
        else
            Store().Delete(dos);
    }
    // Joining before the check makes every thread's writes to the shared flag visible.
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(failed);
}

// ---- Refusals before the agent is asked

TEST_F(ModuleTest, OperationsRefusedBeforeTheAgent) {
    Store().AddReplaceExistingInheritProperties(Bound(kCertUnoPem, "clave-uno"));
    ASSERT_EQ(module_->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE s = module_.Open();
    CK_ULONG certificate = CKO_CERTIFICATE, privateKey = CKO_PRIVATE_KEY, publicKey = CKO_PUBLIC_KEY;
    // at(0) throws if a search comes back empty, instead of reading past the end.
    const CK_OBJECT_HANDLE cert = module_.Find(s, {Attr(CKA_CLASS, certificate)}).at(0);
    const CK_OBJECT_HANDLE priv = module_.Find(s, {Attr(CKA_CLASS, privateKey)}).at(0);
    const CK_OBJECT_HANDLE pub = module_.Find(s, {Attr(CKA_CLASS, publicKey)}).at(0);

    // A salt of 32 bytes matches the SHA-256 digest length, the only combination accepted; a salt
    // of 20, MGF1 with SHA-1, or SHA-1 as the hash is each refused.
    CK_RSA_PKCS_PSS_PARAMS pss256 = {CKM_SHA256, CKG_MGF1_SHA256, 32};
    CK_RSA_PKCS_PSS_PARAMS pssShortSalt = {CKM_SHA256, CKG_MGF1_SHA256, 20};
    CK_RSA_PKCS_PSS_PARAMS pssOtherMgf = {CKM_SHA256, CKG_MGF1_SHA1, 32};
    CK_RSA_PKCS_PSS_PARAMS pssSha1 = {CKM_SHA_1, CKG_MGF1_SHA1, 20};
    // Only OAEP with SHA-1, MGF1 with SHA-1 and no label gets past the checks: SHA-256 and a
    // one-byte label are each refused.
    CK_RSA_PKCS_OAEP_PARAMS oaepSha256 = {CKM_SHA256, CKG_MGF1_SHA256, CKZ_DATA_SPECIFIED, nullptr, 0};
    std::uint8_t label[] = {'x'};
    CK_RSA_PKCS_OAEP_PARAMS oaepLabel = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, label, 1};
    CK_RSA_PKCS_OAEP_PARAMS oaepSha1 = {CKM_SHA_1, CKG_MGF1_SHA1, CKZ_DATA_SPECIFIED, nullptr, 0};
    // Four bytes given as a parameter to CKM_RSA_PKCS, which takes none.
    std::uint8_t stray[4] = {};
    const struct {
        const char* name;
        bool sign;
        CK_MECHANISM mechanism;
        CK_OBJECT_HANDLE key;
        CK_RV rv;
    } cases[] = {
        {"certificate as key", true, {CKM_SHA256_RSA_PKCS, nullptr, 0}, cert, CKR_KEY_HANDLE_INVALID},
        {"unknown key", true, {CKM_SHA256_RSA_PKCS, nullptr, 0}, 4242, CKR_KEY_HANDLE_INVALID},
        {"public key signs", true, {CKM_SHA256_RSA_PKCS, nullptr, 0}, pub,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        {"SHA-1 signature", true, {CKM_SHA1_RSA_PKCS, nullptr, 0}, priv, CKR_MECHANISM_INVALID},
        {"OAEP signs", true, {CKM_RSA_PKCS_OAEP, &oaepSha1, sizeof oaepSha1}, priv,
         CKR_MECHANISM_INVALID},
        {"PKCS#1 with a parameter", true, {CKM_RSA_PKCS, stray, sizeof stray}, priv,
         CKR_MECHANISM_PARAM_INVALID},
        {"PSS without parameters", true, {CKM_RSA_PKCS_PSS, nullptr, 0}, priv,
         CKR_MECHANISM_PARAM_INVALID},
        {"PSS with a short salt", true, {CKM_RSA_PKCS_PSS, &pssShortSalt, sizeof pssShortSalt}, priv,
         CKR_MECHANISM_PARAM_INVALID},
        {"PSS with another MGF", true, {CKM_SHA256_RSA_PKCS_PSS, &pssOtherMgf, sizeof pssOtherMgf},
         priv, CKR_MECHANISM_PARAM_INVALID},
        {"PSS with SHA-1", true, {CKM_RSA_PKCS_PSS, &pssSha1, sizeof pssSha1}, priv,
         CKR_MECHANISM_PARAM_INVALID},
        {"SHA-384 PSS with SHA-256 parameters", true,
         {CKM_SHA384_RSA_PKCS_PSS, &pss256, sizeof pss256}, priv, CKR_MECHANISM_PARAM_INVALID},
        {"decrypt with a signature mechanism", false, {CKM_SHA256_RSA_PKCS, nullptr, 0}, priv,
         CKR_MECHANISM_INVALID},
        {"OAEP with SHA-256", false, {CKM_RSA_PKCS_OAEP, &oaepSha256, sizeof oaepSha256}, priv,
         CKR_MECHANISM_PARAM_INVALID},
        {"OAEP with a label", false, {CKM_RSA_PKCS_OAEP, &oaepLabel, sizeof oaepLabel}, priv,
         CKR_MECHANISM_PARAM_INVALID},
        {"public key decrypts", false, {CKM_RSA_PKCS, nullptr, 0}, pub,
         CKR_KEY_FUNCTION_NOT_PERMITTED},
        // Everything right, but no agent runs in this test.
        {"sign without an agent", true, {CKM_SHA256_RSA_PKCS_PSS, &pss256, sizeof pss256}, priv,
         CKR_DEVICE_ERROR},
        {"decrypt without an agent", false, {CKM_RSA_PKCS_OAEP, &oaepSha1, sizeof oaepSha1}, priv,
         CKR_DEVICE_ERROR},
    };
    // Each case is copied, because the init calls take a non-const pointer to the mechanism.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // The sign flag chooses C_SignInit or C_DecryptInit with the same session, mechanism and
        // key.
        const CK_RV rv = c.sign ? module_->C_SignInit(s, &c.mechanism, c.key)
                                : module_->C_DecryptInit(s, &c.mechanism, c.key);
        EXPECT_EQ(rv, c.rv);
    }

    // No operation was left under way by any refusal.
    std::uint8_t data[32] = {}, out[256];
    // 256 bytes is the size of a signature made with the 2048-bit key.
    CK_ULONG outLength = sizeof out;
    // Not even the CKR_DEVICE_ERROR cases left a sign or decrypt operation active.
    EXPECT_EQ(module_->C_Sign(s, data, sizeof data, out, &outLength), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(module_->C_SignUpdate(s, data, sizeof data), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(module_->C_SignFinal(s, out, &outLength), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(module_->C_Decrypt(s, out, sizeof out, data, &outLength),
              CKR_OPERATION_NOT_INITIALIZED);
    // A null mechanism is refused on a valid session.
    EXPECT_EQ(module_->C_SignInit(s, nullptr, priv), CKR_ARGUMENTS_BAD);
    // With an invalid handle and a null mechanism together, the handle error wins, so the session
    // is checked before the arguments.
    EXPECT_EQ(module_->C_SignInit(s + 99, nullptr, priv), CKR_SESSION_HANDLE_INVALID);
}

}  // namespace
}  // namespace zentrika::test::pkcs11
