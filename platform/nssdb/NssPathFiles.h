#pragma once

// The files on the way to a browser's NSS database that the registration reads itself or lets
// NSS read: Firefox's profiles.ini, a profile's .parentlock and a database's own files
// (pkcs11.txt, cert9.db, key4.db). Any of them may be something else put in its place by
// someone with write access to the home folder: a FIFO (opening or reading it waits for
// ever), a device (/dev/zero never ends) or a huge file. Only regular files are used, and
// text files are read up to a bound. No NSS here: the readers are plain text functions.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zentrika::platform {

// Larger than any profiles.ini or pkcs11.txt a browser writes (a few KiB).
inline constexpr std::size_t kNssPathFileLimit = 1024 * 1024;

struct NssPathFile {
    enum class State {
        Read,     // `text` holds the whole file
        Missing,  // there is no such file
        Refused,  // not a regular file, larger than the bound, or unreadable: see `why`
    };
    State state = State::Missing;
    std::string text;
    std::string why;
};

// Reads `path` when it is a regular file of at most `limit` bytes, never waiting on what is in
// its place (opened without blocking; a link to a regular file is followed, as browsers do).
NssPathFile ReadNssPathFile(const std::filesystem::path& path,
                            std::size_t limit = kNssPathFileLimit);

// Why the NSS database in `folder` must not be opened (one of its files is not a regular file,
// or its pkcs11.txt is larger than the bound); empty when it may be. Missing files are fine:
// NSS makes them.
std::string NssDatabaseFilesProblem(const std::filesystem::path& folder);

// The profile folders a profiles.ini text lists ([Profile...] sections, Path= with
// IsRelative=1 resolved against `iniFolder`), absolute ones only, each once, in file order.
std::vector<std::filesystem::path> ParseFirefoxProfiles(std::string_view text,
                                                        const std::filesystem::path& iniFolder);

// The library of each module a pkcs11.txt text lists (its "library=" lines; the internal
// module's empty one left out), in file order.
std::vector<std::string> Pkcs11TxtLibraries(std::string_view text);

}  // namespace zentrika::platform
