#include "agent/storage/SecureCredentialStoreJsonContext.h"

#include "agent/storage/JsonObjectReader.h"

namespace zentrika::agent {
namespace {

constexpr std::string_view kRefreshToken = "RefreshToken";
constexpr std::string_view kMasterPassword = "MasterPassword";

std::size_t MemberSize(std::string_view name, const std::optional<std::string>& value) {
    return JsonStringSize(name) + 1 + (value ? JsonStringSize(*value) : 4);
}

void AppendMember(std::string_view name, const std::optional<std::string>& value,
                  std::string& out) {
    AppendJsonString(name, out);
    out.push_back(':');
    if (value) {
        AppendJsonString(*value, out);
    } else {
        out.append("null");
    }
}

}  // namespace

std::optional<SavedSession> SecureCredentialStoreJsonContext::Parse(std::string_view json) {
    SavedSession session;
    const bool isObject =
        ReadJsonObjectMembers(json, [&](std::string_view name, const JsonMemberValue& value) {
            if (JsonNameMatches(name, kRefreshToken)) {
                ReadJsonText(value, kRefreshToken, session.RefreshToken);
            } else if (JsonNameMatches(name, kMasterPassword)) {
                ReadJsonText(value, kMasterPassword, session.MasterPassword);
            }
        });
    if (!isObject) return std::nullopt;
    return std::optional<SavedSession>(std::move(session));
}

std::string SecureCredentialStoreJsonContext::Write(const SavedSession& session) {
    std::string json;
    // Sized exactly up front: the text never moves to a new buffer, leaving none unwiped.
    json.reserve(2 + MemberSize(kRefreshToken, session.RefreshToken) + 1 +
                 MemberSize(kMasterPassword, session.MasterPassword));
    json.push_back('{');
    AppendMember(kRefreshToken, session.RefreshToken, json);
    json.push_back(',');
    AppendMember(kMasterPassword, session.MasterPassword, json);
    json.push_back('}');
    return json;
}

}  // namespace zentrika::agent
