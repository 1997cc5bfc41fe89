#include "pkcs11/Operations.h"

#include <algorithm>

namespace zentrika::pkcs11 {

CK_RV AgentFailure(const KeyAgent& agent, const TokenKey& key, AgentStatus status) {
    if (status == AgentStatus::NotLoaded) return CKR_KEY_HANDLE_INVALID;
    if (status == AgentStatus::Refused &&
        agent.PublicKey(key.keyName).status == AgentStatus::NotLoaded)
        return CKR_KEY_HANDLE_INVALID;
    return CKR_DEVICE_ERROR;
}

CK_RV CheckKeyServed(const KeyAgent& agent, const TokenKey& key) {
    const AgentPublicKey served = agent.PublicKey(key.keyName);
    if (served.status == AgentStatus::NotLoaded) return CKR_KEY_HANDLE_INVALID;
    if (served.status != AgentStatus::Ok) return CKR_DEVICE_ERROR;
    // Another key under the same name (the agent reloaded other certificates): the object
    // the caller holds no longer names the agent's key.
    if (served.modulus != key.modulus || served.exponent != key.exponent)
        return CKR_KEY_HANDLE_INVALID;
    return CKR_OK;
}

SignOperation::SignOperation(const SignPlan& plan, std::shared_ptr<const TokenKey> key)
    : plan_(plan), key_(std::move(key)) {
    if (plan_.input == SignPlan::Input::Message) digest_.emplace(plan_.hash);
}

CK_RV SignOperation::Update(ByteView part, bool continued) {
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

CK_RV SignOperation::Finish(const KeyAgent& agent, SecureBytes& signature) {
    SecureBytes hash;
    switch (plan_.input) {
        case SignPlan::Input::DigestInfo: {
            auto info = ParseDigestInfo(collected_);
            if (!info) return CKR_DATA_INVALID;
            hash.assign(info->hash.begin(), info->hash.end());
            break;
        }
        case SignPlan::Input::Hash:
            if (collected_.size() != crypto::DigestLength(plan_.hash)) return CKR_DATA_LEN_RANGE;
            hash = collected_;
            break;
        case SignPlan::Input::Message: {
            const Bytes digest = digest_->Finish();
            hash.assign(digest.begin(), digest.end());
            break;
        }
    }
    AgentReply reply = agent.SignHash(hash, key_->keyName, plan_.agentFlags);
    if (!reply.ok()) return AgentFailure(agent, *key_, reply.status);
    if (reply.payload.empty() || reply.payload.size() > key_->Size()) return CKR_DEVICE_ERROR;
    // A signature is as long as the modulus; keep leading zero bytes that an encoder dropped.
    signature.assign(key_->Size() - reply.payload.size(), 0);
    signature.insert(signature.end(), reply.payload.begin(), reply.payload.end());
    return CKR_OK;
}

DecryptOperation::DecryptOperation(const DecryptPlan& plan, std::shared_ptr<const TokenKey> key)
    : plan_(plan), key_(std::move(key)) {}

CK_RV DecryptOperation::Plaintext(const KeyAgent& agent, ByteView ciphertext,
                                  const SecureBytes*& plaintext) {
    if (!result_ || !std::equal(ciphertext.begin(), ciphertext.end(), ciphertext_.begin(),
                                ciphertext_.end())) {
        result_.reset();
        AgentReply reply = agent.Decrypt(ciphertext, key_->keyName, plan_.agentFlags);
        if (!reply.ok()) return AgentFailure(agent, *key_, reply.status);
        ciphertext_.assign(ciphertext.begin(), ciphertext.end());
        result_ = std::move(reply.payload);
    }
    plaintext = &*result_;
    return CKR_OK;
}

}  // namespace zentrika::pkcs11
