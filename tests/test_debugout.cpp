// Debugger-output stand-in: the text up to its first NUL, as UTF-8, on standard error.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

TEST(DebugOutput, WritesTheTextUpToItsFirstNulAsUtf8)
{
    zemtest::Sandbox sandbox;
    zemtest::TraceCapture capture;
    OutputDebugStringW(u"one 粘贴\r\n");
    OutputDebugStringW(u"two\0hidden");
    OutputDebugStringW(nullptr);
    EXPECT_EQ(capture.text(), QByteArray("one 粘贴\r\ntwo"));
}

TEST(DebugOutput, ZemTraceOffSilencesIt)
{
    zemtest::Sandbox sandbox;
    qputenv("ZEM_TRACE", "off");
    zemtest::TraceCapture capture;
    OutputDebugStringW(u"quiet\n");
    qputenv("ZEM_TRACE", "on");
    OutputDebugStringW(u"loud\n");
    EXPECT_EQ(capture.text(), QByteArray("loud\n"));
}
