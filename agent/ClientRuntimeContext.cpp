#include "agent/ClientRuntimeContext.h"

#include <mutex>

#include "agent/SavedSessionCredentialStore.h"
#include "agent/storage/ClientAppSettings.h"

namespace zentrika::agent {

namespace {
std::mutex& CurrentMutex() {
    static std::mutex mutex;
    return mutex;
}
ClientRuntimeContext* registered = nullptr;
}  // namespace

ClientRuntimeContext& ClientRuntimeContext::Current() {
    {
        std::lock_guard lock(CurrentMutex());
        if (registered != nullptr) return *registered;
    }
    // Deliberately never destroyed: the pipe thread may still use the services while the
    // process ends, and the session's worker pool must not outlive Qt's own statics.
    static ClientRuntimeContext* const context = [] {
        const ClientAppSettings& settings = ClientAppSettings::Current();
        ZentrikaApiSessionOptions options;
        options.http.caBundlePath = settings.ExtraTrustedCaFile;
        return new ClientRuntimeContext(settings.DefaultApiBaseUrl, nullptr, std::move(options));
    }();
    return *context;
}

bool ClientRuntimeContext::SetCurrent(ClientRuntimeContext* context) {
    std::lock_guard lock(CurrentMutex());
    if (context != nullptr && registered != nullptr && registered != context) return false;
    registered = context;
    return true;
}

ClientRuntimeContext::ClientRuntimeContext(std::string apiBaseUrl,
                                           std::shared_ptr<ICredentialStore> credentialStore,
                                           ZentrikaApiSessionOptions sessionOptions)
    : sessionService_(std::move(apiBaseUrl),
                      credentialStore ? std::move(credentialStore)
                                      : std::make_shared<SavedSessionCredentialStore>(),
                      std::move(sessionOptions)),
      masterPasswordService_(sessionService_),
      signService_(sessionService_, masterPasswordService_, certService_),
      certService_(),
      decryptService_(sessionService_, masterPasswordService_, certService_) {}

void ClientRuntimeContext::ClearSession() {
    sessionService_.SetCurrentToken(nullptr);
    sessionService_.SetCurrentUserKeys(nullptr);
    masterPasswordService_.Clear();
    signService_.ClearCachedKeys();
    decryptService_.ClearCachedKeys();
    certService_.Clear();
}

}  // namespace zentrika::agent
