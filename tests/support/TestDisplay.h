#pragma once

// A private X display for one test program: an Xvfb server (it picks a free display number and
// reports it through -displayfd), the openbox window manager (so windows get frames and
// activation) and, optionally, a trayer system tray docked at the top edge with a partial strut,
// so the work area starts below it (a non-zero origin). Everything is stopped on destruction.
// Children die with the test process. Their output goes to files in `logFolder`.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zentrika::test {

struct TestDisplayOptions {
    int width = 1280;
    int height = 800;
    bool tray = true;
};

class TestDisplay {
public:
    TestDisplay(const std::filesystem::path& logFolder, TestDisplayOptions options = {});
    ~TestDisplay();
    TestDisplay(const TestDisplay&) = delete;
    TestDisplay& operator=(const TestDisplay&) = delete;

    // ":<number>", for DISPLAY.
    const std::string& Name() const { return name_; }

    // Starts the tray host and waits until the window manager has reserved its strut.
    void StartTray();
    // Stops it and waits until the work area is the whole screen again.
    void StopTray();
    bool HasTray() const { return trayer_ > 0; }

    // The root window's _NET_WORKAREA of the first desktop: x, y, width, height (empty before
    // the window manager published it).
    std::vector<long> WorkArea() const;

private:
    pid_t Spawn(const std::vector<std::string>& argv, const std::string& logName, int keepFd = -1);
    std::string Run(const std::vector<std::string>& argv) const;
    static void Stop(pid_t& pid);

    std::filesystem::path logFolder_;
    TestDisplayOptions options_;
    std::string name_;
    pid_t xvfb_ = -1;
    pid_t openbox_ = -1;
    pid_t trayer_ = -1;
};

}  // namespace zentrika::test
