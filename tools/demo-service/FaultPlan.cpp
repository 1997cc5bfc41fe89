/*
 * Parses fault rules from text and applies them to incoming requests. ParseFault turns "<METHOD>
 * <path>:<action>..." into a Fault. FaultPlan keeps its faults in insertion order under one mutex,
 * and Take hands the first matching one to each request while counting every request it sees. A
 * fault with a count is removed after that many matches; one without a count keeps matching until
 * Clear. Wait sleeps until its duration passes or Stop is called.
 */
#include "tools/demo-service/FaultPlan.h"

#include <charconv>
#include <stdexcept>

namespace zentrika::demo {
namespace {

// Keeps empty parts: splitting "/a/" on '/' gives "", "a" and "".
std::vector<std::string> Split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

// The whole text must be a base-10 number in [min, max]; empty text, leftover characters or an
// out-of-range value throw with the fault text and the field name.
long Number(const std::string& fault, const std::string& field, const std::string& text, long min,
            long max) {
    long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < min ||
        value > max)
        throw std::invalid_argument("fault \"" + fault + "\": " + field +
                                    " expects a whole number between " + std::to_string(min) +
                                    " and " + std::to_string(max));
    return value;
}

// Accepts "*" or one or more upper-case ASCII letters.
bool IsMethod(const std::string& text) {
    if (text == "*") return true;
    if (text.empty()) return false;
    for (char c : text)
        if (c < 'A' || c > 'Z') return false;
    return true;
}

}  // namespace

bool Fault::Matches(const std::string& requestMethod, const std::string& path) const {
    if (method != "*" && method != requestMethod) return false;
    // A single "*" segment, from the path "*", matches every path.
    if (segments.size() == 1 && segments[0] == "*") return true;
    // Both sides are split the same way, so "/api/x" matches the segments "", "api" and "x"; a "*"
    // segment matches any one segment, and a trailing slash adds an empty segment that must match
    // as well.
    const std::vector<std::string> actual = Split(path, '/');
    if (actual.size() != segments.size()) return false;
    for (std::size_t i = 0; i < actual.size(); ++i)
        if (segments[i] != "*" && segments[i] != actual[i]) return false;
    return true;
}

Fault ParseFault(const std::string& text) {
    auto fail = [&](const std::string& why) -> Fault {
        throw std::invalid_argument(
            "fault \"" + text + "\": " + why +
            " (expected \"<METHOD> <path>:<action>[:...]\" with actions "
            "delay=<ms>, status=<code>, drop, count=<n>, redirect=<address> last)");
    };
    // A redirect's address contains ':' of its own: it takes the rest of the text.
    std::string head = text;
    // Everything after ":redirect=" is the address, so redirect must come last; the other fields
    // are parsed from the text before it.
    const std::size_t redirectAt = text.find(":redirect=");
    if (redirectAt != std::string::npos) head = text.substr(0, redirectAt);
    const std::vector<std::string> fields = Split(head, ':');
    // Split always yields at least one part, so fields[0] exists even for empty text.
    const std::string& endpoint = fields[0];
    const std::size_t space = endpoint.find(' ');
    if (space == std::string::npos) return fail("no method and path");
    // For example "GET /api/x:status=503:count=2" gives method GET, segments "", "api" and "x",
    // status 503 and remaining 2.
    Fault fault;
    fault.method = endpoint.substr(0, space);
    const std::string path = endpoint.substr(space + 1);
    if (!IsMethod(fault.method)) return fail("the method must be upper-case letters or *");
    if (path == "*")
        fault.segments = {"*"};
    else if (!path.empty() && path[0] == '/' && path.find_first_of(" ?#") == std::string::npos)
        fault.segments = Split(path, '/');
    else
        return fail("the path must start with / (or be *)");

    bool acted = false;
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const std::string& field = fields[i];
        const std::size_t equals = field.find('=');
        const std::string name = field.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : field.substr(equals + 1);
        // drop takes no value, while the other actions need '=' and a value; anything else is an
        // unknown action.
        if (name == "drop" && equals == std::string::npos) {
            fault.drop = true;
            acted = true;
        } else if (name == "delay" && equals != std::string::npos) {
            fault.delay = std::chrono::milliseconds(Number(text, name, value, 0, 3600000));
            acted = true;
        } else if (name == "status" && equals != std::string::npos) {
            fault.status = static_cast<int>(Number(text, name, value, 100, 599));
            acted = true;
        } else if (name == "count" && equals != std::string::npos) {
            // count sets no action by itself, so a rule with only a count fails with "no action".
            fault.remaining = Number(text, name, value, 1, 1000000000);
        } else {
            return fail("unknown action \"" + field + "\"");
        }
    }
    if (redirectAt != std::string::npos) {
        // 10 is the length of ":redirect=".
        fault.redirect = text.substr(redirectAt + 10);
        if (fault.redirect->empty() || fault.redirect->find_first_of(" \r\n") != std::string::npos)
            return fail("redirect needs an address without spaces");
        if (fault.drop) return fail("drop and redirect exclude each other");
        // A redirect without a status answers 307, and an explicit status must be 3xx.
        if (!fault.status) fault.status = 307;
        if (*fault.status < 300 || *fault.status > 399)
            return fail("a redirect answers with a 3xx status");
        acted = true;
    }
    if (!acted) return fail("no action");
    // drop together with status is rejected here, after every field has been read.
    if (fault.drop && fault.status) return fail("drop and status exclude each other");
    return fault;
}

void FaultPlan::Add(Fault fault) {
    std::lock_guard lock(mutex_);
    faults_.push_back(std::move(fault));
}

void FaultPlan::Clear() {
    std::lock_guard lock(mutex_);
    faults_.clear();
}

std::optional<Fault> FaultPlan::Take(const std::string& method, const std::string& path) {
    std::lock_guard lock(mutex_);
    // Every request is counted by method and path, whether or not a fault matches.
    ++received_[method + " " + path];
    for (auto it = faults_.begin(); it != faults_.end(); ++it) {
        if (!it->Matches(method, path)) continue;
        // Copied before the decrement, so the returned fault carries the remaining count as it
        // stood before this match; erasing is done just before returning, so the loop never
        // advances past an erased iterator.
        Fault taken = *it;
        if (it->remaining && --*it->remaining == 0) faults_.erase(it);
        return taken;
    }
    return std::nullopt;
}

// Returns a copy of the counts, taken under the lock.
std::map<std::string, long> FaultPlan::Received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

bool FaultPlan::Wait(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex_);
    // True when the duration passed, false when Stop was called before or during the wait.
    return !stopped_.wait_for(lock, duration, [this] { return stopping_; });
}

void FaultPlan::Stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so a waiter cannot check the flag and then miss the notification.
        stopping_ = true;
    }
    stopped_.notify_all();
}

}  // namespace zentrika::demo
