#pragma once

// Searches another process's readable memory for secrets, as an attacker with the user's
// debugging rights would. Reading /proc/<pid>/mem of a non-dumpable process needs
// CAP_SYS_PTRACE; without it the scan answers none.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zentrika::test {

struct MemorySecret {
    std::string what;
    std::vector<std::uint8_t> bytes;
};

// The text as UTF-8 and as UTF-16LE (ASCII text only widens).
inline void AddSecretText(std::vector<MemorySecret>& secrets, const std::string& what,
                          const std::u16string& utf16, const std::string& utf8) {
    secrets.push_back({what, std::vector<std::uint8_t>(utf8.begin(), utf8.end())});
    std::vector<std::uint8_t> wide;
    for (char16_t unit : utf16) {
        wide.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        wide.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    secrets.push_back({what + " (UTF-16)", wide});
}

// Every secret found in the readable memory of `pid`, with the region it was found in. None
// when the memory cannot be read.
inline std::optional<std::vector<std::string>> ScanProcessMemory(
    pid_t pid, const std::vector<MemorySecret>& secrets) {
    const std::string proc = "/proc/" + std::to_string(pid);
    const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    if (mem < 0) return std::nullopt;
    std::ifstream maps(proc + "/maps");
    std::vector<std::string> found;
    std::string line;
    std::vector<char> region;
    constexpr std::uintptr_t kLargest = std::uintptr_t{1} << 30;  // sanitizer shadow, reserves
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string range, permissions, offset, device, inode, name;
        fields >> range >> permissions >> offset >> device >> inode;
        std::getline(fields >> std::ws, name);
        const std::uintptr_t start = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const std::uintptr_t end = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (permissions[0] != 'r' || end - start > kLargest || name == "[vvar]" ||
            name == "[vsyscall]") {
            continue;
        }
        region.resize(end - start);
        const ssize_t n = ::pread(mem, region.data(), region.size(), static_cast<off_t>(start));
        if (n <= 0) continue;
        for (const MemorySecret& secret : secrets) {
            const void* at = ::memmem(region.data(), static_cast<std::size_t>(n),
                                      secret.bytes.data(), secret.bytes.size());
            if (at != nullptr) {
                std::ostringstream where;
                where << secret.what << " at +0x" << std::hex
                      << (static_cast<const char*>(at) - region.data()) << " in " << line;
                found.push_back(where.str());
            }
        }
    }
    ::close(mem);
    return found;
}

inline std::string JoinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& line : lines) out += line + "\n";
    return out;
}

}  // namespace zentrika::test
