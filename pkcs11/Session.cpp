/*
 * Carries out each step of a session's search, signature and decryption, deciding when an
 * operation ends. CheckOutput sorts an output buffer into size query, short buffer or fit. Sign
 * and SignFinal both end in FinishSignature, which releases the operation before asking the agent.
 * Decrypt asks DecryptOperation for the plaintext, which caches it so a short buffer can be
 * retried. StartSign and StartDecrypt must run first, since the later steps dereference sign_ and
 * decrypt_ without checking.
 */
#include "pkcs11/Session.h"

#include <algorithm>
#include <cstring>

namespace zentrika::pkcs11 {
namespace {

enum class Output { SizeOnly, TooSmall, Fits };

// A null buffer asks for the size, a short one gets the size; both leave the operation under
// way.
Output CheckOutput(OutputBuffer buffer, std::size_t needed) {
    // length is written in both the size-only and too-small cases, so the caller learns the size
    // either way.
    if (buffer.data == nullptr) {
        *buffer.length = needed;
        return Output::SizeOnly;
    }
    if (*buffer.length < needed) {
        *buffer.length = needed;
        return Output::TooSmall;
    }
    return Output::Fits;
}

}  // namespace

Session::Session(CK_FLAGS flags, std::unique_ptr<Lock> lock)
    : flags_(flags), lock_(std::move(lock)) {}

// ---- Search

void Session::StartFind(std::vector<CK_OBJECT_HANDLE> found) {
    find_ = FindOperation{std::move(found), 0};
}

CK_ULONG Session::NextFound(CK_OBJECT_HANDLE_PTR handles, CK_ULONG max) {
    // Example: 5 found handles, next at 3 and max 10 give n = 2, and later calls return 0.
    const std::size_t n = std::min<std::size_t>(max, find_->handles.size() - find_->next);
    std::copy_n(find_->handles.begin() + static_cast<std::ptrdiff_t>(find_->next), n, handles);
    find_->next += n;
    return n;
}

// ---- Signature

const TokenKey* Session::SigningKey() const {
    return sign_ ? &sign_->Key() : nullptr;
}

CK_RV Session::StartSign(const Token& token, const CK_MECHANISM& mechanism,
                         std::shared_ptr<const TokenObject> key, EntryTrace& trace) {
    std::shared_ptr<const TokenKey> tokenKey;
    if (const CK_RV rv = PrivateKeyOf(key.get(), tokenKey); rv != CKR_OK) return rv;
    SignPlan plan;
    if (const CK_RV rv = PlanSignature(mechanism, plan); rv != CKR_OK) return rv;
    if (const CK_RV rv = CheckKeyServed(token.Agent(), *tokenKey, trace); rv != CKR_OK) return rv;
    sign_ = std::make_unique<SignOperation>(plan, std::move(tokenKey));
    return CKR_OK;
}

CK_RV Session::Sign(const AgentClient& agent, ByteView data, OutputBuffer signature,
                    EntryTrace& trace) {
    // The signature stays under way, so the caller can still finish it with C_SignFinal.
    if (sign_->Continued()) return CKR_OPERATION_ACTIVE;  // C_SignUpdate began: C_SignFinal ends it
    // The data is taken only by the call that signs: a size query or a short buffer is asked
    // again with the same data.
    if (signature.data != nullptr && *signature.length >= sign_->SignatureLength()) {
        // Example: with a 256-byte signature, a null buffer or one of 100 bytes skips Update, so
        // the same data can be sent again without being collected twice.
        if (const CK_RV rv = sign_->Update(data, false); rv != CKR_OK) return EndSign(rv);
    }
    return FinishSignature(agent, signature, trace);
}

CK_RV Session::SignUpdate(ByteView part) {
    const CK_RV rv = sign_->Update(part, true);
    return rv == CKR_OK ? rv : EndSign(rv);
}

CK_RV Session::SignFinal(const AgentClient& agent, OutputBuffer signature, EntryTrace& trace) {
    return FinishSignature(agent, signature, trace);
}

CK_RV Session::FinishSignature(const AgentClient& agent, OutputBuffer signature,
                               EntryTrace& trace) {
    switch (CheckOutput(signature, sign_->SignatureLength())) {
        case Output::SizeOnly:
            return CKR_OK;
        case Output::TooSmall:
            return CKR_BUFFER_TOO_SMALL;
        case Output::Fits:
            break;
    }
    // Moving sign_ out ends the operation before the agent is asked, so a failed Finish needs no
    // EndSign.
    auto operation = std::move(sign_);  // ends here, whatever the outcome
    SecureBytes result;
    if (const CK_RV rv = operation->Finish(agent, result, trace); rv != CKR_OK) return rv;
    // The result always has SignatureLength bytes, which the Fits check above guarantees room for.
    std::memcpy(signature.data, result.data(), result.size());
    *signature.length = result.size();
    return CKR_OK;
}

CK_RV Session::EndSign(CK_RV rv) {
    sign_.reset();
    return rv;
}

// ---- Decryption

const TokenKey* Session::DecryptingKey() const {
    return decrypt_ ? &decrypt_->Key() : nullptr;
}

CK_RV Session::StartDecrypt(const Token& token, const CK_MECHANISM& mechanism,
                            std::shared_ptr<const TokenObject> key, EntryTrace& trace) {
    std::shared_ptr<const TokenKey> tokenKey;
    if (const CK_RV rv = PrivateKeyOf(key.get(), tokenKey); rv != CKR_OK) return rv;
    DecryptPlan plan;
    if (const CK_RV rv = PlanDecryption(mechanism, plan); rv != CKR_OK) return rv;
    if (const CK_RV rv = CheckKeyServed(token.Agent(), *tokenKey, trace); rv != CKR_OK) return rv;
    decrypt_ = std::make_unique<DecryptOperation>(plan, std::move(tokenKey));
    return CKR_OK;
}

CK_RV Session::Decrypt(const AgentClient& agent, ByteView ciphertext, OutputBuffer plaintext,
                       EntryTrace& trace) {
    // A wrong length ends the decryption, unlike a size query or a short buffer.
    if (ciphertext.size() != decrypt_->CiphertextLength())
        return EndDecrypt(CKR_ENCRYPTED_DATA_LEN_RANGE);
    // A size query before the agent was asked answers the bound, so it costs no request.
    if (plaintext.data == nullptr) {
        *plaintext.length = decrypt_->SizeBound();
        return CKR_OK;
    }
    const SecureBytes* result = nullptr;
    if (const CK_RV rv = decrypt_->Plaintext(agent, ciphertext, result, trace); rv != CKR_OK)
        return EndDecrypt(rv);
    // A short buffer returns without ending the operation; the next call with the same ciphertext
    // reuses the cached plaintext.
    if (CheckOutput(plaintext, result->size()) == Output::TooSmall) return CKR_BUFFER_TOO_SMALL;
    // An empty plaintext copies nothing but still reports length 0.
    if (!result->empty()) std::memcpy(plaintext.data, result->data(), result->size());
    *plaintext.length = result->size();
    return EndDecrypt(CKR_OK);
}

CK_RV Session::EndDecrypt(CK_RV rv) {
    decrypt_.reset();
    return rv;
}

}  // namespace zentrika::pkcs11
