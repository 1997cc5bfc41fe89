/*
 * Validates JSON text with a recursive-descent Scanner and hands each member of the root object to
 * a visitor. It also provides helpers that turn member values into text or booleans and write
 * strings back as JSON literals. ReadJsonObjectMembers builds a Scanner over the text. ReadRoot
 * descends through ReadValue, ReadObject, ReadArray, ReadString and ReadNumber, each advancing the
 * shared pos_ and calling Fail on the first error. Values stay undecoded slices of the input; only
 * root member names, and later ReadJsonText, decode string tokens. JsonStringSize and
 * AppendJsonString must count and emit the same escapes, since callers size buffers from the
 * first.
 */
#include "agent/storage/JsonObjectReader.h"

#include <cstdint>
#include <string>

#include "agent/storage/TextEncoding.h"
#include "platform/Error.h"
#include "platform/SecureBuffer.h"
#include "platform/TextCodec.h"

namespace zentrika::agent {
namespace {

// Checked on entry to ReadObject and ReadArray; the root object is depth 1, so 64 nested
// containers pass and a 65th fails.
constexpr int kMaxDepth = 64;

bool IsJsonSpace(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool IsDigit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Returns -1 for a non-hex character, which ReadHexEscapeDigits uses to reject an escape before
// ReadHex4 ever runs.
int HexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at `pos` (the caller checked they are there and valid).
char32_t ReadHex4(std::string_view s, std::size_t pos) noexcept {
    char32_t v = 0;
    // Shifts in one hex digit per step, so "00e9" gives 0x00E9; an unchecked -1 would corrupt the
    // value, hence the caller's check.
    for (std::size_t i = 0; i < 4; ++i) v = (v << 4) | static_cast<char32_t>(HexValue(s[pos + i]));
    return v;
}

// Every error carries only a fixed description and a byte offset, so no part of a possibly secret
// input reaches the message.
[[noreturn]] void Fail(std::string_view what, std::size_t offset) {
    throw Error(ErrorKind::Json,
                "Invalid JSON: " + std::string(what) + " at offset " + std::to_string(offset));
}

// Decodes a validated string token (with its quotes) onto the end of `out`. The decoded text is
// never longer than the token, so one reservation up front means no reallocation.
void DecodeJsonStringToken(std::string_view token, std::string& out) {
    out.reserve(out.size() + token.size());
    // Starts after the opening quote and stops before the closing one; the token was validated, so
    // every backslash has a complete escape after it.
    for (std::size_t i = 1; i + 1 < token.size();) {
        if (token[i] != '\\') {
            out.push_back(token[i++]);
            continue;
        }
        const char e = token[i + 1];
        i += 2;
        switch (e) {
            case 'b':
                out.push_back('\b');
                continue;
            case 'f':
                out.push_back('\f');
                continue;
            case 'n':
                out.push_back('\n');
                continue;
            case 'r':
                out.push_back('\r');
                continue;
            case 't':
                out.push_back('\t');
                continue;
            case 'u':
                break;
            default:
                out.push_back(e);
                continue;  // '"', '\\' and '/'
        }
        char32_t cp = ReadHex4(token, i);
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (ReadHex4(token, i + 2) - 0xDC00);
            i += 6;
        }
        platform::AppendUtf8(cp, out);
    }
}

class Scanner {
public:
    explicit Scanner(std::string_view text) : s_(text) {}

    // Accepts an object, whose members are visited, or the literal null, which returns false; any
    // other root is validated and then rejected.
    bool ReadRoot(const JsonMemberVisitor& visit) {
        SkipSpace();
        bool isObject = false;
        if (Peek() == '{') {
            isObject = true;
            ReadObject(1, &visit);
        } else if (s_.substr(pos_, 4) == "null") {
            pos_ += 4;
        } else {
            // Validate first, so invalid text and a wrong root are told apart.
            ReadValue(1);
            Fail("the root value is not an object", 0);
        }
        SkipSpace();
        // Text after the root is rejected, so "{} {}" is an error rather than its first object.
        if (pos_ != s_.size()) Fail("unexpected text after the root value", pos_);
        return isObject;
    }

private:
    // Returning NUL at the end lets callers compare without a bounds check; NUL matches none of
    // the characters they look for.
    char Peek() const noexcept { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    bool AtEnd() const noexcept { return pos_ >= s_.size(); }

    void SkipSpace() noexcept {
        while (!AtEnd() && IsJsonSpace(s_[pos_])) ++pos_;
    }

    void Expect(char c) {
        if (AtEnd() || s_[pos_] != c) Fail(std::string("expected '") + c + "'", pos_);
        ++pos_;
    }

    // Scans one value of any kind and returns its kind and raw token; depth is that of the
    // enclosing container, and only an object or array adds one.
    JsonMemberValue ReadValue(int depth) {
        SkipSpace();
        if (AtEnd()) Fail("unexpected end of text", pos_);
        const std::size_t start = pos_;
        JsonMemberValue value;
        switch (s_[pos_]) {
            case '{':
                ReadObject(depth + 1, nullptr);
                value.kind = JsonValueKind::Object;
                break;
            case '[':
                ReadArray(depth + 1);
                value.kind = JsonValueKind::Array;
                break;
            case '"':
                ReadString();
                value.kind = JsonValueKind::String;
                break;
            case 't':
                ReadLiteral("true");
                value.kind = JsonValueKind::Boolean;
                value.boolean = true;
                break;
            case 'f':
                ReadLiteral("false");
                value.kind = JsonValueKind::Boolean;
                break;
            case 'n':
                ReadLiteral("null");
                value.kind = JsonValueKind::Null;
                break;
            // Any other first character goes to ReadNumber, which reports it as an invalid value
            // unless it is '-' or a digit.
            default:
                ReadNumber();
                value.kind = JsonValueKind::Number;
                break;
        }
        // The token runs from the value's first character to the scan position, so a string keeps
        // its quotes and a number stays unparsed text.
        value.token = s_.substr(start, pos_ - start);
        return value;
    }

    // `visit` is set for the root object only; nested objects are validated and skipped.
    void ReadObject(int depth, const JsonMemberVisitor* visit) {
        if (depth > kMaxDepth) Fail("nesting too deep", pos_);
        Expect('{');
        SkipSpace();
        if (Peek() == '}') {
            ++pos_;
            return;
        }
        // One buffer is reused across members; it is cleared and refilled only when visiting, so
        // nested objects decode nothing.
        std::string name;
        for (;;) {
            SkipSpace();
            if (Peek() != '"') Fail("expected a member name", pos_);
            const std::size_t nameStart = pos_;
            ReadString();
            const std::string_view nameToken = s_.substr(nameStart, pos_ - nameStart);
            SkipSpace();
            Expect(':');
            const JsonMemberValue value = ReadValue(depth);
            // Each member, duplicates included, is visited before the next is scanned, so an error
            // later in the text throws after earlier members were already handed out.
            if (visit != nullptr) {
                name.clear();
                DecodeJsonStringToken(nameToken, name);
                (*visit)(name, value);
            }
            SkipSpace();
            // A comma always demands another member, so a trailing comma fails at the member-name
            // check.
            if (Peek() == ',') {
                ++pos_;
                continue;
            }
            Expect('}');
            return;
        }
    }

    void ReadArray(int depth) {
        if (depth > kMaxDepth) Fail("nesting too deep", pos_);
        Expect('[');
        SkipSpace();
        if (Peek() == ']') {
            ++pos_;
            return;
        }
        for (;;) {
            ReadValue(depth);
            SkipSpace();
            // After a comma ReadValue runs again, so a trailing comma before ']' fails in
            // ReadNumber as an invalid value.
            if (Peek() == ',') {
                ++pos_;
                continue;
            }
            Expect(']');
            return;
        }
    }

    void ReadLiteral(std::string_view literal) {
        if (s_.substr(pos_, literal.size()) != literal) Fail("invalid literal", pos_);
        pos_ += literal.size();
    }

    // Follows the JSON number grammar: optional minus, a single 0 or a run of digits, optional
    // fraction, optional exponent. With "01" it stops after the 0, and the caller then fails on
    // the unexpected 1.
    void ReadNumber() {
        const std::size_t start = pos_;
        if (Peek() == '-') ++pos_;
        if (Peek() == '0') {
            ++pos_;
        } else if (IsDigit(Peek())) {
            while (IsDigit(Peek())) ++pos_;
        } else {
            Fail("invalid value", start);
        }
        if (Peek() == '.') {
            ++pos_;
            // A dot or exponent with no digit after it, as in "1." or "2e+", fails with the
            // number's start offset.
            if (!IsDigit(Peek())) Fail("invalid number", start);
            while (IsDigit(Peek())) ++pos_;
        }
        if (Peek() == 'e' || Peek() == 'E') {
            ++pos_;
            if (Peek() == '+' || Peek() == '-') ++pos_;
            if (!IsDigit(Peek())) Fail("invalid number", start);
            while (IsDigit(Peek())) ++pos_;
        }
    }

    // Validates a string literal: escapes, control characters, UTF-8, surrogate pairs.
    void ReadString() {
        const std::size_t start = pos_;
        Expect('"');
        for (;;) {
            if (AtEnd()) Fail("unterminated string", start);
            // Unsigned, so bytes at 0x80 and above compare as large values rather than negative
            // ones.
            const auto c = static_cast<unsigned char>(s_[pos_]);
            if (c == '"') {
                ++pos_;
                return;
            }
            // Raw bytes below 0x20 must be escaped in JSON; the offset points at the offending
            // byte.
            if (c < 0x20) Fail("control character in a string", pos_);
            if (c == '\\') {
                ReadEscape();
            } else if (c < 0x80) {
                ++pos_;
            } else {
                ReadUtf8Sequence();
            }
        }
    }

    void ReadEscape() {
        // `at` stays at the backslash, so every escape error points to the escape's start.
        const std::size_t at = pos_++;
        if (AtEnd()) Fail("unterminated string", at);
        const char e = s_[pos_++];
        switch (e) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return;
            case 'u':
                break;
            default:
                Fail("invalid escape", at);
        }
        const char32_t unit = ReadHexEscapeDigits(at);
        if (unit >= 0xDC00 && unit <= 0xDFFF) Fail("unpaired surrogate", at);
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (s_.substr(pos_, 2) != "\\u") Fail("unpaired surrogate", at);
            pos_ += 2;
            const char32_t low = ReadHexEscapeDigits(at);
            if (low < 0xDC00 || low > 0xDFFF) Fail("unpaired surrogate", at);
        }
    }

    char32_t ReadHexEscapeDigits(std::size_t at) {
        if (pos_ + 4 > s_.size()) Fail("invalid escape", at);
        for (std::size_t i = 0; i < 4; ++i) {
            if (HexValue(s_[pos_ + i]) < 0) Fail("invalid escape", at);
        }
        const char32_t v = ReadHex4(s_, pos_);
        pos_ += 4;
        return v;
    }

    // Takes the lead byte and up to three following bytes whose top bits are 10, then lets
    // IsValidUtf8 judge that slice; a rejected slice fails at the lead byte.
    void ReadUtf8Sequence() {
        std::size_t length = 1;
        while (length < 4 && pos_ + length < s_.size() &&
               (static_cast<unsigned char>(s_[pos_ + length]) & 0xC0) == 0x80) {
            ++length;
        }
        if (!IsValidUtf8(s_.substr(pos_, length))) Fail("invalid UTF-8", pos_);
        pos_ += length;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

// The member values handed to `visit` are views into `json`, which must stay alive while the
// visitor uses them.
bool ReadJsonObjectMembers(std::string_view json, const JsonMemberVisitor& visit) {
    return Scanner(json).ReadRoot(visit);
}

// Folds only ASCII A to Z, so "CompanyId" matches "companyid" while every other byte must be
// equal.
bool JsonNameMatches(std::string_view name, std::string_view memberName) noexcept {
    if (name.size() != memberName.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char a = name[i], b = memberName[i];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
        if (a != b) return false;
    }
    return true;
}

void ReadJsonText(const JsonMemberValue& value, std::string_view memberName,
                  std::optional<std::string>& target) {
    // The old value is wiped whatever the new kind is; on a wrong kind the wiped target stays in
    // place and the error is thrown.
    if (target) WipeString(*target);
    switch (value.kind) {
        case JsonValueKind::Null:
            target.reset();
            return;
        case JsonValueKind::String:
            if (!target) target.emplace();
            // The token is decoded straight into the target, with no temporary copy of the secret.
            DecodeJsonStringToken(value.token, *target);
            return;
        default:
            throw Error(ErrorKind::Json,
                        "The JSON value of " + std::string(memberName) + " is not a string");
    }
}

bool ReadJsonBoolean(const JsonMemberValue& value, std::string_view memberName) {
    if (value.kind != JsonValueKind::Boolean) {
        throw Error(ErrorKind::Json,
                    "The JSON value of " + std::string(memberName) + " is not true or false");
    }
    return value.boolean;
}

namespace {

// The escape written for a byte below 0x20 or a quote or backslash; empty when none is needed.
std::string_view ShortEscape(unsigned char c) noexcept {
    switch (c) {
        case '"':
            return "\\\"";
        case '\\':
            return "\\\\";
        case '\b':
            return "\\b";
        case '\f':
            return "\\f";
        case '\n':
            return "\\n";
        case '\r':
            return "\\r";
        case '\t':
            return "\\t";
        default:
            return {};
    }
}

}  // namespace

// Mirrors AppendJsonString byte for byte: 2 for the quotes, 2 per short escape, 6 for any other
// byte below 0x20, 1 otherwise. For example, "a\nb" followed by byte 0x01 gives 2 + 1 + 2 + 1 + 6
// = 12.
std::size_t JsonStringSize(std::string_view utf8) {
    if (!IsValidUtf8(utf8)) throw Error::Format("The text is not valid UTF-8");
    std::size_t size = 2;
    // Counts bytes, not characters: multibyte UTF-8 sequences are copied unescaped, one byte each.
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (!ShortEscape(c).empty()) {
            size += 2;
        } else if (c < 0x20) {
            size += 6;
        } else {
            size += 1;
        }
    }
    return size;
}

void AppendJsonString(std::string_view utf8, std::string& out) {
    if (!IsValidUtf8(utf8)) throw Error::Format("The text is not valid UTF-8");
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : utf8) {
        const auto c = static_cast<unsigned char>(ch);
        if (const auto escape = ShortEscape(c); !escape.empty()) {
            out.append(escape);
        } else if (c < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

}  // namespace zentrika::agent
