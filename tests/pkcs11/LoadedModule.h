#pragma once

// The module as an application reaches it: driven through the function list its one export
// hands out, from the shared library loaded with dlopen (or, for tests that link the module's
// parts, from the linked entries). Small helpers keep the tests about behaviour, not plumbing.

#include <dlfcn.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "pkcs11/Cryptoki.h"
#include "platform/SecureBuffer.h"

namespace zentrika::test::pkcs11 {

// The module's function list and helpers over it, however the module was reached.
class FunctionList {
public:
    explicit FunctionList(CK_FUNCTION_LIST* functions = nullptr) : f_(functions) {}

    CK_FUNCTION_LIST* operator->() const { return f_; }
    CK_FUNCTION_LIST* get() const { return f_; }

    CK_SESSION_HANDLE Open() const {
        CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
        const CK_RV rv = f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
        if (rv != CKR_OK) throw std::runtime_error("C_OpenSession: " + std::to_string(rv));
        return session;
    }

    std::vector<CK_OBJECT_HANDLE> Find(CK_SESSION_HANDLE session,
                                       std::vector<CK_ATTRIBUTE> pattern) const {
        if (f_->C_FindObjectsInit(session, pattern.data(), pattern.size()) != CKR_OK)
            throw std::runtime_error("C_FindObjectsInit failed");
        std::vector<CK_OBJECT_HANDLE> found;
        CK_OBJECT_HANDLE batch[2];
        CK_ULONG count = 0;
        do {  // two at a time, so that searches that span several calls are covered
            if (f_->C_FindObjects(session, batch, 2, &count) != CKR_OK)
                throw std::runtime_error("C_FindObjects failed");
            found.insert(found.end(), batch, batch + count);
        } while (count != 0);
        f_->C_FindObjectsFinal(session);
        return found;
    }

    Bytes Attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                    CK_ATTRIBUTE_TYPE type) const {
        CK_ATTRIBUTE attribute{type, nullptr, 0};
        if (f_->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK)
            throw std::runtime_error("attribute " + std::to_string(type) + " not readable");
        Bytes value(attribute.ulValueLen);
        attribute.pValue = value.data();
        if (f_->C_GetAttributeValue(session, object, &attribute, 1) != CKR_OK)
            throw std::runtime_error("attribute " + std::to_string(type) + " not readable");
        return value;
    }

protected:
    CK_FUNCTION_LIST* f_ = nullptr;
};

#ifdef ZENTRIKA_PKCS11_PATH
// The built shared library, loaded with dlopen.
class LoadedModule : public FunctionList {
public:
    explicit LoadedModule(const char* path = ZENTRIKA_PKCS11_PATH) {
        handle_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle_, "C_GetFunctionList"));
        if (get == nullptr || get(&f_) != CKR_OK) throw std::runtime_error("no function list");
    }
    ~LoadedModule() {
        f_->C_Finalize(nullptr);  // whatever state a test left, the next load starts clean
        ::dlclose(handle_);
    }
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

private:
    void* handle_ = nullptr;
};
#endif

// Template entries over local variables.
inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, CK_ULONG& number) {
    return {type, &number, sizeof number};
}
inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, CK_BBOOL& flag) {
    return {type, &flag, 1};
}
inline CK_ATTRIBUTE Attr(CK_ATTRIBUTE_TYPE type, Bytes& bytes) {
    return {type, bytes.data(), bytes.size()};
}

}  // namespace zentrika::test::pkcs11
