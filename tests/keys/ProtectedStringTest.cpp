#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "agent/keys/ProtectedString.h"
#include "platform/Error.h"

namespace zentrika::agent {
namespace {

std::shared_ptr<ProtectedString> Make(std::u16string_view text) {
    auto buffer = ProtectedString::Create();
    for (char16_t unit : text) buffer->AppendChar(unit);
    return buffer;
}

std::u16string Plain(const ProtectedString& buffer) {
    std::u16string out;
    buffer.WithPlain([&](std::u16string_view plain) { out.assign(plain); });
    return out;
}

void ExpectInvalidState(const std::function<void()>& action, const std::string& what) {
    try {
        action();
        ADD_FAILURE() << what << ": no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::InvalidState) << what;
    }
}

TEST(ProtectedStringTest, HoldsTheAppendedCodeUnits) {
    for (const std::u16string& text :
         {std::u16string(), std::u16string(u"a"), std::u16string(u"contraseña"),
          std::u16string(u"\U0001F600x"), std::u16string(u"nul\0in", 6)}) {
        const auto buffer = Make(text);
        EXPECT_EQ(buffer->Length(), text.size());
        EXPECT_EQ(Plain(*buffer), text);
    }
}

TEST(ProtectedStringTest, AWholeTextSealedAtOnceIsReadOnlyAndReadsBackTheSame) {
    for (const std::u16string& text :
         {std::u16string(), std::u16string(u"contraseña"), std::u16string(u"nul\0in", 6)}) {
        const auto buffer = ProtectedString::CreateReadOnly(text);
        EXPECT_TRUE(buffer->IsReadOnly());
        EXPECT_EQ(buffer->Length(), text.size());
        EXPECT_EQ(Plain(*buffer), text);
        ExpectInvalidState([&] { buffer->AppendChar(u'!'); }, "append to read-only");
        const auto copy = buffer->Copy();
        copy->AppendChar(u'!');
        EXPECT_EQ(Plain(*copy), text + u"!");
    }
}

TEST(ProtectedStringTest, ReadOnlyRefusesAppendsAndCopiesAreIndependentAndWritable) {
    const auto original = Make(u"secret");
    original->MakeReadOnly();
    EXPECT_TRUE(original->IsReadOnly());
    ExpectInvalidState([&] { original->AppendChar(u'!'); }, "append to read-only");
    EXPECT_EQ(Plain(*original), u"secret");

    const auto copy = original->Copy();
    EXPECT_FALSE(copy->IsReadOnly());
    copy->AppendChar(u'!');
    EXPECT_EQ(Plain(*copy), u"secret!");
    EXPECT_EQ(Plain(*original), u"secret");

    original->Release();
    EXPECT_EQ(Plain(*copy), u"secret!");
}

TEST(ProtectedStringTest, EveryUseOfAReleasedBufferIsAnInvalidStateError) {
    const auto buffer = Make(u"secret");
    buffer->Release();
    buffer->Release();  // releasing twice is harmless
    EXPECT_TRUE(buffer->IsReleased());
    ExpectInvalidState([&] { buffer->AppendChar(u'x'); }, "AppendChar");
    ExpectInvalidState([&] { buffer->MakeReadOnly(); }, "MakeReadOnly");
    ExpectInvalidState([&] { (void)buffer->IsReadOnly(); }, "IsReadOnly");
    ExpectInvalidState([&] { (void)buffer->Length(); }, "Length");
    ExpectInvalidState([&] { (void)buffer->Copy(); }, "Copy");
    ExpectInvalidState([&] { buffer->WithPlain([](std::u16string_view) {}); }, "WithPlain");
}

TEST(ProtectedStringTest, AFailingUseLeavesTheBufferIntact) {
    const auto buffer = Make(u"secret");
    EXPECT_THROW(buffer->WithPlain([](std::u16string_view) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_EQ(Plain(*buffer), u"secret");
}

// A key operation copies the held buffer while the UI thread replaces and releases it: each
// copy either has the whole content or fails cleanly.
TEST(ProtectedStringTest, CopyingWhileAnotherThreadReleasesFailsCleanly) {
    std::shared_ptr<ProtectedString> held = Make(u"password-0");
    std::mutex slot;  // stands for the service's swap of its field
    std::atomic<bool> done{false};
    std::atomic<int> copies{0}, refused{0}, wrong{0};

    std::thread worker([&] {
        while (!done) {
            std::shared_ptr<ProtectedString> current;
            {
                std::lock_guard lock(slot);
                current = held;
            }
            try {
                const auto copy = current->Copy();
                const std::u16string plain = Plain(*copy);
                if (plain.rfind(u"password-", 0) != 0) ++wrong;
                ++copies;
            } catch (const Error& e) {
                if (e.kind() != ErrorKind::InvalidState) ++wrong;
                ++refused;
            }
        }
    });
    for (int i = 1; i <= 200; ++i) {
        auto next = Make(u"password-" + std::u16string(1, static_cast<char16_t>(u'0' + i % 10)));
        next->MakeReadOnly();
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
    EXPECT_GT(copies.load() + refused.load(), 0);
}

}  // namespace
}  // namespace zentrika::agent
