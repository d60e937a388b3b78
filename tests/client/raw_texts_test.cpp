/*
 * Checks how replies that the client writes with unescaped texts are turned into XML a parser
 * accepts. Whether a text is escaped depends on the name of its element and on the block around
 * it, not on what the text looks like. escape_raw_texts returns true and fills its second argument
 * when something had to change; otherwise it returns false and leaves that argument alone. The
 * first test goes through pairs of input and exact output, the second through inputs that must
 * come back unchanged.
 */
#include "client/raw_texts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// One input with its full expected output. Comparing whole documents also catches changes outside
// the text in question, such as a lost line end or a tag escaped by mistake.
struct Case {
    // Shown by SCOPED_TRACE when a check fails, since all rows run through the same two checks.
    const char* name;
    // May hold several elements, raw ones next to escaped ones. In the proxy row http_user_name
    // already reads "a&amp;b" and stays so, while the bare "a&b" of no_proxy is escaped.
    const char* written;   // as the client writes it
    // Only "<" and "&" are replaced. A ">" stays as it is, because XML allows it in a text:
    // "<Lab>" becomes "&lt;Lab>".
    const char* expected;  // what an XML parser must be handed
};

// A raw text is taken literally, so "a &amp; b" becomes "a &amp;amp; b" and the parser hands back
// the nine characters that were written. A closing tag can itself be part of the text: in
// "a</user_friendly_name>b</user_friendly_name>" the first one is followed by "b" and is escaped,
// the second ends the element. The same name may be treated in two ways: <name> inside gui_urls or
// a WSL distribution is left as written, while the <name> after the block is escaped again. Inside
// a distribution the libc and docker versions are still escaped.
const Case cases[] = {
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
     "<domain_name>M<1></domain_name><cmdline>-a<b</cmdline>",
     "<host_venue>v&lt;w</host_venue><venue>v&lt;w</venue><symstore>s&amp;t</symstore>"
     "<domain_name>M&lt;1></domain_name><cmdline>-a&lt;b</cmdline>"},
    // The names and other texts of the client's lists, read or not: one raw "<" anywhere would
    // make the whole document unreadable.
    {"names of applications, work units, results and files",
     "<app><name>a<1</name></app><workunit><name>w&1</name><app_name>a<1</app_name>"
     "<file_ref><file_name>f<1</file_name><open_name>o&</open_name></file_ref></workunit>",
     "<app><name>a&lt;1</name></app><workunit><name>w&amp;1</name><app_name>a&lt;1</app_name>"
     "<file_ref><file_name>f&lt;1</file_name><open_name>o&amp;</open_name></file_ref></workunit>"},
    {"a result's texts",
     "<result><name>r<1</name><wu_name>w&1</wu_name><plan_class>c<</plan_class>"
     "<platform>p&</platform><project_url>u?a&b</project_url>"
     "<resources>1 CPU & <1 GPU</resources></result>",
     "<result><name>r&lt;1</name><wu_name>w&amp;1</wu_name><plan_class>c&lt;</plan_class>"
     "<platform>p&amp;</platform><project_url>u?a&amp;b</project_url>"
     "<resources>1 CPU &amp; &lt;1 GPU</resources></result>"},
    {"an active task's paths and names",
     "<active_task><project_master_url>u&</project_master_url><result_name>r<</result_name>"
     "<slot_path>/s<1</slot_path><graphics_exec_path>g&</graphics_exec_path></active_task>",
     "<active_task><project_master_url>u&amp;</project_master_url><result_name>r&lt;</result_name>"
     "<slot_path>/s&lt;1</slot_path><graphics_exec_path>g&amp;</graphics_exec_path></active_task>"},
    {"a project's URLs and identifiers",
     "<scheduler_url>s&t</scheduler_url><email_hash>e<</email_hash>"
     "<cross_project_id>c&</cross_project_id><external_cpid>x<</external_cpid>",
     "<scheduler_url>s&amp;t</scheduler_url><email_hash>e&lt;</email_hash>"
     "<cross_project_id>c&amp;</cross_project_id><external_cpid>x&lt;</external_cpid>"},
    {"the top level's platform and venue",
     "<platform_name>x<64</platform_name>\n<host_venue>h&</host_venue>",
     "<platform_name>x&lt;64</platform_name>\n<host_venue>h&amp;</host_venue>"},
    {"a GPU and its OpenCL description",
     "<coproc_intel_gpu><name>G<1</name><version>v&2</version>"
     "<coproc_opencl><name>n<</name><vendor>a&b</vendor><extensions>e<</extensions>"
     "<opencl_device_version>d&</opencl_device_version></coproc_opencl>"
     "</coproc_intel_gpu><coproc><type>t<</type></coproc>",
     "<coproc_intel_gpu><name>G&lt;1</name><version>v&amp;2</version>"
     "<coproc_opencl><name>n&lt;</name><vendor>a&amp;b</vendor><extensions>e&lt;</extensions>"
     "<opencl_device_version>d&amp;</opencl_device_version></coproc_opencl>"
     "</coproc_intel_gpu><coproc><type>t&lt;</type></coproc>"},
    // What the 8.x clients added: a work unit's sub-application, the host's docker versions,
    // an Apple GPU's model, the user's cross-project ids.
    {"a work unit's sub-application",
     "<workunit><name>w</name><sub_appname>s<1 & 2</sub_appname></workunit>",
     "<workunit><name>w</name><sub_appname>s&lt;1 &amp; 2</sub_appname></workunit>"},
    {"the host's docker versions",
     "<host_info><docker_version>podman 5<beta & co</docker_version><docker_type>2</docker_type>"
     "<docker_compose_version>c<1&</docker_compose_version></host_info>",
     "<host_info><docker_version>podman 5&lt;beta &amp; co</docker_version>"
     "<docker_type>2</docker_type><docker_compose_version>c&lt;1&amp;</docker_compose_version>"
     "</host_info>"},
    {"an Apple GPU's model",
     "<coproc_apple_gpu><count>1</count><model>M1 <Pro> & co</model></coproc_apple_gpu>",
     "<coproc_apple_gpu><count>1</count><model>M1 &lt;Pro> &amp; co</model></coproc_apple_gpu>"},
    {"the user's cross-project ids",
     "<user_cpids>\n<user_cpid>\n<email_hash>e<1</email_hash>\n<cpid>c&2</cpid>\n"
     "</user_cpid>\n</user_cpids>",
     "<user_cpids>\n<user_cpid>\n<email_hash>e&lt;1</email_hash>\n<cpid>c&amp;2</cpid>\n"
     "</user_cpid>\n</user_cpids>"},
    // Written raw by 7.16 and 7.20 already: what the host's user, the projects and the
    // applications put in the client's hands.
    {"the top level's locale, update and platform texts",
     "<language>de<CH></language><newer_version>8<x</newer_version>"
     "<client_version_check_url>u?a&b</client_version_check_url>"
     "<alt_platform>i686<pc</alt_platform>",
     "<language>de&lt;CH></language><newer_version>8&lt;x</newer_version>"
     "<client_version_check_url>u?a&amp;b</client_version_check_url>"
     "<alt_platform>i686&lt;pc</alt_platform>"},
    {"the proxy's servers",
     "<proxy_info><socks_server_name>s<1</socks_server_name><http_server_name>h&</http_server_name>"
     "<http_user_name>a&amp;b</http_user_name><no_proxy>a&b</no_proxy></proxy_info>",
     "<proxy_info><socks_server_name>s&lt;1</socks_server_name>"
     "<http_server_name>h&amp;</http_server_name><http_user_name>a&amp;b</http_user_name>"
     "<no_proxy>a&amp;b</no_proxy></proxy_info>"},
    {"a project's trickle URL and resources it may not use",
     "<trickle_up_url>t?a&b</trickle_up_url><no_rsc_pref>my<gpu</no_rsc_pref>"
     "<no_rsc_apps>g&</no_rsc_apps><no_rsc_ams>g<</no_rsc_ams><no_rsc_config>g&</no_rsc_config>",
     "<trickle_up_url>t?a&amp;b</trickle_up_url><no_rsc_pref>my&lt;gpu</no_rsc_pref>"
     "<no_rsc_apps>g&amp;</no_rsc_apps><no_rsc_ams>g&lt;</no_rsc_ams>"
     "<no_rsc_config>g&amp;</no_rsc_config>"},
    {"a file's and a version's texts",
     "<file><error_msg>\nhttp://a?b&c <x>\n</error_msg><xml_signature>\ns<\n    </xml_signature>"
     "</file><file_xfer_error><error_message>e<</error_message></file_xfer_error>"
     "<app_version><file_prefix>p&</file_prefix></app_version>",
     "<file><error_msg>\nhttp://a?b&amp;c &lt;x>\n</error_msg>"
     "<xml_signature>\ns&lt;\n    </xml_signature></file><file_xfer_error>"
     "<error_message>e&lt;</error_message></file_xfer_error>"
     "<app_version><file_prefix>p&amp;</file_prefix></app_version>"},
    {"a task's exit reason and graphics addresses",
     "<result><scheduler_wait_reason>wait <1 & retry</scheduler_wait_reason></result>"
     "<active_task><web_graphics_url>w?a&b</web_graphics_url>"
     "<remote_desktop_addr>h<1</remote_desktop_addr></active_task>",
     "<result><scheduler_wait_reason>wait &lt;1 &amp; retry</scheduler_wait_reason></result>"
     "<active_task><web_graphics_url>w?a&amp;b</web_graphics_url>"
     "<remote_desktop_addr>h&lt;1</remote_desktop_addr></active_task>"},
    {"an ATI GPU's CAL version", "<coproc_ati><CALVersion>1<4&</CALVersion></coproc_ati>",
     "<coproc_ati><CALVersion>1&lt;4&amp;</CALVersion></coproc_ati>"},
    // Texts the client wraps in line ends keep them.
    {"texts wrapped in line ends",
     "<code_sign_key>\nk<1&\n</code_sign_key>\n<file_signature>\ns<\n</file_signature>\n",
     "<code_sign_key>\nk&lt;1&amp;\n</code_sign_key>\n"
     "<file_signature>\ns&lt;\n</file_signature>\n"},
    // The blocks escaped by the client stay as written; what follows them is looked at again.
    {"a gui_urls block, then a raw name",
     "<gui_urls>\n<gui_url>\n<name>a&amp;b</name>\n<url>u?a&amp;b</url>\n</gui_url>\n"
     "</gui_urls>\n<name>a<b</name>",
     "<gui_urls>\n<gui_url>\n<name>a&amp;b</name>\n<url>u?a&amp;b</url>\n</gui_url>\n"
     "</gui_urls>\n<name>a&lt;b</name>"},
    {"a WSL distribution, then a raw version",
     "<wsl>\n<distro>\n<name>U&amp;1</name>\n<version>&lt;2</version>\n</distro>\n</wsl>\n"
     "<version>v<3</version>",
     "<wsl>\n<distro>\n<name>U&amp;1</name>\n<version>&lt;2</version>\n</distro>\n</wsl>\n"
     "<version>v&lt;3</version>"},
    // 8.2's WSL distributions: names escaped by the client, the libc and docker versions raw.
    {"a WSL distribution with raw versions",
     "<wsl>\n<distro>\n<distro_name>U&amp;1</distro_name>\n<os_version>&lt;2</os_version>\n"
     "<libc_version>2<3</libc_version>\n<docker_version>d&1</docker_version>\n"
     "<docker_compose_version>c<1</docker_compose_version>\n</distro>\n</wsl>\n"
     "<name>a<b</name>",
     "<wsl>\n<distro>\n<distro_name>U&amp;1</distro_name>\n<os_version>&lt;2</os_version>\n"
     "<libc_version>2&lt;3</libc_version>\n<docker_version>d&amp;1</docker_version>\n"
     "<docker_compose_version>c&lt;1</docker_compose_version>\n</distro>\n</wsl>\n"
     "<name>a&lt;b</name>"},
    // The auto-update's version is a container: its own texts are looked at.
    {"a version that holds elements",
     "<auto_update>\n<version>\n<major>7</major>\n</version>\n<name>a<b</name>\n</auto_update>",
     "<auto_update>\n<version>\n<major>7</major>\n</version>\n<name>a&lt;b</name>\n</auto_update>"},
};

// Guards both directions at once: each row must report a change, and the result must equal the
// expected text to the byte. A newly supported raw element needs a row here, and one in a block
// the client escapes also needs a look at the unchanged inputs below.
TEST(RawTexts, EachUnescapedTextIsEscapedUpToItsClosingTag) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts with other content, so the comparison also shows that the function replaces the
        // string and does not append to it.
        std::string escaped = "untouched";
        // An ASSERT, because the output holds a result only when the function returns true;
        // comparing it after false would merely report the start value.
        ASSERT_TRUE(escape_raw_texts(c.written, escaped));
        EXPECT_EQ(escaped, c.expected);
    }
}

// The client escapes its other texts itself: escaping them again would change what they say.
TEST(RawTexts, EscapedElementsAndPlainTextsAreLeftAlone) {
    // Inputs with different reasons to stay as they are. Some elements, like user_name and
    // p_vendor, are escaped by the client already, and a second pass would turn "&amp;" into
    // "&amp;amp;". Others are raw elements whose text holds neither "<" nor "&", like "Plain
    // name". A version that holds elements is a container and not a text. Where a closing tag is
    // absent, of the gui_urls block or of project_name, the end of the text is unknown and nothing
    // is touched, even with a bare "&" in it. The empty document has nothing to change.
    const char* const unchanged[] = {
        "<user_name>Tom &amp; Jerry &lt;x&gt;</user_name><team_name>&lt;t&gt;</team_name>",
        "<project_name>Plain name</project_name><user_friendly_name>App</user_friendly_name>",
        "<gui_urls><gui_url><name>a&amp;b</name></gui_url></gui_urls>"
        "<stderr_out><![CDATA[x < y]]></stderr_out>",
        // The processor's and the system's descriptions and the product name are escaped by
        // the client, which writes a byte above 127 as a character reference.
        "<p_vendor>A &amp; B</p_vendor><p_model>Intel &amp; Co &#195;&#169;</p_model>"
        "<os_name>L&lt;x</os_name><os_version>5 &amp; 6</os_version>"
        "<product_name>P&amp;Q</product_name>",
        "<wsl>\n<distro>\n<name>U&amp;1</name>\n<version>&lt;2</version>\n</distro>\n</wsl>",
        "<version>\n<major>7</major>\n</version>",
        "<wsl>\n<distro>\n<distro_name>U&amp;1</distro_name>\n<name>n&amp;</name>\n"
        "<docker_version>Docker version 27.5.1</docker_version>\n</distro>\n</wsl>",
        "<gui_urls><name>unended & <block</name>",
        "<project_name>no closing tag & <",
        "",
    };
    for (const char* xml : unchanged) {
        // The input itself serves as the label, as these rows have no name.
        SCOPED_TRACE(xml);
        // A marker that none of the inputs contains, so any write to the output would be seen,
        // even a plain copy of the input.
        std::string escaped = "untouched";
        // False means that the document can be used as it was written. A caller therefore has to
        // go on with its own input and not with the output argument.
        EXPECT_FALSE(escape_raw_texts(xml, escaped));
        // The return value alone would not show a half-finished result left behind, for example
        // when the search gives up on a text without a closing tag.
        EXPECT_EQ(escaped, "untouched");
    }
}

}  // namespace
