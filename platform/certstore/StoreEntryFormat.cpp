/*
 * Converts a store entry between a CertificateContext and JSON bytes. Writing uses ordered_json,
 * so members come out in a fixed order, indented by two spaces and followed by a final newline;
 * the same context therefore always yields the same bytes. Reading is strict about Format, Version
 * and Certificate but lenient about the rest: unknown members are ignored, missing numbers default
 * to 0, and every malformed case returns none instead of throwing.
 */
#include "platform/certstore/StoreEntryFormat.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/Crypto.h"
#include "platform/Error.h"

namespace zentrika::platform {
namespace {

using nlohmann::ordered_json;

constexpr char kFormatName[] = "zentrika-certstore-entry";
constexpr int kVersion = 1;

ordered_json NameToJson(const std::optional<std::string>& name) {
    // An absent name is written as JSON null, never as an empty string, so it reads back as none.
    return name ? ordered_json(*name) : ordered_json(nullptr);
}

// The member as text, none for JSON null; anything else makes the entry damaged.
std::optional<std::string> NameFromJson(const nlohmann::json& object, const char* member) {
    const auto it = object.find(member);
    // A missing member and null both mean none; a number, array or object makes the whole entry
    // damaged.
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) throw Error::Format("Damaged store entry");
    return it->get<std::string>();
}

std::uint32_t NumberFromJson(const nlohmann::json& object, const char* member) {
    const auto it = object.find(member);
    // A missing number defaults to 0, the same as the field's default in KeyProviderInfo.
    if (it == object.end()) return 0;
    // Only non-negative integers up to 4294967295 pass: -1, 2.0 and 4294967296 each make the entry
    // damaged.
    if (!it->is_number_unsigned() ||
        it->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
        throw Error::Format("Damaged store entry");
    }
    return static_cast<std::uint32_t>(it->get<std::uint64_t>());
}

}  // namespace

Bytes SerializeStoreEntry(const CertificateContext& context) {
    ordered_json entry;
    entry["Format"] = kFormatName;
    entry["Version"] = kVersion;
    entry["Certificate"] = crypto::Base64Encode(context.Der());
    if (const auto& info = context.GetKeyProviderInfo()) {
        ordered_json prov;
        prov["ContainerName"] = NameToJson(info->containerName);
        prov["ProviderName"] = NameToJson(info->providerName);
        prov["ProviderType"] = info->providerType;
        prov["Flags"] = info->flags;
        prov["KeySpec"] = info->keySpec;
        entry["KeyProvInfo"] = std::move(prov);
    }
    const std::string text = entry.dump(2) + "\n";
    return Bytes(text.begin(), text.end());
}

std::optional<CertificateContext> ParseStoreEntry(ByteView content) {
    // With exceptions turned off, malformed JSON becomes a discarded value instead of a thrown
    // exception.
    const auto entry = nlohmann::json::parse(content.begin(), content.end(), nullptr, false);
    if (entry.is_discarded() || !entry.is_object()) return std::nullopt;
    try {
        const auto format = entry.find("Format");
        const auto version = entry.find("Version");
        const auto certificate = entry.find("Certificate");
        // Format and Version must match exactly; an entry of any other version is treated as
        // damaged rather than guessed at.
        if (format == entry.end() || *format != kFormatName || version == entry.end() ||
            *version != kVersion || certificate == entry.end() || !certificate->is_string()) {
            return std::nullopt;
        }
        // Base64Decode and FromDer report failures as Error, which is caught below, so bad Base64
        // or bad DER also yields none.
        auto context =
            CertificateContext::FromDer(crypto::Base64Decode(certificate->get<std::string>()));
        // A null KeyProvInfo counts as absent, while any other non-object value makes the entry
        // damaged.
        if (const auto prov = entry.find("KeyProvInfo"); prov != entry.end() && !prov->is_null()) {
            if (!prov->is_object()) return std::nullopt;
            KeyProviderInfo info;
            info.containerName = NameFromJson(*prov, "ContainerName");
            info.providerName = NameFromJson(*prov, "ProviderName");
            info.providerType = NumberFromJson(*prov, "ProviderType");
            info.flags = NumberFromJson(*prov, "Flags");
            info.keySpec = NumberFromJson(*prov, "KeySpec");
            context.SetKeyProviderInfo(info);
        }
        return context;
    } catch (const Error&) {
        return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

}  // namespace zentrika::platform
