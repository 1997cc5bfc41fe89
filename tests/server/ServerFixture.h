/*
 * Gives each server test a Server built on the fixture's TestServices, under a pipe name of its
 * own. The error subscriber is attached before Start, so every ServerError the server raises, even
 * during start-up, lands in a list the test can read.
 */
#pragma once

// A running Server on a pipe name of its own, the test services behind it, and the reports it
// raised.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/Server.h"
#include "tests/support/server/TestPipeClient.h"
#include "tests/support/server/TestServices.h"
#include "tests/support/WaitUntil.h"

namespace zentrika::test {

class ServerFixture : public ::testing::Test {
protected:
    // Destroying the server here stops it before mutex_ and reports_, which are declared after it
    // and so destroyed first, could be reached by its error callback.
    void TearDown() override { server_.reset(); }

    static std::string FreshPipeName() {
        // A process-wide counter gives each call a distinct name, so servers in successive tests
        // never share a pipe.
        static std::atomic<int> counter{0};
        return "ZentrikaPipeTest" + std::to_string(counter.fetch_add(1));
    }

    // Builds and starts a server; the default read time-out is short so that cases that stop
    // sending end quickly.
    server::Server& StartServer(server::ServerOptions options = DefaultOptions()) {
        // Only the default name is replaced; a name the test set itself, such as one already held,
        // is kept.
        if (options.pipeName == platform::kPipeName) options.pipeName = FreshPipeName();
        pipeName_ = options.pipeName;
        server_ = std::make_unique<server::Server>(services_.sign, services_.cert,
                                                   services_.decrypt, options);
        Watch(*server_);
        server_->Start();
        return *server_;
    }

    static server::ServerOptions DefaultOptions() {
        server::ServerOptions options;
        options.readTimeout = std::chrono::milliseconds(500);
        return options;
    }

    void Watch(server::Server& server) {
        server.ServerError.Subscribe(
            [this](const server::Server&, const server::ServerErrorEventArgs& args) {
                // Pushes and reads both take mutex_, and Reports hands back a copy, so a test
                // never walks a list that the callback is changing.
                std::lock_guard lock(mutex_);
                reports_.push_back(args);
            });
    }

    std::vector<server::ServerErrorEventArgs> Reports() {
        std::lock_guard lock(mutex_);
        return reports_;
    }

    TestPipeClient Connect() { return TestPipeClient::Connect(pipeName_); }
    // Each exchange opens a new connection of its own.
    Response Exchange(std::uint32_t type, ByteView payload) {
        return Connect().Exchange(type, payload);
    }

    TestServices services_;
    std::string pipeName_;
    std::unique_ptr<server::Server> server_;

private:
    std::mutex mutex_;
    std::vector<server::ServerErrorEventArgs> reports_;
};

}  // namespace zentrika::test
