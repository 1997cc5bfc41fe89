/*
 * Converts a SavedSession to and from its JSON object. Parse walks the root object's members and
 * hands each recognised name to ReadMember. Write emits both members through WriteMember in a
 * fixed order.
 */
#include "agent/storage/SecureCredentialStoreJsonContext.h"

#include "agent/storage/JsonDocuments.h"

namespace zentrika::agent {
namespace {

constexpr std::string_view kRefreshToken = "RefreshToken";
constexpr std::string_view kMasterPassword = "MasterPassword";

void ReadMember(const SecretJsonValue& value, std::string_view name,
                std::optional<SecretString>& target) {
    const std::optional<std::string_view> text = ReadJsonText(value, name);
    // When ReadJsonText gives no text, the field is reset rather than left alone, so a later
    // spelling without text erases a string read from an earlier one.
    if (text) {
        target = *text;
    } else {
        target.reset();
    }
}

void WriteMember(SecretJsonWriter& writer, std::string_view name,
                 const std::optional<SecretString>& value) {
    writer.Key(name);
    // An absent value is written as an explicit null, so both keys appear in every written object.
    if (value) {
        writer.String(value->view());
    } else {
        writer.Null();
    }
}

}  // namespace

std::optional<SavedSession> SecureCredentialStoreJsonContext::Parse(std::string_view json,
                                                                    const JsonLimits& limits) {
    const SecretJsonDocument document(json, limits);
    const SecretJsonValue root = document.Root();
    // A root that is the literal null means no session. Any other root that is not an object is a
    // conversion error at path "$".
    if (root.IsNull()) return std::nullopt;
    if (!root.IsObject()) ThrowJsonConversionError("SavedSession", "$");
    SavedSession session;
    // In document order: of two spellings of one member, the later one wins.
    root.ForEachMember([&](std::string_view name, const SecretJsonValue& value) {
        if (JsonNameMatches(name, kRefreshToken)) {
            ReadMember(value, kRefreshToken, session.RefreshToken);
        } else if (JsonNameMatches(name, kMasterPassword)) {
            ReadMember(value, kMasterPassword, session.MasterPassword);
        }
    });
    return session;
}

SecretString SecureCredentialStoreJsonContext::Write(const SavedSession& session) {
    SecretJsonWriter writer;
    writer.StartObject();
    // RefreshToken is always written before MasterPassword.
    WriteMember(writer, kRefreshToken, session.RefreshToken);
    WriteMember(writer, kMasterPassword, session.MasterPassword);
    writer.EndObject();
    return writer.Text();
}

}  // namespace zentrika::agent
