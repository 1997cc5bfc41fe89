/*
 * Finds which shared library serves a provider name by reading registration files made of
 * "<name>=<absolute library path>" lines. Sources are searched in order: a file named by an
 * environment variable (required when set), the user's configuration folder, the program folder
 * and a system file. The first match wins. Each file is opened once and checked on that descriptor
 * for links, type, owner, permissions and size before its text is parsed. Every refusal throws
 * ProviderUnavailable, and a missing optional file is skipped.
 */
#include "tools/keytool/ProviderRegistry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/AsciiText.h"
#include "platform/Paths.h"
#include "tools/keytool/KeyToolError.h"

namespace zentrika::keytool {
namespace {

// This system file is last in the default order, so it has the lowest priority.
constexpr char kSystemRegistration[] = "/etc/zentrika/providers.conf";

// Marked noreturn because callers rely on it to end the path, for example after a failed open.
[[noreturn]] void Refuse(const std::filesystem::path& file, const std::string& why) {
    throw KeyToolError(ExitCode::ProviderUnavailable,
                       "provider registration " + file.string() + " refused: " + why);
}

// Strips spaces, tabs and carriage returns, so CRLF files parse. For example, " a=b\r" becomes
// "a=b"; a blank line becomes empty.
std::string Trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

// Reads the file through one descriptor, so the checks apply to exactly what is read.
// Errno ENOENT is reported as "missing" (none) so that optional sources can be skipped.
std::optional<std::string> ReadCheckedFile(const std::filesystem::path& file) {
    // A FIFO in the file's place must not hang the tool, and a link is not followed.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    // ENOENT and ENOTDIR mean "missing". ELOOP is what O_NOFOLLOW gives for a symbolic link. Any
    // other errno is refused with its text.
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        if (errno == ELOOP) Refuse(file, "a symbolic link");
        Refuse(file, std::strerror(errno));
    }
    // Closes the descriptor on every exit, including the exceptions thrown by Refuse.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) Refuse(file, std::strerror(errno));
    if (!S_ISREG(st.st_mode)) Refuse(file, "not a regular file");
    // The owner must be the effective user or root; a file owned by uid 1001, read while running
    // as 1000, is refused.
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        Refuse(file, "owned by another user (uid " + std::to_string(st.st_uid) + ")");
    // Mode 0644 passes; 0664 or 0646 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) Refuse(file, "writable by others than its owner");
    std::string content;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            // A read interrupted by a signal is retried.
            if (errno == EINTR) continue;
            Refuse(file, std::strerror(errno));
        }
        if (n == 0) break;
        content.append(chunk, static_cast<std::size_t>(n));
        // Checked after each chunk, so at most one 4096-byte chunk past 1 MiB is read before the
        // refusal.
        if (content.size() > 1024 * 1024) Refuse(file, "too large");
    }
    return content;
}

std::vector<ProviderRegistration> ParseRegistrations(const std::filesystem::path& file,
                                                     const std::string& content) {
    std::vector<ProviderRegistration> registrations;
    std::istringstream lines(content);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Blank and comment lines are counted too, so the number in a message matches the line in
        // the file.
        ++number;
        const std::string trimmed = Trim(line);
        // A '#' starts a comment only at the start of a trimmed line.
        if (trimmed.empty() || trimmed.front() == '#') continue;
        // The split is at the first '=', so a name cannot contain '=' but a path can.
        const auto equals = trimmed.find('=');
        const std::string where = "line " + std::to_string(number);
        if (equals == std::string::npos) Refuse(file, where + " is not <name>=<library path>");
        ProviderRegistration registration;
        registration.providerName = Trim(std::string_view(trimmed).substr(0, equals));
        registration.libraryPath = Trim(std::string_view(trimmed).substr(equals + 1));
        registration.registrationFile = file;
        if (registration.providerName.empty()) Refuse(file, where + " names no provider");
        // A relative path is refused, so the library found never depends on the working directory.
        if (!registration.libraryPath.is_absolute())
            Refuse(file, where + ": the library path must be absolute");
        registrations.push_back(std::move(registration));
    }
    return registrations;
}

}  // namespace

std::vector<RegistrationSource> DefaultRegistrationSources() {
    std::vector<RegistrationSource> sources;
    // An empty value counts as unset. A file named here is required to exist.
    if (const char* named = std::getenv(kProvidersFileVariable); named != nullptr && *named != 0)
        sources.push_back({named, true});
    try {
        // ConfigFolder throws when there is no home folder, and then only the user source is left
        // out.
        sources.push_back({platform::ConfigFolder() / "zentrika" / kProvidersFileName, false});
    } catch (const std::exception&) {
        // No home folder: there is no user registration.
    }
    sources.push_back({platform::ProgramFolder() / kProvidersFileName, false});
    sources.push_back({kSystemRegistration, false});
    return sources;
}

std::vector<ProviderRegistration> ReadRegistrationFile(const std::filesystem::path& file) {
    const std::optional<std::string> content = ReadCheckedFile(file);
    // Unlike the search, a missing file is refused here.
    if (!content) Refuse(file, "the file does not exist");
    return ParseRegistrations(file, *content);
}

std::optional<ProviderRegistration> FindProviderRegistration(
    std::string_view providerName, const std::vector<RegistrationSource>& sources) {
    for (const auto& source : sources) {
        const std::optional<std::string> content = ReadCheckedFile(source.file);
        if (!content) {
            if (source.required) Refuse(source.file, "the file does not exist");
            continue;
        }
        // The whole file is parsed before matching, so a malformed line refuses the file even when
        // an earlier line would have matched.
        for (auto& registration : ParseRegistrations(source.file, *content)) {
            // ASCII case is ignored: "Zentrika" matches "zentrika". Among duplicates, the earlier
            // source or line wins.
            if (EqualsIgnoreAsciiCase(registration.providerName, providerName))
                return std::move(registration);
        }
    }
    // No source names the provider; the caller decides how to report it.
    return std::nullopt;
}

}  // namespace zentrika::keytool
