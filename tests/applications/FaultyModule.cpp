// A PKCS#11 module that a user's NSS database may list and that misbehaves when it is
// initialised: with FAULTY_MODULE_CRASH its C_Initialize writes through a null pointer, with
// FAULTY_MODULE_HANG it never returns, after writing its process id to the file named by
// $ZENTRIKA_FAULTY_MODULE_PID_FILE, if set. The browser registration must survive both.
#include <fcntl.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

CK_RV Initialize(void*) {
#if defined(FAULTY_MODULE_CRASH)
    *static_cast<volatile int*>(nullptr) = 1;
#elif defined(FAULTY_MODULE_HANG)
    if (const char* file = std::getenv("ZENTRIKA_FAULTY_MODULE_PID_FILE")) {
        const std::string pid = std::to_string(::getpid()) + "\n";
        const int fd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t n = ::write(fd, pid.data(), pid.size());
            ::close(fd);
        }
    }
    for (;;) ::pause();
#endif
    return CKR_GENERAL_ERROR;
}

CK_FUNCTION_LIST functions{};

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    functions.version = {2, 40};
    functions.C_Initialize = Initialize;
    *list = &functions;
    return CKR_OK;
}
