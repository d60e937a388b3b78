#include "client/raw_texts.h"

#include <algorithm>
#include <array>

namespace {

// How an element's text is written by the client.
enum class Written {
    raw,               // with "%s" between the tags, always a leaf
    raw_or_container,  // a raw leaf, or a container when a line end follows its opening tag
                       // ("version": a GPU driver's text, or the auto-update's numbers)
    block,             // a block whose texts are escaped already, skipped whole: the scheduler's
                       // own "gui_urls" XML, and the WSL distributions whose names and versions
                       // the client escapes
};

struct Element {
    std::string_view name;
    Written written;
    // Written raw inside the blocks too: 8.2's WSL distributions carry the version texts of
    // their libc and docker, raw, beside the names the client escapes.
    bool inside_blocks = false;
};

// Every leaf the 7.16 to 8.2 clients write with "%s" between the tags, in client_state.xml
// and in the get_state, get_results, get_host_info and get_project_status replies: the
// project's own words and names (of applications, versions, work units, results, files),
// URLs, paths, identifiers, the host's proxy, docker and locale texts, an application's
// temporary-exit reason, and the GPU and OpenCL descriptions. scripts/raw-texts.py finds them
// in a BOINC source tree. Sorted by name. The texts it passes through xml_escape first (user
// and team names, the processor's and the system's descriptions, the product name, the proxy's
// user names and passwords) are not here: escaping them again would change what they say.
constexpr std::array<Element, 71> elements = {{
    {"CALVersion", Written::raw},
    {"alt_platform", Written::raw},
    {"api_version", Written::raw},
    {"app_name", Written::raw},
    {"client_version_check_url", Written::raw},
    {"cmdline", Written::raw},
    {"code_sign_key", Written::raw},
    {"command_line", Written::raw},
    {"cpid", Written::raw},
    {"cross_project_id", Written::raw},
    {"docker_compose_version", Written::raw, true},
    {"docker_version", Written::raw, true},
    {"domain_name", Written::raw},
    {"email_hash", Written::raw},
    {"error_message", Written::raw},
    {"error_msg", Written::raw},
    {"extensions", Written::raw},
    {"external_cpid", Written::raw},
    {"file_name", Written::raw},
    {"file_prefix", Written::raw},
    {"file_signature", Written::raw},
    {"graphics_exec_path", Written::raw},
    {"gui_urls", Written::block},
    {"host_cpid", Written::raw},
    {"host_venue", Written::raw},
    {"http_server_name", Written::raw},
    {"ip_addr", Written::raw},
    {"language", Written::raw},
    {"libc_version", Written::raw, true},
    {"mac_address", Written::raw},
    {"master_url", Written::raw},
    {"md5_cksum", Written::raw},
    {"model", Written::raw},
    {"name", Written::raw},
    {"newer_version", Written::raw},
    {"no_proxy", Written::raw},
    {"no_rsc_ams", Written::raw},
    {"no_rsc_apps", Written::raw},
    {"no_rsc_config", Written::raw},
    {"no_rsc_pref", Written::raw},
    {"open_name", Written::raw},
    {"opencl_device_version", Written::raw},
    {"opencl_driver_version", Written::raw},
    {"opencl_platform_version", Written::raw},
    {"plan_class", Written::raw},
    {"platform", Written::raw},
    {"platform_name", Written::raw},
    {"platform_vendor", Written::raw},
    {"project_dir", Written::raw},
    {"project_master_url", Written::raw},
    {"project_name", Written::raw},
    {"project_url", Written::raw},
    {"remote_desktop_addr", Written::raw},
    {"resources", Written::raw},
    {"result_name", Written::raw},
    {"scheduler_url", Written::raw},
    {"scheduler_wait_reason", Written::raw},
    {"slot_path", Written::raw},
    {"socks_server_name", Written::raw},
    {"sub_appname", Written::raw},
    {"symstore", Written::raw},
    {"trickle_up_url", Written::raw},
    {"type", Written::raw},
    {"user_friendly_name", Written::raw},
    {"vendor", Written::raw},
    {"venue", Written::raw},
    {"version", Written::raw_or_container},
    {"web_graphics_url", Written::raw},
    {"wsl", Written::block},
    {"wu_name", Written::raw},
    {"xml_signature", Written::raw},
}};

constexpr size_t longest_name = 24;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

static_assert(std::is_sorted(elements.begin(), elements.end(),
                             [](const Element& a, const Element& b) { return a.name < b.name; }));
static_assert(std::all_of(elements.begin(), elements.end(),
                          [](const Element& e) { return e.name.size() <= longest_name; }));

// The element whose opening tag ("<name>", without attributes) is at `at`, when it is one of
// the above. Only the few bytes such a name can take are looked at, whatever follows.
const Element* element_at(std::string_view xml, size_t at) {
    size_t end = at + 1;
    while (end < xml.size() && end - at <= longest_name && is_name_char(xml[end])) ++end;
    if (end >= xml.size() || xml[end] != '>' || end == at + 1) return nullptr;
    const std::string_view name = xml.substr(at + 1, end - at - 1);
    auto found = std::lower_bound(elements.begin(), elements.end(), name,
                                  [](const Element& e, std::string_view n) { return e.name < n; });
    return found != elements.end() && found->name == name ? &*found : nullptr;
}

// How many closing tags of its name a text may hold before the first one is taken as its end:
// keeps the search in proportion to the input whatever it holds.
constexpr int closing_tags_looked_at = 16;

// Where the text that starts at `from` ends: at the first "</name>" followed by white space
// and then a tag or the end; failing that, at the first "</name>" at all. npos when there is
// no closing tag.
size_t text_end(std::string_view xml, size_t from, std::string_view closing) {
    const size_t first = xml.find(closing, from);
    int looked_at = 0;
    for (size_t at = first; at != std::string_view::npos && looked_at < closing_tags_looked_at;
         at = xml.find(closing, at + 1), ++looked_at) {
        size_t next = at + closing.size();
        while (next < xml.size() && is_space(xml[next])) ++next;
        if (next == xml.size() || xml[next] == '<') return at;
    }
    return first;
}

}  // namespace

bool escape_raw_texts(std::string_view xml, std::string& escaped) {
    std::string out;
    bool changed = false;
    size_t copied = 0;  // xml before this is in `out` already
    std::string closing;
    size_t block_end = 0;  // inside a block up to here: only its raw elements are looked at
    for (size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at)) {
        const Element* element = element_at(xml, at);
        if (!element || (at < block_end && !element->inside_blocks)) {
            ++at;
            continue;
        }
        closing.assign("</").append(element->name).append(">");
        const size_t text_start = at + element->name.size() + 2;
        if (element->written == Written::block) {
            const size_t end = xml.find(closing, text_start);
            if (end == std::string_view::npos) break;
            block_end = end;
            at = text_start;
            continue;
        }
        if (element->written == Written::raw_or_container && text_start < xml.size() &&
            (xml[text_start] == '\n' || xml[text_start] == '\r')) {
            at = text_start;  // a container: its own elements are looked at in turn
            continue;
        }
        const size_t end = text_end(xml, text_start, closing);
        if (end == std::string_view::npos) break;
        const std::string_view text = xml.substr(text_start, end - text_start);
        at = end + closing.size();
        if (text.find_first_of("<&") == std::string_view::npos) continue;
        if (!changed) {
            out.reserve(xml.size() + 64);
            changed = true;
        }
        out.append(xml.substr(copied, text_start - copied));
        for (char c : text) {
            if (c == '<') {
                out += "&lt;";
            } else if (c == '&') {
                out += "&amp;";
            } else {
                out += c;
            }
        }
        copied = end;
    }
    if (!changed) return false;
    out.append(xml.substr(copied));
    escaped = std::move(out);
    return true;
}
