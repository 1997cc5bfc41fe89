#pragma once

// Passwords for the demo agent come from the environment or from standard input, never from
// the command line (other users can read a process's arguments).

#include <optional>
#include <string>

namespace zentrika::demoagent {

// The variable's value, or none when it is unset or empty. The value is overwritten in the
// process's environment and the variable removed, so it is no longer in the process's memory
// nor in /proc/<pid>/environ. The caller wipes the returned text.
std::optional<std::string> TakeSecretFromEnvironment(const char* name);

// One line from `fd` (without the line break; a carriage return before it is dropped), read
// byte by byte into a buffer that never reallocates. None at end of input before any byte, or
// for a line longer than 4095 bytes. The caller wipes the returned text.
std::optional<std::string> ReadSecretLine(int fd);

}  // namespace zentrika::demoagent
