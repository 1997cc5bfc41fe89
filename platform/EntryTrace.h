#pragma once

// The opt-in trace of the entries of a C library (the key storage provider, the PKCS#11
// module): one object per call of an entry, handed explicitly to whatever part of the entry
// learns something worth telling, and written when the entry returns as one line on standard
// error:
//     <library>: <entry>[ <subject>] -> <result>[ [<reason>]]
// The subject names what the entry acted on (a key, an object's label); the reason says why a
// failure happened when that is known (the agent's outcome, for example). Nothing else is ever
// written: no data, hash, signature, plaintext or PIN. Allocates nothing.

#include <string_view>

namespace zentrika::platform {

class EntryTrace {
public:
    // Whether the line is written at all is the library's choice (its own variable, read when
    // it chooses): the trace only gathers what it is told until Write.
    EntryTrace(const char* library, const char* entry) noexcept
        : library_(library), entry_(entry) {}
    EntryTrace(const EntryTrace&) = delete;
    EntryTrace& operator=(const EntryTrace&) = delete;

    // What the entry acts on, shown as `prefix` then the text in double quotes. Control
    // characters and double quotes become '?'; a long text is cut.
    void Subject(std::string_view prefix, std::string_view text) noexcept;
    // Why the entry fails; static text. The last one given is written.
    void Reason(const char* reason) noexcept { reason_ = reason; }
    const char* ReasonGiven() const noexcept { return reason_; }

    // Writes the line with `result` (the status, by name), in one write so that lines of
    // threads tracing at once do not mix.
    void Write(std::string_view result) const noexcept;

private:
    const char* library_;
    const char* entry_;
    const char* reason_ = nullptr;
    char subject_[112] = {};
};

}  // namespace zentrika::platform
