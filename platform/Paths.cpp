/*
 * Appends the Zentrika folder to whatever UserDataFolder returns on the running platform.
 */
#include "platform/Paths.h"

namespace zentrika::platform {

std::filesystem::path ZentrikaDataFolder() { return UserDataFolder() / "Zentrika"; }

}  // namespace zentrika::platform
