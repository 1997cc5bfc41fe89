#include "agent/keys/KeyServiceChecks.h"

#include "agent/api/ZentrikaApiSessionService.h"
#include "agent/keys/MasterPasswordService.h"
#include "platform/Error.h"

namespace zentrika::agent {

void RequireSessionAndMasterPassword(const ZentrikaApiSessionService& session,
                                     const MasterPasswordService& masterPassword) {
    if (!session.CurrentToken() || !masterPassword.HasMasterPassword()) {
        throw Error::InvalidState("No hay una sesion autenticada y contraseña maestra disponible.");
    }
}

void RequireKeyName(const std::string& keyName) {
    if (IsBlank(keyName)) {
        throw Error::Argument("keyName", "El identificador de la clave es obligatorio.");
    }
}

}  // namespace zentrika::agent
