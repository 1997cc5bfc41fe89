#pragma once

// The user's folders. PathsPosix.cpp is the Linux face, PathsWindows.cpp the Windows one (the
// known-folder API), which has no runtime folder: the pipe is named, not a file there.

#include <filesystem>

namespace zentrika::platform {

// The user's home folder: $HOME when set and not empty, else the one of the user's account.
// Windows: %USERPROFILE% when set and not empty, else the profile known folder.
std::filesystem::path HomeFolder();

// The user's local application data folder: $LOCALAPPDATA when set and not empty, else
// $XDG_DATA_HOME when absolute, else $HOME/.local/share. Agent and provider both use it.
// Windows: %LOCALAPPDATA% when set and not empty (how tests relocate both ends, as on Linux),
// else the local application data known folder.
std::filesystem::path UserDataFolder();

// "<UserDataFolder>/Zentrika": where the agent and the provider keep their files.
std::filesystem::path ZentrikaDataFolder();

// The folder of the running program (directory of /proc/self/exe; Windows: of the module file
// of the process).
std::filesystem::path ProgramFolder();

// The user's private runtime folder for sockets: $XDG_RUNTIME_DIR when set, else
// /tmp/zentrika-<uid> (created 0700; refused when owned by someone else or open to others).
std::filesystem::path RuntimeFolder();

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
// Windows: the roaming application data known folder.
std::filesystem::path ConfigFolder();

}  // namespace zentrika::platform
