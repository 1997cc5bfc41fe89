#pragma once

#include <filesystem>

namespace zentrika::platform {

// The user's home folder: $HOME when set and not empty, else the one of the user's account.
std::filesystem::path HomeFolder();

// The user's local application data folder: $LOCALAPPDATA when set and not empty, else
// $XDG_DATA_HOME when absolute, else $HOME/.local/share. Agent and provider both use it.
std::filesystem::path UserDataFolder();

// "<UserDataFolder>/Zentrika": where the agent and the provider keep their files.
std::filesystem::path ZentrikaDataFolder();

// The folder of the running program (directory of /proc/self/exe).
std::filesystem::path ProgramFolder();

// The user's private runtime folder for sockets: $XDG_RUNTIME_DIR when set, else
// /tmp/zentrika-<uid> (created 0700; refused when owned by someone else or open to others).
std::filesystem::path RuntimeFolder();

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::filesystem::path ConfigFolder();

}  // namespace zentrika::platform
