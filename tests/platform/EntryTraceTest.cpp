// The trace line of a C library's entry: what it acted on, shown safely, its result and the
// reason of a failure, in one line.

#include <gtest/gtest.h>

#include <string>

#include "platform/EntryTrace.h"

namespace zentrika::platform {
namespace {

// Captures stderr around one EntryTrace's whole lifetime. Because the trace is built, filled,
// written and destroyed inside the inner scope, the capture includes everything it writes.
template <class Fill>
std::string LineOf(const char* entry, Fill&& fill, std::string_view result) {
    testing::internal::CaptureStderr();
    {
        EntryTrace trace("libreria", entry);
        fill(trace);
        trace.Write(result);
    }
    return testing::internal::GetCapturedStderr();
}

TEST(EntryTraceTest, ALineNamesTheEntryItsSubjectItsResultAndItsReason) {
    const struct {
        const char* name;
        void (*fill)(EntryTrace&);
        std::string line;
    } cases[] = {
        {"name and result only", [](EntryTrace&) {}, "libreria: Abrir -> HECHO\n"},
        {"a subject with a prefix",
         [](EntryTrace& t) { t.Subject("key=", "cert-Ñandú-1"); },
         "libreria: Abrir key=\"cert-Ñandú-1\" -> HECHO\n"},
        {"a subject without one", [](EntryTrace& t) { t.Subject("", "Prueba Uno"); },
         "libreria: Abrir \"Prueba Uno\" -> HECHO\n"},
        // Quotes and control characters cannot break the line or forge another one.
        {"a subject that tries to end the line",
         [](EntryTrace& t) { t.Subject("", "a\"b\nzentrika: falso\x7f"); },
         "libreria: Abrir \"a?b?zentrika: falso?\" -> HECHO\n"},
        {"a reason", [](EntryTrace& t) { t.Reason("out of memory"); },
         "libreria: Abrir -> HECHO [out of memory]\n"},
        {"a reason with its detail, the last one given",
         [](EntryTrace& t) {
             // Two reasons are given, and only the last is kept in the line.
             t.Reason("agent", "refused");
             t.Reason("agent", "not loaded");
         },
         "libreria: Abrir -> HECHO [agent: not loaded]\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same entry and result, so only the fill decides what differs.
        EXPECT_EQ(LineOf("Abrir", c.fill, "HECHO"), c.line);
    }
}

TEST(EntryTraceTest, ALongSubjectIsCutAndTheLineStaysWhole) {
    const std::string line =
        LineOf("Abrir", [](EntryTrace& t) { t.Subject("key=", std::string(500, 'x')); }, "HECHO");
    // A 500-character subject must be cut so that the whole line stays under 200 bytes.
    EXPECT_LT(line.size(), 200u);
    // rfind at position 0 matches only at the start, so the line must begin with the prefix and
    // quote.
    EXPECT_EQ(line.rfind("libreria: Abrir key=\"xxx", 0), 0u);
    // After the cut, the closing quote, arrow, result and newline must still follow the subject.
    EXPECT_NE(line.find("xx\" -> HECHO\n"), std::string::npos);
}

}  // namespace
}  // namespace zentrika::platform
