/*
 * Stores the remembered certificate list as a small plain JSON file. Read parses the whole file
 * and yields either every entry or nothing. Any read or parse exception, wrong shape or blank Id
 * makes it return an empty list. Write serialises the list and replaces the file atomically with
 * mode 0600, handing an empty list to Clear, which removes the file and ignores any error.
 */
#include "agent/storage/LoadedSelectionFile.h"

#include <system_error>

#include "agent/storage/JsonDocuments.h"
#include "platform/FileUtil.h"
#include "platform/Paths.h"

namespace zentrika::agent {

LoadedSelectionFile::LoadedSelectionFile(std::filesystem::path path) : path_(std::move(path)) {}

std::filesystem::path LoadedSelectionFile::DefaultPath() {
    return platform::ZentrikaDataFolder() / kFileName;
}

std::vector<RememberedCertificate> LoadedSelectionFile::Read() const {
    try {
        const Bytes bytes = platform::ReadWholeFile<Bytes>(path_);
        const PlainJson document =
            ParsePlainJson(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        const auto list = document.find("Certificates");
        // A missing or non-array list gives an empty set, the same result as having no file.
        if (!document.is_object() || list == document.end() || !list->is_array()) return {};
        std::vector<RememberedCertificate> certificates;
        for (const auto& entry : *list) {
            const auto id = entry.find("Id");
            const auto company = entry.find("CompanyId");
            // One malformed entry discards the whole set rather than keeping the valid ones.
            if (!entry.is_object() || id == entry.end() || !id->is_string() ||
                company == entry.end() || !company->is_string())
                return {};
            RememberedCertificate certificate{id->get<std::string>(), company->get<std::string>()};
            // An Id that is empty or only spaces, tabs, CR or LF counts as blank; CompanyId gets
            // no such check.
            if (certificate.Id.find_first_not_of(" \t\r\n") == std::string::npos) return {};
            certificates.push_back(std::move(certificate));
        }
        return certificates;
    } catch (...) {
        return {};
    }
}

void LoadedSelectionFile::Write(const std::vector<RememberedCertificate>& certificates) const {
    if (certificates.empty()) {
        Clear();
        return;
    }
    PlainJson list = PlainJson::array();
    for (const auto& certificate : certificates)
        list.push_back(PlainJson{{"Id", certificate.Id}, {"CompanyId", certificate.CompanyId}});
    const std::string text = PlainJson{{"Certificates", std::move(list)}}.dump();
    // Without an error_code, create_directories throws on failure, so a folder that cannot be made
    // stops the write.
    std::filesystem::create_directories(path_.parent_path());
    platform::WriteFileAtomic(
        path_, ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), 0600);
}

void LoadedSelectionFile::Clear() const {
    std::error_code ignored;
    // Removal errors, a missing file included, are swallowed.
    std::filesystem::remove(path_, ignored);
}

}  // namespace zentrika::agent
