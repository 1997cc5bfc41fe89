// Linked into zentrika-ksp.dll itself (not through the platform library, whose objects are only
// taken when referenced): the statically linked OpenSSL is cleaned up when the library is
// unloaded. OpenSSL is built without its own exit handler (scripts/windows-deps.sh: no-atexit),
// which it would register with the C runtime's _onexit; mingw-w64 keeps that list per process,
// so the handler would run at process exit, in a library already unloaded. atexit in a DLL is
// the DLL's own list, run when it is unloaded.

#include <openssl/crypto.h>

#include <cstdlib>

namespace {

void CleanUpOpenSsl() { OPENSSL_cleanup(); }

// Registered before the C++ destructors of the library (registered once the constructors have
// run), so it runs after them: nothing of OpenSSL is used once it ran.
__attribute__((constructor(101))) void RegisterOpenSslCleanUp() { std::atexit(CleanUpOpenSsl); }

}  // namespace
