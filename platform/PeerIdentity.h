#pragma once

// Who runs a process, in the project's own terms, so that shared headers need no operating
// system's types: a process id and the account, compared for equality only.

#include <cstdint>
#include <string>

namespace zentrika::platform {

// A process as the operating system numbers it (a pid on Linux, a process id on Windows).
using ProcessId = std::uint32_t;

// The account a process runs as: the uid in decimal on Linux, the user's SID in its text form
// ("S-1-5-21-…") on Windows. Only ever compared.
struct UserId {
    std::string text;
    friend bool operator==(const UserId&, const UserId&) = default;
};

// The account this process runs as.
UserId CurrentUserId();

}  // namespace zentrika::platform
