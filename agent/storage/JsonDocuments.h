#pragma once

// The two ways the agent reads JSON, and the one way it writes JSON that holds a secret.
//
// - Text without secrets (settings, lists of companies and certificates, provider documents)
//   is read with nlohmann/json: ParsePlainJson.
// - Text that carries a secret (token answers, the credential file) is read in place with
//   RapidJSON: SecretJsonDocument copies the text once into a buffer that is wiped when freed
//   and decodes every string inside that buffer, so no token is copied into a parser's own
//   buffers; the parser's remaining memory comes from an allocator that wipes what it frees.
// - JSON that carries a secret is written with SecretJsonWriter into a wiping buffer.
//
// Both readers bound the nesting depth (JsonLimits) and neither recurses: nlohmann/json's parser
// and RapidJSON's iterative parser keep their own stacks. A document beyond the limit, text that
// is not strict JSON (RFC 8259: no comments, trailing commas, byte-order mark, NUL bytes or
// invalid UTF-8) and a value of the wrong kind are zentrika::Error of kind Json. Messages of the
// secret reader never quote the text.
//
// Both document types are looked at through the same small value interface (PlainJsonValue,
// SecretJsonValue), so one set of record descriptions serves both.

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/storage/JsonLimits.h"
#include "platform/SecretString.h"
#include "platform/SecureBuffer.h"

namespace zentrika::agent {

// ---- Text without secrets

// Ordered: members are visited in the order they were written (the last of two spellings of
// one member wins), and written in the order they were added.
using PlainJson = nlohmann::ordered_json;

PlainJson ParsePlainJson(std::string_view text, const JsonLimits& limits = {});

class PlainJsonValue {
public:
    explicit PlainJsonValue(const PlainJson& value) : value_(&value) {}

    bool IsNull() const { return value_->is_null(); }
    bool IsString() const { return value_->is_string(); }
    bool IsBool() const { return value_->is_boolean(); }
    bool IsArray() const { return value_->is_array(); }
    bool IsObject() const { return value_->is_object(); }
    std::string_view String() const { return value_->get_ref<const std::string&>(); }
    bool Bool() const { return value_->get<bool>(); }
    std::size_t Size() const { return value_->size(); }
    template <class Visit>
    void ForEachElement(Visit&& visit) const {
        for (const auto& element : *value_) visit(PlainJsonValue(element));
    }
    template <class Visit>
    void ForEachMember(Visit&& visit) const {
        for (const auto& [name, value] : value_->items()) {
            visit(std::string_view(name), PlainJsonValue(value));
        }
    }

private:
    const PlainJson* value_;
};

// ---- Text that holds secrets

// RapidJSON allocator whose blocks are overwritten with zeros when they are freed or moved.
class WipingJsonAllocator {
public:
    static const bool kNeedFree = true;
    void* Malloc(std::size_t size);
    void* Realloc(void* original, std::size_t originalSize, std::size_t newSize);
    static void Free(void* block) noexcept;
    bool operator==(const WipingJsonAllocator&) const noexcept { return true; }
    bool operator!=(const WipingJsonAllocator&) const noexcept { return false; }
};

using SecretJsonEncoding = rapidjson::UTF8<>;
using SecretJsonNode = rapidjson::GenericValue<SecretJsonEncoding,
                                               rapidjson::MemoryPoolAllocator<WipingJsonAllocator>>;

class SecretJsonValue {
public:
    explicit SecretJsonValue(const SecretJsonNode& value) : value_(&value) {}

    bool IsNull() const { return value_->IsNull(); }
    bool IsString() const { return value_->IsString(); }
    bool IsBool() const { return value_->IsBool(); }
    bool IsArray() const { return value_->IsArray(); }
    bool IsObject() const { return value_->IsObject(); }
    std::string_view String() const { return {value_->GetString(), value_->GetStringLength()}; }
    bool Bool() const { return value_->GetBool(); }
    std::size_t Size() const { return value_->Size(); }
    template <class Visit>
    void ForEachElement(Visit&& visit) const {
        for (const auto& element : value_->GetArray()) visit(SecretJsonValue(element));
    }
    template <class Visit>
    void ForEachMember(Visit&& visit) const {
        for (const auto& member : value_->GetObject()) {
            visit(std::string_view(member.name.GetString(), member.name.GetStringLength()),
                  SecretJsonValue(member.value));
        }
    }

private:
    const SecretJsonNode* value_;
};

// A JSON text that holds secrets, parsed in place. The strings of the document point into the
// document's own wiping copy of the text; everything is wiped when the document dies.
class SecretJsonDocument {
public:
    explicit SecretJsonDocument(std::string_view text, const JsonLimits& limits = {});
    ~SecretJsonDocument();
    SecretJsonDocument(const SecretJsonDocument&) = delete;
    SecretJsonDocument& operator=(const SecretJsonDocument&) = delete;

    SecretJsonValue Root() const { return SecretJsonValue(document_); }

private:
    using Document = rapidjson::GenericDocument<SecretJsonEncoding,
                                                rapidjson::MemoryPoolAllocator<WipingJsonAllocator>,
                                                WipingJsonAllocator>;
    std::vector<char, WipingAllocator<char>> text_;
    Document document_;
};

// Writes JSON that holds a secret: every buffer it uses is wiped when it is freed, and text that
// is not valid UTF-8 is refused with a format error.
class SecretJsonWriter {
public:
    SecretJsonWriter();
    void StartObject() { Check(writer_.StartObject()); }
    void EndObject() { Check(writer_.EndObject()); }
    void StartArray() { Check(writer_.StartArray()); }
    void EndArray() { Check(writer_.EndArray()); }
    void Key(std::string_view name) {
        Check(writer_.Key(name.data(), static_cast<rapidjson::SizeType>(name.size())));
    }
    void String(std::string_view text) {
        Check(writer_.String(text.data(), static_cast<rapidjson::SizeType>(text.size())));
    }
    void Null() { Check(writer_.Null()); }
    void Bool(bool value) { Check(writer_.Bool(value)); }
    // The compact text written so far.
    SecretString Text() const;

private:
    static void Check(bool written);

    using Buffer = rapidjson::GenericStringBuffer<SecretJsonEncoding, WipingJsonAllocator>;
    Buffer buffer_;
    rapidjson::Writer<Buffer, SecretJsonEncoding, SecretJsonEncoding, WipingJsonAllocator,
                      rapidjson::kWriteValidateEncodingFlag>
        writer_;
};

// ---- Member rules shared by every record

// Member names match ordinally without regard to the letter case of A to Z.
bool JsonNameMatches(std::string_view name, std::string_view memberName) noexcept;

// The JSON error for a value that cannot become `target` at `path`. Never quotes the value.
[[noreturn]] void ThrowJsonConversionError(std::string_view target, std::string_view path);

// Text form: a JSON string, or null for no value; anything else is a JSON error.
template <class Value>
std::optional<std::string_view> ReadJsonText(const Value& value, std::string_view path) {
    if (value.IsNull()) return std::nullopt;
    if (!value.IsString()) ThrowJsonConversionError("text", path);
    return value.String();
}

// Boolean form: true or false only (null included in what is refused).
template <class Value>
bool ReadJsonBoolean(const Value& value, std::string_view path) {
    if (!value.IsBool()) ThrowJsonConversionError("a boolean", path);
    return value.Bool();
}

}  // namespace zentrika::agent
