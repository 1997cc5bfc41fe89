#pragma once

// Opens an address in the user's default browser with xdg-open, started directly (never
// through a shell) with the address as its one argument. xdg-open honours $BROWSER.

#include <exception>
#include <functional>
#include <string>

namespace zentrika::agent {

class BrowserLauncher {
public:
    // Starts the launcher and returns without waiting for the browser. Failing to start it is
    // a platform error. When the launcher later ends unsuccessfully (no browser could be
    // opened), `onLaunchFailed` receives that platform error, on another thread.
    static void Open(const std::string& address,
                     std::function<void(std::exception_ptr)> onLaunchFailed);
};

}  // namespace zentrika::agent
