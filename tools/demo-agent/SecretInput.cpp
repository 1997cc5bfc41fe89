/*
 * Reads a secret either from an environment variable or from one line of a file descriptor, trying
 * not to leave copies in memory. The variable's value is wiped in place and then unset. The line
 * buffer is reserved at its full size up front and wiped if the line is too long.
 */
#include "tools/demo-agent/SecretInput.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/SecureBuffer.h"

namespace zentrika::demoagent {

std::optional<std::string> TakeSecretFromEnvironment(const char* name) {
    char* value = std::getenv(name);
    // A variable that is set but empty still yields none, yet it is wiped and unset like any
    // other.
    if (value == nullptr) return std::nullopt;
    std::optional<std::string> secret;
    if (*value != 0) secret.emplace(value);
    Wipe(value, std::strlen(value));
    ::unsetenv(name);
    return secret;
}

std::optional<std::string> ReadSecretLine(int fd) {
    // Bytes are read one at a time so nothing past the newline is taken from fd. The line holds at
    // most 4095 characters, since size+1 must stay below kLimit. A longer line is wiped and
    // refused. A bare "\n" gives an empty string, while end of input with no bytes read gives
    // none.
    constexpr std::size_t kLimit = 4096;
    std::string line;
    line.reserve(kLimit);  // no reallocation: no unwiped copy is left behind
    bool any = false;
    for (;;) {
        char c = 0;
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        any = true;
        if (c == '\n') break;
        if (line.size() + 1 >= kLimit) {
            WipeString(line);
            return std::nullopt;
        }
        line.push_back(c);
        c = 0;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!any) return std::nullopt;
    std::optional<std::string> result(std::move(line));
    return result;
}

}  // namespace zentrika::demoagent
