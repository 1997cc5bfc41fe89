#pragma once

// The key operations the agent served lately, for the window's activity list: when, which
// program asked (its command name, as the pipe server read it from the peer's process), which
// certificate, what for, and how it ended. Kept in memory only and never anything secret (no
// hash, no plaintext, no key): what a user may see on the screen.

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
    std::string program;      // the requesting process's command name; empty when unknown
    std::string certificate;  // the key name the program asked for
    KeyActivityKind operation = KeyActivityKind::Signature;
    KeyActivityOutcome outcome = KeyActivityOutcome::Served;
};

class ActivityLog : public QObject {
    Q_OBJECT

public:
    static constexpr std::size_t kCapacity = 200;

    explicit ActivityLog(QObject* parent = nullptr);

    // Adds one operation; the oldest goes once more than kCapacity are kept. Any thread.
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
