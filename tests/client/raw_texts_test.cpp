#include "client/raw_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* name;
    const char* written;   // as the client writes it
    const char* expected;  // what an XML parser must be handed
};

const Case kCases[] = {
    {"a name with < and &", "<p>\n    <project_name>Tom & Jerry <Lab></project_name>\n</p>",
     "<p>\n    <project_name>Tom &amp; Jerry &lt;Lab></project_name>\n</p>"},
    {"an unopened angle", "<project_name>A<B</project_name>",
     "<project_name>A&lt;B</project_name>"},
    {"a text that looks escaped is kept as written", "<project_name>a &amp; b</project_name>",
     "<project_name>a &amp;amp; b</project_name>"},
    {"a command line over several lines",
     "<workunit>\n    <command_line>\n--x <1 & y\n    </command_line>\n</workunit>",
     "<workunit>\n    <command_line>\n--x &lt;1 &amp; y\n    </command_line>\n</workunit>"},
    {"its own closing tag inside the text",
     "<user_friendly_name>a</user_friendly_name>b</user_friendly_name>\n<x/>",
     "<user_friendly_name>a&lt;/user_friendly_name>b</user_friendly_name>\n<x/>"},
    {"each raw element of a project, an app and the host",
     "<host_venue>v<w</host_venue><venue>v<w</venue><symstore>s&t</symstore>"
     "<p_model>M<1></p_model><cmdline>-a<b</cmdline>",
     "<host_venue>v&lt;w</host_venue><venue>v&lt;w</venue><symstore>s&amp;t</symstore>"
     "<p_model>M&lt;1></p_model><cmdline>-a&lt;b</cmdline>"},
};

TEST(RawTexts, EachUnescapedTextIsEscapedUpToItsClosingTag) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        std::string escaped = "untouched";
        ASSERT_TRUE(escape_raw_texts(c.written, escaped));
        EXPECT_EQ(escaped, c.expected);
    }
}

// The client escapes its other texts itself: escaping them again would change what they say.
TEST(RawTexts, EscapedElementsAndPlainTextsAreLeftAlone) {
    const char* const kUnchanged[] = {
        "<user_name>Tom &amp; Jerry &lt;x&gt;</user_name><team_name>&lt;t&gt;</team_name>",
        "<project_name>Plain name</project_name><user_friendly_name>App</user_friendly_name>",
        "<name>a&amp;b</name><stderr_out><![CDATA[x < y]]></stderr_out>",
        "<project_name>no closing tag & <",
        "",
    };
    for (const char* xml : kUnchanged) {
        SCOPED_TRACE(xml);
        std::string escaped = "untouched";
        EXPECT_FALSE(escape_raw_texts(xml, escaped));
        EXPECT_EQ(escaped, "untouched");
    }
}

}  // namespace
