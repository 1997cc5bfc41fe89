#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace zentrika::keytool {

// The whole command line of zentrika-keytool (without the program name). Writes results and
// messages to `out` / `err` and returns the exit code (see ExitCode). Decrypted data is only
// ever written to the file named by --out.
int RunKeyTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

std::string KeyToolUsage();

}  // namespace zentrika::keytool
