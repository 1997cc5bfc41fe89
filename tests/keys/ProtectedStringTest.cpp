/*
 * Checks ProtectedString, a buffer created from text that reads back as UTF-8 bytes, copies into
 * an independent buffer, and becomes unusable once released. The tests cover round trips of empty,
 * multi-byte and NUL-containing text, and an InvalidState error on every use after release. They
 * also cover a race in which one thread copies the current buffer while another swaps it under a
 * mutex and releases the old one.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/keys/ProtectedString.h"
#include "platform/Error.h"

namespace zentrika::agent {
namespace {

std::string Plain(const ProtectedString& buffer) {
    const SecureBytes utf8 = buffer.ReadUtf8();
    return std::string(utf8.begin(), utf8.end());
}

// Passes only when the action throws an Error of kind InvalidState. Returning normally records a
// failure, and exceptions of other types escape the test.
void ExpectInvalidState(const std::function<void()>& action, const std::string& what) {
    try {
        action();
        ADD_FAILURE() << what << ": no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidState) << what;
    }
}

TEST(ProtectedStringTest, ReadsBackTheSealedTextAndCopiesOutliveTheOriginal) {
    // The length argument keeps the embedded NUL, because the pointer-only constructor would stop
    // at it. Length must then report 6.
    for (const std::string& text : {std::string(), std::string("a"), std::string("contraseña"),
                                    std::string("\xF0\x9F\x98\x80x"), std::string("nul\0in", 6)}) {
        const auto buffer = ProtectedString::Create(text);
        EXPECT_EQ(buffer->Length(), text.size());
        EXPECT_EQ(Plain(*buffer), text);
        // The copy is taken before the original is released, and it must still read back the full
        // text afterwards.
        const auto copy = buffer->Copy();
        buffer->Release();
        EXPECT_EQ(Plain(*copy), text);
    }
}

TEST(ProtectedStringTest, EveryUseOfAReleasedBufferIsAnInvalidStateError) {
    const auto buffer = ProtectedString::Create("secret");
    buffer->Release();
    buffer->Release();  // releasing twice is harmless
    EXPECT_TRUE(buffer->IsReleased());
    ExpectInvalidState([&] { (void)buffer->Length(); }, "Length");
    ExpectInvalidState([&] { (void)buffer->Copy(); }, "Copy");
    ExpectInvalidState([&] { (void)buffer->ReadUtf8(); }, "ReadUtf8");
}

// A key operation copies the held buffer while the UI thread replaces and releases it: each
// copy either has the whole content or fails cleanly.
TEST(ProtectedStringTest, CopyingWhileAnotherThreadReleasesFailsCleanly) {
    std::shared_ptr<ProtectedString> held = ProtectedString::Create("password-0");
    std::mutex slot;  // stands for the service's swap of its field
    std::atomic<bool> done{false};
    std::atomic<int> copies{0}, refused{0}, wrong{0};

    std::thread worker([&] {
        while (!done) {
            std::shared_ptr<ProtectedString> current;
            {
                std::lock_guard lock(slot);
                // Only the fetch of the pointer is locked, and the copy happens outside the lock.
                // A release can therefore land between fetching and copying, which is the window
                // this test exercises.
                current = held;
            }
            try {
                const auto copy = current->Copy();
                const std::string plain = Plain(*copy);
                // A copy counts as wrong if its content does not start with "password-". An error
                // counts as wrong if its kind is anything other than InvalidState.
                if (plain.rfind("password-", 0) != 0) ++wrong;
                ++copies;
            } catch (const Error& e) {
                if (e.kind() != ErrorKind::InvalidState) ++wrong;
                ++refused;
            }
        }
    });
    // The releases start once the worker is copying, however the threads are scheduled.
    while (copies.load() + refused.load() == 0) std::this_thread::yield();
    // There are 200 swaps cycling through "password-0" to "password-9". Each old buffer is
    // released after the lock is dropped, while the worker may still be copying it.
    for (int i = 1; i <= 200; ++i) {
        auto next = ProtectedString::Create("password-" + std::to_string(i % 10));
        std::shared_ptr<ProtectedString> old;
        {
            std::lock_guard lock(slot);
            old = std::exchange(held, next);
        }
        old->Release();
    }
    done = true;
    worker.join();
    EXPECT_EQ(wrong.load(), 0);
    // At least one attempt is guaranteed by the wait loop before the swaps.
    EXPECT_GT(copies.load() + refused.load(), 0);
}

}  // namespace
}  // namespace zentrika::agent
