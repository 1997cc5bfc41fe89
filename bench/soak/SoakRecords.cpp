/*
 * Writes and reads each application's soak log and judges its operations against the fault
 * windows. An application appends a "B" line when an operation starts and an "E" line when it
 * ends. ReadOperations folds these lines by sequence number, with an "E" replacing its "B", so a
 * lone "B" stays Unfinished and lasts until the run's end. Classify sorts each operation into
 * hangs, wrong answers, successes, and expected or unexpected failures. It credits each expected
 * failure to one window and tracks how long each window took to recover. Quantile reads
 * percentiles from the sorted latencies Classify returns.
 */
#include "bench/soak/SoakRecords.h"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>

namespace zentrika::soak {
namespace {

// These are the outcome tokens of an "E" line, and OutcomeOf maps them back. An unknown token, or
// an enum value outside the cases, reads as Unfinished.
const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Succeeded:
            return "ok";
        case Outcome::Failed:
            return "failed";
        case Outcome::Wrong:
            return "wrong";
        case Outcome::Unfinished:
            return "unfinished";
    }
    return "unfinished";
}

Outcome OutcomeOf(const std::string& name) {
    if (name == "ok") return Outcome::Succeeded;
    if (name == "failed") return Outcome::Failed;
    if (name == "wrong") return Outcome::Wrong;
    return Outcome::Unfinished;
}

// Both ends are inclusive, so an operation spanning 5..10 overlaps a window spanning 10..20.
bool Overlaps(const Operation& op, Nanos from, Nanos to) {
    return op.start <= to && op.end >= from;
}

// The error text on one line.
std::string OneLine(std::string text) {
    // The error is the last field and is read up to the end of the line, so a newline left in it
    // would split the record in two.
    std::replace(text.begin(), text.end(), '\n', ' ');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

}  // namespace

Nanos Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string BeginLine(long sequence, Nanos start, const std::string& certificate,
                      const std::string& kind) {
    std::ostringstream line;
    // The reader splits fields on whitespace, so the certificate and kind must hold none.
    line << "B " << sequence << ' ' << start << ' ' << certificate << ' ' << kind << '\n';
    return line.str();
}

std::string EndLine(long sequence, Nanos start, Nanos end, Outcome outcome,
                    const std::string& certificate, const std::string& kind,
                    const std::string& error) {
    std::ostringstream line;
    line << "E " << sequence << ' ' << start << ' ' << end << ' ' << OutcomeName(outcome) << ' '
         << certificate << ' ' << kind << ' ' << OneLine(error) << '\n';
    return line.str();
}

std::vector<Operation> ReadOperations(const std::filesystem::path& log,
                                      const std::string& application, Nanos runEnd, bool measured) {
    std::map<long, Operation> bySequence;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string tag;
        Operation op;
        op.application = application;
        op.measured = measured;
        if (!(fields >> tag >> op.sequence >> op.start)) continue;  // a line cut by a kill
        if (tag == "B") {
            if (!(fields >> op.certificate >> op.kind)) continue;
            // A begin line has no end yet, so the run's end stands in and the outcome stays
            // Unfinished.
            op.end = runEnd;
            // emplace keeps an existing entry, so a repeated "B", or one read after its "E", does
            // not undo the result already recorded.
            bySequence.emplace(op.sequence, op);
        } else if (tag == "E") {
            std::string outcome;
            if (!(fields >> op.end >> outcome >> op.certificate >> op.kind)) continue;
            op.outcome = OutcomeOf(outcome);
            // The error is the rest of the line with leading blanks skipped; it is empty when
            // nothing follows.
            std::getline(fields >> std::ws, op.error);
            bySequence[op.sequence] = op;
        }
    }
    std::vector<Operation> out;
    out.reserve(bySequence.size());
    // The map's ordering makes the output sorted by sequence.
    for (auto& [sequence, op] : bySequence) out.push_back(std::move(op));
    return out;
}

Classification Classify(const std::vector<Operation>& operations,
                        const std::vector<FaultWindow>& windows, Nanos allowance, Nanos hangLimit) {
    Classification result;
    result.failuresInWindow.assign(windows.size(), 0);
    result.recovery.assign(windows.size(), 0);
    for (const Operation& op : operations) {
        // A hung operation still goes on to be classified below: a slow success is counted as
        // succeeded but kept out of the latencies.
        const bool hung = op.outcome == Outcome::Unfinished || op.end - op.start > hangLimit;
        if (hung) result.hangs.push_back(&op);
        if (op.outcome == Outcome::Wrong) {
            result.wrong.push_back(&op);
            continue;
        }
        bool inAnyWindow = false;
        std::optional<std::size_t> explainedBy;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            const FaultWindow& w = windows[i];
            // Each window is stretched by the allowance, so failures of operations still in flight
            // shortly after the window count against it.
            if (!Overlaps(op, w.start, w.end + allowance)) continue;
            inAnyWindow = true;
            // When the window is limited to another certificate and the operation ended before
            // every certificate was covered, the window marks the operation as in a window but
            // cannot explain its failure.
            const bool certificateMatters = w.onlyCertificate &&
                                            op.certificate != *w.onlyCertificate &&
                                            op.end < w.allCertificatesFrom;
            // The latest fault that began before the operation ended explains it: a window's
            // allowance may reach into the next fault's.
            if (!certificateMatters && w.start <= op.end &&
                (!explainedBy || windows[*explainedBy].start < w.start))
                explainedBy = i;
        }
        if (op.outcome == Outcome::Succeeded) {
            ++result.succeeded;
            if (!inAnyWindow && op.measured && !hung)
                result.outsideLatencies.push_back(op.end - op.start);
            continue;
        }
        if (op.outcome != Outcome::Failed) continue;  // unfinished: counted as a hang
        if (!explainedBy) {
            result.unexpected.push_back(&op);
            continue;
        }
        ++result.expected;
        ++result.failuresInWindow[*explainedBy];
        // This can be negative for a failure that ended before the window did. The initial 0 keeps
        // recovery at 0 or more; for example, a window ending at 100 with its last failure ending
        // at 130 gives 30.
        const Nanos after = op.end - windows[*explainedBy].end;
        result.recovery[*explainedBy] = std::max(result.recovery[*explainedBy], after);
    }
    std::sort(result.outsideLatencies.begin(), result.outsideLatencies.end());
    return result;
}

Nanos Quantile(const std::vector<Nanos>& sorted, double q) {
    if (sorted.empty()) return 0;
    // This rounds to the nearest rank. With 5 values and q = 0.9, the index is 0.9·4 + 0.5 = 4.1,
    // giving 4. The min guards against q above 1.
    const auto index = static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace zentrika::soak
