// zentrika-test-agent.exe KEY.pem KEY-NAME: an agent that is a Windows program of its own, for
// the test that signs across two processes. Serves the named pipe with the key until it is
// ended.

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "tests/windows/KeyAgent.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: zentrika-test-agent KEY.pem KEY-NAME\n");
        return 2;
    }
    try {
        std::ifstream file(argv[1], std::ios::binary);
        std::stringstream pem;
        pem << file.rdbuf();
        zentrika::test::windows::KeyAgent agent(
            zentrika::crypto::RsaPrivateKey::FromPem(pem.str()), argv[2]);
        ::Sleep(INFINITE);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "zentrika-test-agent: %s\n", error.what());
        return 1;
    }
}
