#pragma once

// The operations one session can have under way: a search, a signature, a decryption. Each
// keeps what it needs between the calls of its operation; secrets it holds are wiped.

#include <memory>
#include <optional>
#include <vector>

#include "pkcs11/Cryptoki.h"
#include "pkcs11/Mechanisms.h"
#include "pkcs11/ObjectCatalog.h"
#include "pkcs11/Trace.h"
#include "platform/DigestStream.h"
#include "protocol/AgentClient.h"

namespace zentrika::pkcs11 {

struct FindOperation {
    std::vector<CK_OBJECT_HANDLE> handles;
    std::size_t next = 0;
};

using protocol::AgentClient;

// The token's code for each outcome of a request to the agent, the one place they are mapped:
// a key the agent does not serve is an invalid key handle; an agent that is not there, refuses
// or breaks off is a device error.
CK_RV AgentStatus(protocol::AgentOutcome outcome);

// Turns a failed agent request into the token's code (AgentStatus), telling the trace why. A
// refusal is looked into with a public-key request, which tells an unknown key apart.
CK_RV AgentFailure(const AgentClient& agent, const TokenKey& key, protocol::AgentOutcome outcome,
                   EntryTrace& trace);

// Asks the agent whether it serves the key, with the public part the token shows.
CK_RV CheckKeyServed(const AgentClient& agent, const TokenKey& key, EntryTrace& trace);

class SignOperation {
public:
    SignOperation(const SignPlan& plan, std::shared_ptr<const TokenKey> key);

    const TokenKey& Key() const { return *key_; }
    CK_ULONG SignatureLength() const { return key_->Size(); }
    bool Continued() const { return continued_; }
    // One more part of the data (C_SignUpdate, or C_Sign's whole data).
    CK_RV Update(ByteView part, bool continued);
    // Has the agent sign what was given.
    CK_RV Finish(const AgentClient& agent, SecureBytes& signature, EntryTrace& trace);

private:
    SignPlan plan_;
    std::shared_ptr<const TokenKey> key_;
    std::optional<crypto::DigestStream> digest_;
    SecureBytes collected_;  // DigestInfo or hash given by the caller
    bool continued_ = false;
};

class DecryptOperation {
public:
    DecryptOperation(const DecryptPlan& plan, std::shared_ptr<const TokenKey> key);

    const TokenKey& Key() const { return *key_; }
    std::size_t CiphertextLength() const { return key_->Size(); }
    // The plaintext of `ciphertext`, asked of the agent once: a caller whose buffer was too
    // small gets the same result on its next call.
    CK_RV Plaintext(const AgentClient& agent, ByteView ciphertext, const SecureBytes*& plaintext,
                    EntryTrace& trace);
    // The size to report before the agent was asked: no plaintext is longer than the key.
    std::size_t SizeBound() const { return result_ ? result_->size() : key_->Size(); }

private:
    DecryptPlan plan_;
    std::shared_ptr<const TokenKey> key_;
    Bytes ciphertext_;
    std::optional<SecureBytes> result_;
};

}  // namespace zentrika::pkcs11
