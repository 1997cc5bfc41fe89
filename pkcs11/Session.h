#pragma once

// One session of an application and the operations it has under way: at most one search, one
// signature and one decryption. A session is used by one call at a time (the library holds its
// lock for the whole of each call), so it needs no lock of its own inside.
//
// The rules of each step are here: which step may follow which, when an operation ends (a
// result, or a failure, ends it; a size query or a short buffer leaves it under way), and how
// an answer of the agent becomes the step's code.

#include <memory>
#include <optional>
#include <vector>

#include "pkcs11/Cryptoki.h"
#include "pkcs11/Locking.h"
#include "pkcs11/Operations.h"
#include "pkcs11/Token.h"

namespace zentrika::pkcs11 {

// Where a step that hands back bytes (C_Sign, C_SignFinal, C_Decrypt) writes them: a null
// `data` asks for the size, a short one gets CKR_BUFFER_TOO_SMALL with the size needed.
struct OutputBuffer {
    CK_BYTE_PTR data = nullptr;
    CK_ULONG_PTR length = nullptr;  // never null
};

class Session {
public:
    Session(CK_FLAGS flags, std::unique_ptr<Lock> lock);

    CK_FLAGS Flags() const { return flags_; }
    Lock& CallLock() { return *lock_; }

    // ---- Search (C_FindObjectsInit, C_FindObjects, C_FindObjectsFinal)
    bool Finding() const { return find_.has_value(); }
    void StartFind(std::vector<CK_OBJECT_HANDLE> found);
    // Up to `max` more handles into `handles`; their count.
    CK_ULONG NextFound(CK_OBJECT_HANDLE_PTR handles, CK_ULONG max);
    void EndFind() { find_.reset(); }

    // ---- Signature (C_SignInit, C_Sign, C_SignUpdate, C_SignFinal)
    // The key of the signature under way; null when there is none.
    const TokenKey* SigningKey() const;
    // Starts a signature with a private-key object of the token (null: an unknown handle),
    // once the agent confirmed that it still serves that key.
    CK_RV StartSign(const Token& token, const CK_MECHANISM& mechanism,
                    std::shared_ptr<const TokenObject> key, EntryTrace& trace);
    CK_RV Sign(const AgentClient& agent, ByteView data, OutputBuffer signature, EntryTrace& trace);
    CK_RV SignUpdate(ByteView part);
    CK_RV SignFinal(const AgentClient& agent, OutputBuffer signature, EntryTrace& trace);
    // Ends the signature under way and answers `rv`.
    CK_RV EndSign(CK_RV rv);

    // ---- Decryption (C_DecryptInit, C_Decrypt)
    const TokenKey* DecryptingKey() const;
    CK_RV StartDecrypt(const Token& token, const CK_MECHANISM& mechanism,
                       std::shared_ptr<const TokenObject> key, EntryTrace& trace);
    CK_RV Decrypt(const AgentClient& agent, ByteView ciphertext, OutputBuffer plaintext,
                  EntryTrace& trace);
    CK_RV EndDecrypt(CK_RV rv);

private:
    CK_RV FinishSignature(const AgentClient& agent, OutputBuffer signature, EntryTrace& trace);

    const CK_FLAGS flags_;
    std::unique_ptr<Lock> lock_;
    std::optional<FindOperation> find_;
    std::unique_ptr<SignOperation> sign_;
    std::unique_ptr<DecryptOperation> decrypt_;
};

}  // namespace zentrika::pkcs11
