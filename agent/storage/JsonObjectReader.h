#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zentrika::agent {

// The agent's local files are flat JSON records. This reader validates a whole JSON text
// (RFC 8259 only: no comments, no trailing commas) and hands out the members of its root
// object one by one as views into the text, so that secret values are decoded once, straight
// into their destination, and never linger in a parser's internal buffers.

enum class JsonValueKind { Null, Boolean, Number, String, Array, Object };

struct JsonMemberValue {
    JsonValueKind kind = JsonValueKind::Null;
    bool boolean = false;    // the value of a Boolean
    std::string_view token;  // the value as written (a string with its quotes)
};

using JsonMemberVisitor = std::function<void(std::string_view name, const JsonMemberValue& value)>;

// Calls `visit` for each member of the root object, in document order (a later member with
// the same name therefore wins). Returns false, visiting nothing, when the text is the literal
// null. Throws a JSON error when the text is not valid JSON, nests deeper than 64 levels or its
// root is neither an object nor null. Error messages never quote the text.
bool ReadJsonObjectMembers(std::string_view json, const JsonMemberVisitor& visit);

// Member names match ordinally without regard to letter case.
bool JsonNameMatches(std::string_view name, std::string_view memberName) noexcept;

// Text form: a JSON string, or null for no value. Anything else is a JSON error naming the
// member. `target` is wiped before it receives the new value.
void ReadJsonText(const JsonMemberValue& value, std::string_view memberName,
                  std::optional<std::string>& target);

// Boolean form: true or false only; anything else (null included) is a JSON error.
bool ReadJsonBoolean(const JsonMemberValue& value, std::string_view memberName);

// Size of the JSON string literal (with quotes) that AppendJsonString writes for `utf8`.
// Throws a format error when the text is not valid UTF-8.
std::size_t JsonStringSize(std::string_view utf8);

// Appends `utf8` as a JSON string literal. Callers reserve JsonStringSize first when the text is
// secret, so the output never reallocates.
void AppendJsonString(std::string_view utf8, std::string& out);

}  // namespace zentrika::agent
