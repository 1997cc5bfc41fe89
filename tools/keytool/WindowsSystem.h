#pragma once

// What the key tool asks of Windows itself: registering the provider the way a CNG key storage
// provider is registered, and signing through the system's key storage router. Kept apart
// (WindowsSystem.cpp includes windows.h) from the rest of the tool, which uses
// platform/cng/NCrypt.h and must not meet windows.h. Failures throw std::runtime_error naming
// the call and its status.

#include <string>

#include "platform/SecureBuffer.h"

namespace zentrika::keytool::windows {

// BCryptRegisterProvider (the image for the key storage interface, replacing an earlier
// registration) and BCryptAddContextFunctionProvider (last in the local "Default" context).
// Needs an administrator.
void RegisterKeyStorageProvider(const std::u16string& providerName, const std::u16string& image);

// The reverse: out of the context, then the registration removed. Needs an administrator.
void UnregisterKeyStorageProvider(const std::u16string& providerName);

// NCryptOpenStorageProvider, NCryptOpenKey and a PKCS#1 v1.5 NCryptSignHash of `hash` with the
// CNG name of its algorithm ("SHA256"...).
Bytes SignThroughRouter(const std::u16string& providerName, const std::u16string& keyName,
                        ByteView hash, const std::u16string& hashAlgorithm);

}  // namespace zentrika::keytool::windows
