#pragma once

// An agent for the provider's tests on Windows: serves the real named pipe with the protocol's
// server half (tests/support/agent/RawPipeAgent) and answers public-key, sign and decrypt requests
// for one key name with one RSA key. Several workers, each with a listening instance ready
// while it serves, so that clients on several threads all find one.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/Crypto.h"
#include "platform/LocalPipe.h"

namespace zentrika::test::windows {

class KeyAgent {
public:
    KeyAgent(crypto::RsaPrivateKey key, std::string keyName, std::size_t workers = 8);
    ~KeyAgent();
    KeyAgent(const KeyAgent&) = delete;
    KeyAgent& operator=(const KeyAgent&) = delete;

    // Requests answered so far (of any kind).
    std::size_t Answered() const { return answered_.load(); }

private:
    void Work(std::shared_ptr<platform::PipeInstance> instance);
    void Serve(platform::PipeConnection& connection);

    crypto::RsaPrivateKey key_;
    std::string keyName_;
    platform::PipeServerEndpoint endpoint_;
    std::mutex mutex_;
    bool stopping_ = false;
    std::vector<std::shared_ptr<platform::PipeInstance>> listening_;
    std::vector<std::thread> workers_;
    std::atomic<std::size_t> answered_{0};
};

}  // namespace zentrika::test::windows
