// zentrika-keytool: signs and decrypts with the keys of the certificates in the user's store
// through their key storage provider, as any application on this system does.

#include <iostream>
#include <string>
#include <vector>

#include "tools/keytool/KeyTool.h"

int main(int argc, char** argv) {
    const int code = zentrika::keytool::RunKeyTool(std::vector<std::string>(argv + 1, argv + argc),
                                                   std::cout, std::cerr);
    std::cout.flush();
    return code;
}
