#pragma once

// The key operations the agent served lately, for the window's activity list: when, which
// program asked (its executable and pid, as the pipe server read them from the peer's
// process), which certificate, what for, and how it ended. Kept in memory only and never
// anything secret (no hash, no plaintext, no key): what a user may see on the screen.
//
// A request's key name comes from any process of the user that holds the pipe secret and may
// be up to a mebibyte long; what is kept is bounded, so a flood of requests costs the log and
// the window the 200 rows, not the bytes received.

#include <QObject>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace zentrika::agent {

enum class KeyActivityKind { PublicKey, Signature, Decryption };

enum class KeyActivityOutcome {
    Served,   // the program got its answer
    Refused,  // the agent declined: nothing loaded under that name, no session or master
              // password, or a request it does not serve
    Failed,   // the agent tried and could not (the service, the key, the cryptography)
};

struct KeyActivity {
    std::chrono::system_clock::time_point time;
    std::string program;      // the requesting process's executable and pid; empty when unknown
    std::string certificate;  // the key name the program asked for (cut, see ActivityLog)
    KeyActivityKind operation = KeyActivityKind::Signature;
    KeyActivityOutcome outcome = KeyActivityOutcome::Served;
};

class ActivityLog : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kCapacity = 200;
    // Longer than any key name the service issues (identifiers of a few dozen characters) and
    // than a usual program path: longer ones are kept cut, with an ellipsis, in characters.
    static constexpr std::size_t kKeyNameLimit = 128;
    static constexpr std::size_t kProgramLimit = 160;

    explicit ActivityLog(QObject* parent = nullptr);

    // Adds one operation, its key name cut at kKeyNameLimit characters (the end replaced by
    // "…") and its program at kProgramLimit (the start replaced, so that the file name and pid
    // stay); the oldest goes once more than kCapacity are kept. Any thread.
    void Record(KeyActivity activity);
    // The kept operations, newest first. Any thread.
    std::vector<KeyActivity> Recent() const;
    // Forgets every operation. Any thread.
    void Clear();

Q_SIGNALS:
    // The kept operations changed. Emitted on the thread that changed them (a pipe server
    // worker, for Record): connect queued to a widget.
    void changed();

private:
    mutable std::mutex mutex_;
    std::deque<KeyActivity> entries_;  // newest first
};

}  // namespace zentrika::agent
