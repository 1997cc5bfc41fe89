/*
 * Maps each answer of the agent to a token return code, and carries out the signature and
 * decryption steps that a session keeps between calls. Row looks an outcome up in kAgentStatuses,
 * and AgentStatus and AgentFailure read its code and trace reason from that row. CheckKeyServed
 * runs when an operation starts. SignOperation gathers data through Update and sends one hash to
 * the agent in Finish. DecryptOperation asks the agent once per ciphertext and keeps the plaintext
 * for repeated calls.
 */
#include "pkcs11/Operations.h"

#include <algorithm>

#include "protocol/Messages.h"

namespace zentrika::pkcs11 {

namespace {

using protocol::AgentOutcome;

struct OutcomeStatus {
    AgentOutcome outcome;
    CK_RV rv;
    const char* reason;  // for the trace
};

// Running out of memory inside the client call reaches the token as an agent it could not
// ask, as it always has.
constexpr OutcomeStatus kAgentStatuses[] = {
    {AgentOutcome::Done, CKR_OK, nullptr},
    {AgentOutcome::NotLoaded, CKR_KEY_HANDLE_INVALID, "agent: not loaded"},
    {AgentOutcome::Refused, CKR_DEVICE_ERROR, "agent: refused"},
    {AgentOutcome::Unreachable, CKR_DEVICE_ERROR, "agent: unreachable"},
    {AgentOutcome::Failed, CKR_DEVICE_ERROR, "agent: failed"},
    {AgentOutcome::OutOfMemory, CKR_DEVICE_ERROR, "agent: out of memory"},
};

// Linear search over the six rows; Done has no reason, so its trace entry is null.
const OutcomeStatus& Row(AgentOutcome outcome) {
    for (const OutcomeStatus& row : kAgentStatuses) {
        if (row.outcome == outcome) return row;
    }
    // An outcome with no row falls back to the row indexed by AgentOutcome::Failed's value.
    return kAgentStatuses[static_cast<std::size_t>(AgentOutcome::Failed)];
}

}  // namespace

CK_RV AgentStatus(AgentOutcome outcome) {
    return Row(outcome).rv;
}

CK_RV AgentFailure(const AgentClient& agent, const TokenKey& key, AgentOutcome outcome,
                   EntryTrace& trace) {
    trace.Reason(Row(outcome).reason);
    // A refusal costs a second request: if the agent then says NotLoaded, the caller gets
    // CKR_KEY_HANDLE_INVALID instead of the device error that Refused maps to.
    if (outcome == AgentOutcome::Refused &&
        agent.PublicKey(key.keyName).outcome == AgentOutcome::NotLoaded) {
        trace.Reason("agent: refused, key not loaded");
        return CKR_KEY_HANDLE_INVALID;
    }
    return AgentStatus(outcome);
}

CK_RV CheckKeyServed(const AgentClient& agent, const TokenKey& key, EntryTrace& trace) {
    // Compares the agent's current public key under keyName with the modulus and exponent the
    // catalogue read from the certificate.
    const protocol::AgentAnswer served = agent.PublicKey(key.keyName);
    if (!served.done()) {
        trace.Reason(Row(served.outcome).reason);
        return AgentStatus(served.outcome);
    }
    const auto blob = protocol::DecodeRsaPublicBlob(served.payload);
    if (!blob) {
        trace.Reason("agent: public key not usable");
        return CKR_DEVICE_ERROR;
    }
    // Another key under the same name (the agent reloaded other certificates): the object
    // the caller holds no longer names the agent's key.
    if (blob->modulus != key.modulus || blob->exponent != key.exponent) {
        trace.Reason("agent: another key under the name");
        return CKR_KEY_HANDLE_INVALID;
    }
    return CKR_OK;
}

SignOperation::SignOperation(const SignPlan& plan, std::shared_ptr<const TokenKey> key)
    : plan_(plan), key_(std::move(key)) {
    // Only Message input is hashed here; DigestInfo and Hash input are collected as given and
    // checked in Finish.
    if (plan_.input == SignPlan::Input::Message) digest_.emplace(plan_.hash);
}

CK_RV SignOperation::Update(ByteView part, bool continued) {
    // Sticky: once any part came through C_SignUpdate it stays true, which Session::Sign uses to
    // refuse a one-part C_Sign.
    continued_ = continued_ || continued;
    if (digest_) {
        digest_->Update(part);
        return CKR_OK;
    }
    // A DigestInfo or a hash is never longer than the key.
    if (collected_.size() + part.size() > key_->Size()) return CKR_DATA_LEN_RANGE;
    collected_.insert(collected_.end(), part.begin(), part.end());
    return CKR_OK;
}

CK_RV SignOperation::Finish(const AgentClient& agent, SecureBytes& signature, EntryTrace& trace) {
    SecureBytes hash;
    switch (plan_.input) {
        case SignPlan::Input::DigestInfo: {
            // Only the hash inside the DigestInfo goes to the agent; the algorithm comes from the
            // plan's agentFlags.
            auto info = ParseDigestInfo(collected_);
            if (!info) return CKR_DATA_INVALID;
            hash.assign(info->hash.begin(), info->hash.end());
            break;
        }
        case SignPlan::Input::Hash:
            // The given hash must have exactly the length of the plan's digest algorithm.
            if (collected_.size() != crypto::DigestLength(plan_.hash)) return CKR_DATA_LEN_RANGE;
            hash = collected_;
            break;
        case SignPlan::Input::Message: {
            const Bytes digest = digest_->Finish();
            hash.assign(digest.begin(), digest.end());
            break;
        }
    }
    const protocol::AgentAnswer answer = agent.SignHash(hash, key_->keyName, plan_.agentFlags);
    if (!answer.done()) return AgentFailure(agent, *key_, answer.outcome, trace);
    // Example: a 256-byte key and a 255-byte answer give one leading zero byte and a 256-byte
    // signature.
    if (answer.payload.size() > key_->Size()) {
        trace.Reason("agent: signature longer than the key");
        return CKR_DEVICE_ERROR;
    }
    // A signature is as long as the modulus; keep leading zero bytes that an encoder dropped.
    signature.assign(key_->Size() - answer.payload.size(), 0);
    signature.insert(signature.end(), answer.payload.begin(), answer.payload.end());
    return CKR_OK;
}

DecryptOperation::DecryptOperation(const DecryptPlan& plan, std::shared_ptr<const TokenKey> key)
    : plan_(plan), key_(std::move(key)) {}

CK_RV DecryptOperation::Plaintext(const AgentClient& agent, ByteView ciphertext,
                                  const SecureBytes*& plaintext, EntryTrace& trace) {
    // A repeated call with the same ciphertext reuses the stored plaintext; a different ciphertext
    // asks the agent again.
    if (!result_ ||
        !std::equal(ciphertext.begin(), ciphertext.end(), ciphertext_.begin(), ciphertext_.end())) {
        // Cleared before the request, so a failed request leaves no plaintext of an earlier
        // ciphertext behind.
        result_.reset();
        protocol::AgentAnswer answer = agent.Decrypt(ciphertext, key_->keyName, plan_.agentFlags);
        if (!answer.done()) return AgentFailure(agent, *key_, answer.outcome, trace);
        ciphertext_.assign(ciphertext.begin(), ciphertext.end());
        result_ = std::move(answer.payload);
    }
    plaintext = &*result_;
    return CKR_OK;
}

}  // namespace zentrika::pkcs11
