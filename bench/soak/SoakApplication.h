#pragma once

#include <filesystem>
#include <string>

namespace zentrika::soak {

// One application process of the soak run.
struct ApplicationOptions {
    std::string client;                  // "provider" or "pkcs11"
    std::filesystem::path certificates;  // folder: list.txt and one <key name>.pem each
    std::filesystem::path log;           // the operations, one line per event
    long operations = 0;                 // 0: until "stop" on standard input
    long seed = 0;                       // where in the rotation of certificates and kinds to begin
};

// Signs and decrypts in a loop, verifying every result against the certificate, and writes
// each operation to the log. Standard input takes "pause <tag>" (answered "PAUSED <tag>" once
// the operation in progress has ended; nothing more runs until "resume") and "stop". Returns
// the process's exit status.
int RunApplication(const ApplicationOptions& options);

}  // namespace zentrika::soak
