// A PKCS#11 module that a user's NSS database may list and that misbehaves when it is
// initialised: with FAULTY_MODULE_CRASH its C_Initialize writes through a null pointer, with
// FAULTY_MODULE_HANG it never returns. The browser registration must survive both.
#include <p11-kit/pkcs11.h>
#include <unistd.h>

namespace {

CK_RV Initialize(void*) {
#if defined(FAULTY_MODULE_CRASH)
    *static_cast<volatile int*>(nullptr) = 1;
#elif defined(FAULTY_MODULE_HANG)
    for (;;) pause();
#endif
    return CKR_GENERAL_ERROR;
}

CK_FUNCTION_LIST functions = {.version = {2, 40}, .C_Initialize = Initialize};

}  // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
    *list = &functions;
    return CKR_OK;
}
