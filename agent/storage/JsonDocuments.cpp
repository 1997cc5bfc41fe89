#include "agent/storage/JsonDocuments.h"

#include <openssl/crypto.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "platform/AsciiText.h"
#include "platform/Error.h"
#include "platform/TextCodec.h"

namespace zentrika::agent {
namespace {

std::string TooDeepMessage(std::size_t maxDepth) {
    return "The JSON text nests deeper than " + std::to_string(maxDepth) + " levels.";
}

// Each block starts with its size, so that Free (which RapidJSON calls without one) can wipe it.
constexpr std::size_t kBlockHeader = alignof(std::max_align_t);

}  // namespace

// ---- Text without secrets

PlainJson ParsePlainJson(std::string_view text, const JsonLimits& limits) {
    const std::size_t maxDepth = limits.maxDepth;
    // The parser reports the depth of a container before entering it: the root is at 0.
    const PlainJson::parser_callback_t limitDepth =
        [maxDepth](int depth, PlainJson::parse_event_t event, PlainJson&) {
            const bool opens = event == PlainJson::parse_event_t::object_start ||
                               event == PlainJson::parse_event_t::array_start;
            if (opens && static_cast<std::size_t>(depth) >= maxDepth) {
                throw Error(ErrorKind::Json, TooDeepMessage(maxDepth));
            }
            return true;
        };
    // The reader would skip a byte-order mark and stop at a NUL byte; JSON text has neither.
    if (text.starts_with("\xEF\xBB\xBF")) {
        throw Error(ErrorKind::Json, "The JSON text starts with a byte-order mark.");
    }
    if (text.find('\0') != std::string_view::npos) {
        throw Error(ErrorKind::Json, "The JSON text contains a NUL byte.");
    }
    try {
        return PlainJson::parse(text, limitDepth);
    } catch (const PlainJson::exception& e) {
        throw Error(ErrorKind::Json, e.what());
    }
}

// ---- Text that holds secrets

void* WipingJsonAllocator::Malloc(std::size_t size) {
    if (size == 0) return nullptr;
    auto* block = static_cast<unsigned char*>(::operator new(size + kBlockHeader));
    std::memcpy(block, &size, sizeof size);
    return block + kBlockHeader;
}

void* WipingJsonAllocator::Realloc(void* original, std::size_t, std::size_t newSize) {
    if (newSize == 0) {
        Free(original);
        return nullptr;
    }
    void* grown = Malloc(newSize);
    if (original != nullptr) {
        std::size_t originalSize = 0;
        std::memcpy(&originalSize, static_cast<unsigned char*>(original) - kBlockHeader,
                    sizeof originalSize);
        std::memcpy(grown, original, std::min(originalSize, newSize));
        Free(original);
    }
    return grown;
}

void WipingJsonAllocator::Free(void* data) noexcept {
    if (data == nullptr) return;
    auto* block = static_cast<unsigned char*>(data) - kBlockHeader;
    std::size_t size = 0;
    std::memcpy(&size, block, sizeof size);
    OPENSSL_cleanse(data, size);
    ::operator delete(block);
}

namespace {

// Passes the parser's events on to the document, refusing containers beyond the depth limit and
// strings that are not valid UTF-8 (an escaped lone surrogate decodes to one).
template <class Handler>
class CheckedHandler {
public:
    CheckedHandler(Handler& next, std::size_t maxDepth) : next_(next), maxDepth_(maxDepth) {}

    bool Null() { return next_.Null(); }
    bool Bool(bool b) { return next_.Bool(b); }
    bool Int(int i) { return next_.Int(i); }
    bool Uint(unsigned u) { return next_.Uint(u); }
    bool Int64(std::int64_t i) { return next_.Int64(i); }
    bool Uint64(std::uint64_t u) { return next_.Uint64(u); }
    bool Double(double d) { return next_.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy) {
        return next_.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy) {
        return IsValidText(text, length) && next_.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) {
        return IsValidText(text, length) && next_.Key(text, length, copy);
    }
    bool StartObject() { return Enter() && next_.StartObject(); }
    bool EndObject(rapidjson::SizeType members) {
        --depth_;
        return next_.EndObject(members);
    }
    bool StartArray() { return Enter() && next_.StartArray(); }
    bool EndArray(rapidjson::SizeType elements) {
        --depth_;
        return next_.EndArray(elements);
    }

    bool tooDeep = false;
    bool invalidText = false;

private:
    bool Enter() {
        if (++depth_ > maxDepth_) tooDeep = true;
        return !tooDeep;
    }
    bool IsValidText(const char* text, rapidjson::SizeType length) {
        if (!platform::IsValidUtf8(std::string_view(text, length))) invalidText = true;
        return !invalidText;
    }

    Handler& next_;
    std::size_t maxDepth_;
    std::size_t depth_ = 0;
};

}  // namespace

SecretJsonDocument::SecretJsonDocument(std::string_view text, const JsonLimits& limits) {
    // The parser stops at a NUL byte; text after one would never be looked at.
    if (text.find('\0') != std::string_view::npos) {
        throw Error(ErrorKind::Json, "The JSON text contains a NUL byte.");
    }
    // RapidJSON checks a multi-byte UTF-8 sequence by taking all of its bytes, even past the
    // terminating zero when the text ends inside one: four zero bytes keep every read in the
    // buffer.
    constexpr std::size_t kTerminator = 4;
    text_.reserve(text.size() + kTerminator);  // sized once: no unwiped copy is left by growth
    text_.assign(text.begin(), text.end());
    text_.insert(text_.end(), kTerminator, '\0');

    constexpr unsigned kFlags = rapidjson::kParseInsituFlag | rapidjson::kParseValidateEncodingFlag |
                                rapidjson::kParseIterativeFlag;
    rapidjson::ParseResult result;
    bool tooDeep = false;
    bool invalidText = false;
    auto parse = [&](Document& document) {
        CheckedHandler<Document> handler(document, limits.maxDepth);
        rapidjson::GenericInsituStringStream<SecretJsonEncoding> stream(text_.data());
        rapidjson::GenericReader<SecretJsonEncoding, SecretJsonEncoding, WipingJsonAllocator> reader;
        result = reader.Parse<kFlags>(stream, handler);
        tooDeep = handler.tooDeep;
        invalidText = handler.invalidText;
        return !result.IsError();
    };
    document_.Populate(parse);
    if (tooDeep) throw Error(ErrorKind::Json, TooDeepMessage(limits.maxDepth));
    if (invalidText) throw Error(ErrorKind::Json, "The JSON text holds a string that is not valid UTF-8.");
    if (result.IsError()) {
        throw Error(ErrorKind::Json, std::string("The JSON text is not valid: ") +
                                         rapidjson::GetParseError_En(result.Code()) +
                                         " (at byte " + std::to_string(result.Offset()) + ").");
    }
}

SecretJsonDocument::~SecretJsonDocument() = default;

SecretJsonWriter::SecretJsonWriter() : writer_(buffer_) {}

void SecretJsonWriter::Check(bool written) {
    if (!written) throw Error::Format("The text to write is not valid UTF-8.");
}

SecretString SecretJsonWriter::Text() const {
    return SecretString(std::string_view(buffer_.GetString(), buffer_.GetSize()));
}

// ---- Member rules

bool JsonNameMatches(std::string_view name, std::string_view memberName) noexcept {
    return EqualsIgnoreAsciiCase(name, memberName);
}

void ThrowJsonConversionError(std::string_view target, std::string_view path) {
    throw Error(ErrorKind::Json, "The JSON value could not be converted to " + std::string(target) +
                                     ". Path: " + std::string(path) + ".");
}

}  // namespace zentrika::agent
