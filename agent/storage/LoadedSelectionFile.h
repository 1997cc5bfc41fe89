#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zentrika::agent {

// One certificate of the loaded set, as the service names it.
struct RememberedCertificate {
    std::string Id;
    std::string CompanyId;
    bool operator==(const RememberedCertificate&) const = default;
};

// Which certificates the user had loaded: written whenever the loaded set changes, kept when
// the agent closes and removed at sign-out, so that a later start that restores a remembered
// session and master password can load the same certificates again without the window. It
// holds only the service's identifiers, no secret; the file is the user's own (mode 0600) and
// replaced atomically.
//
// Format: {"Certificates": [{"Id": "<id>", "CompanyId": "<company id>"}, ...]}
class LoadedSelectionFile {
public:
    explicit LoadedSelectionFile(std::filesystem::path path);

    // <user data folder>/Zentrika/loaded.json
    static std::filesystem::path DefaultPath();

    // The remembered set, in load order; empty when there is none or the file is unusable
    // (missing, not a plain file, not the format above, an entry with a blank Id).
    std::vector<RememberedCertificate> Read() const;
    // Replaces the remembered set; an empty set removes the file. Throws a platform error when
    // the file cannot be written.
    void Write(const std::vector<RememberedCertificate>& certificates) const;
    // Forgets the set (no error when there is none).
    void Clear() const;

    const std::filesystem::path& Path() const { return path_; }

    static constexpr const char* kFileName = "loaded.json";

private:
    std::filesystem::path path_;
};

}  // namespace zentrika::agent
