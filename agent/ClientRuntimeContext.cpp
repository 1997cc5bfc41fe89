#include "agent/ClientRuntimeContext.h"

#include "agent/SavedSessionCredentialStore.h"
#include "agent/storage/ClientAppSettings.h"

namespace zentrika::agent {

ClientRuntimeContext& ClientRuntimeContext::Current() {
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
