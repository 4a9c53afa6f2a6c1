/*
 * Checks that escapeMarkup turns the five markup characters into entities and keeps plain text as
 * is, and that fileUri percent-encodes space, %, # and ?.
 */
#include "HVDesktopNotifications.h"

#include <gtest/gtest.h>

namespace {

TEST(HVDesktopShellTest, MarkupAndUrisCarryTextAsWritten)
{
    EXPECT_EQ(HV::Desktop::escapeMarkup("<b>Port & \"busy\"</b> 'x'"),
              "&lt;b&gt;Port &amp; &quot;busy&quot;&lt;/b&gt; &apos;x&apos;");
    EXPECT_EQ(HV::Desktop::escapeMarkup("Port busy"), "Port busy");
    EXPECT_EQ(HV::Desktop::fileUri("/home/a b/r%#?.zip"), "file:///home/a%20b/r%25%23%3F.zip");
}

} // namespace
