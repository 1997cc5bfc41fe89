#pragma once

// What the soak run records and how it judges it: every operation of every application with
// its start, end and outcome; every fault with the window of time it was in force; and the
// classification of each failure against those windows.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zentrika::soak {

// Nanoseconds of the system's monotonic clock (the same in every process of the machine).
using Nanos = std::int64_t;
Nanos Now();

enum class Outcome { Succeeded, Failed, Wrong, Unfinished };

struct Operation {
    std::string application;  // which process
    long sequence = 0;
    Nanos start = 0;
    Nanos end = 0;  // the end of the run for an unfinished one
    Outcome outcome = Outcome::Unfinished;
    std::string certificate;  // key name
    std::string kind;         // sign-pkcs1-sha256, decrypt-oaep, ...
    std::string error;
    bool measured = true;  // false for the calibration and the extra applications
};

// One line per event, written by the application as it goes: "B" when an operation starts,
// "E" when it ends. The reader pairs them; a "B" without its "E" is an unfinished operation.
std::string BeginLine(long sequence, Nanos start, const std::string& certificate,
                      const std::string& kind);
std::string EndLine(long sequence, Nanos start, Nanos end, Outcome outcome,
                    const std::string& certificate, const std::string& kind,
                    const std::string& error);
std::vector<Operation> ReadOperations(const std::filesystem::path& log,
                                      const std::string& application, Nanos runEnd, bool measured);

struct FaultWindow {
    std::string kind;
    Nanos start = 0;
    Nanos end = 0;  // when the fault was taken away (for the agent: its READY)
    // Only failures of this certificate are explained before `allCertificatesFrom`; after it,
    // every certificate's (unset: every certificate's throughout).
    std::optional<std::string> onlyCertificate;
    Nanos allCertificatesFrom = 0;
};

struct Classification {
    std::vector<const Operation*> unexpected;
    std::vector<const Operation*> hangs;
    std::vector<const Operation*> wrong;
    // Per window (same order as the windows): failures it explains and how long after its end
    // the last of them ended (0 when none did).
    std::vector<long> failuresInWindow;
    std::vector<Nanos> recovery;
    long succeeded = 0;
    long expected = 0;
    // Durations of the measured successful operations outside every window (with its
    // allowance), in nanoseconds, sorted.
    std::vector<Nanos> outsideLatencies;
};

// `allowance`: how long after a window's end a failure still counts as explained by it (time
// for the operations that were in flight). `hangLimit`: an operation longer than this, or one
// that never ended, is a hang.
Classification Classify(const std::vector<Operation>& operations,
                        const std::vector<FaultWindow>& windows, Nanos allowance, Nanos hangLimit);

// The value at fraction `q` (0..1) of sorted values; 0 when empty.
Nanos Quantile(const std::vector<Nanos>& sorted, double q);

}  // namespace zentrika::soak
