/*
 * Checks TraceMessage's level filter, formatting and length limit by reading back, through
 * TraceCapture, what reached the debugger.
 */
#include <gtest/gtest.h>

#include <string>

#include "com/trace.h"
#include "support/trace_capture.h"

using qavtest::TraceCapture;

TEST(Trace, NothingIsEmittedAtThresholdZero) {
    TraceCapture capture(0);
    for (long level = 1; level <= 6; ++level) TraceMessage(level, L"level %d", static_cast<int>(level));
    EXPECT_TRUE(capture.lines().empty());
}

TEST(Trace, EmitsUpToTheThresholdWithWideStrings) {
    // Levels 1 and 3 pass a threshold of 4 and level 5 does not, hence two lines.
    TraceCapture capture(4);
    // The prefix and eight digits make ten characters, more than the width of 8, so nothing is
    // padded.
    TraceMessage(1, L"%s Leave, returning %#08x", L"CKsPin::SetState", 0x80004005u);
    TraceMessage(3, L"Failed to retrieve pin property KSPROPERTY_PIN_NAME on PinID: %d", 7);
    TraceMessage(5, L"not shown");
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "CKsPin::SetState Leave, returning 0x80004005");
    EXPECT_EQ(lines[1], "Failed to retrieve pin property KSPROPERTY_PIN_NAME on PinID: 7");
}

TEST(Trace, LongLinesAreCutAt259Characters) {
    TraceCapture capture(1);
    std::wstring longText(400, L'x');
    TraceMessage(1, L"%s", longText.c_str());
    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(259, 'x'));
}
