/*
 * Reads the small text files on the way to a browser's NSS database without ever waiting on
 * whatever stands in their place, checks a database's files before NSS is allowed to open them,
 * and parses profiles.ini and pkcs11.txt text. ReadNssPathFile and NssDatabaseFilesProblem apply
 * the same bound, kNssPathFileLimit, to what they accept. The two parsers take text that has
 * already been read, so a caller reads a file with ReadNssPathFile and passes its text on only
 * when the state is Read.
 */
#include "platform/nssdb/NssPathFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <optional>

namespace zentrika::platform {
namespace {

namespace fs = std::filesystem;

std::string_view Trim(std::string_view text) {
    const char* space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    // The last non-space character exists once a first one does. For "  a b \n", first is 2 and
    // last is 4, giving "a b".
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// A folder path in a form that compares equal for the same folder written differently.
fs::path Normal(const fs::path& path) {
    std::error_code ec;
    fs::path normal = fs::weakly_canonical(path, ec);
    // weakly_canonical resolves links in the part of the path that exists. When it fails, lexical
    // normalisation still makes "/a/./b" and "/a/b" compare equal.
    return ec ? path.lexically_normal() : normal;
}

// Calls `line` for each line of `text` (without its end).
template <class Each>
void ForEachLine(std::string_view text, Each line) {
    // Text ending in '\n' yields no empty last line: "a\nb" gives "a" and "b", and "a\n" gives
    // only "a".
    while (!text.empty()) {
        const auto end = text.find('\n');
        line(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

NssPathFile ReadNssPathFile(const fs::path& path, std::size_t limit) {
    NssPathFile file;
    // O_NONBLOCK lets a FIFO with no writer open at once instead of waiting. The S_ISREG check
    // below then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // A missing file, or a missing folder on the way to it, leaves the default state Missing
        // rather than Refused.
        if (errno == ENOENT || errno == ENOTDIR) return file;
        file.state = NssPathFile::State::Refused;
        file.why = "cannot open " + path.string() + ": " + std::strerror(errno);
        return file;
    }
    struct stat st {};
    // Refused is set first, so every branch except a complete read leaves it that way.
    file.state = NssPathFile::State::Refused;
    if (::fstat(fd, &st) != 0) {
        file.why = "cannot inspect " + path.string() + ": " + std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        file.why = path.string() + " is not a regular file";
    } else {
        // One byte more than the bound tells a file that grew past it while it was read.
        std::string text(limit + 1, '\0');
        std::size_t filled = 0;
        bool failed = false;
        while (filled < text.size()) {
            const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
            // A read interrupted by a signal is retried, not reported.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                file.why = "cannot read " + path.string() + ": " + std::strerror(errno);
                failed = true;
                break;
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        if (!failed && filled > limit) {
            file.why = path.string() + " is larger than " + std::to_string(limit) + " bytes";
        } else if (!failed) {
            text.resize(filled);
            file.text = std::move(text);
            file.state = NssPathFile::State::Read;
        }
    }
    ::close(fd);
    return file;
}

std::string NssDatabaseFilesProblem(const fs::path& folder) {
    // stat follows links, so a link to a regular file passes. A missing file is skipped because
    // NSS creates it. Only pkcs11.txt is checked against the size bound.
    for (const char* leaf : {"cert9.db", "key4.db", "pkcs11.txt"}) {
        const fs::path path = folder / leaf;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return "cannot inspect " + path.string() + ": " + std::strerror(errno);
        }
        if (!S_ISREG(st.st_mode)) return path.string() + " is not a regular file";
        if (std::string_view(leaf) == "pkcs11.txt" &&
            static_cast<std::uintmax_t>(st.st_size) > kNssPathFileLimit)
            return path.string() + " is larger than " + std::to_string(kNssPathFileLimit) + " bytes";
    }
    return {};
}

std::vector<fs::path> ParseFirefoxProfiles(std::string_view text, const fs::path& iniFolder) {
    std::vector<fs::path> folders;
    std::set<fs::path> seen;
    bool inProfile = false;
    std::optional<std::string> path;
    bool relative = false;
    // Runs at each section header and once at the end. A section counts only if it is a profile
    // section with a non-empty Path. The result must be absolute, and duplicates are judged by
    // their Normal form, but the folder is kept as written. Path and IsRelative are reset so they
    // do not carry into the next section.
    auto finishSection = [&] {
        if (inProfile && path && !path->empty()) {
            fs::path folder = relative ? iniFolder / *path : fs::path(*path);
            if (folder.is_absolute() && seen.insert(Normal(folder)).second)
                folders.push_back(folder);
        }
        path.reset();
        relative = false;
    };
    ForEachLine(text, [&](std::string_view raw) {
        const std::string_view line = Trim(raw);
        if (line.empty() || line[0] == ';' || line[0] == '#') return;
        if (line.front() == '[') {
            finishSection();
            const auto end = line.find(']');
            // The name lies between '[' and the first ']'. For "[Profile0]", end is 9 and the name
            // is "Profile0". A header with no ']' gives an empty name, which is not a profile.
            const std::string_view section = line.substr(1, end == std::string_view::npos ? 0 : end - 1);
            // A prefix test: any section name beginning with "Profile" counts.
            inProfile = section.rfind("Profile", 0) == 0;
            return;
        }
        const auto equals = line.find('=');
        if (equals == std::string_view::npos) return;
        const std::string_view key = Trim(line.substr(0, equals));
        const std::string_view value = Trim(line.substr(equals + 1));
        // A later Path in the same section overwrites an earlier one. With IsRelative=1,
        // Path=abc.default and iniFolder /home/u/.mozilla/firefox, the folder is
        // /home/u/.mozilla/firefox/abc.default.
        if (key == "Path") path = std::string(value);
        // Only the exact value "1" makes the path relative.
        if (key == "IsRelative") relative = value == "1";
    });
    finishSection();
    return folders;
}

std::vector<std::string> Pkcs11TxtLibraries(std::string_view text) {
    std::vector<std::string> libraries;
    ForEachLine(text, [&](std::string_view raw) {
        constexpr std::string_view kKey = "library=";
        std::string_view line = raw;
        // Dropping a trailing '\r' lets files with CRLF line endings match.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The key must start the line exactly and match case exactly.
        if (line.substr(0, kKey.size()) != kKey) return;
        std::string_view value = line.substr(kKey.size());
        // NSS quotes a value that holds a space.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // An empty value, including a quoted "" once its quotes are stripped, is left out.
        if (!value.empty()) libraries.emplace_back(value);
    });
    return libraries;
}

}  // namespace zentrika::platform
