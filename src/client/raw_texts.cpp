#include "client/raw_texts.h"

#include <array>

namespace {

// The client writes these with "%s" between the tags, where it passes its other texts
// (user and team names) through xml_escape first. Every one is a leaf wherever it appears in
// the state file and in the get_state, get_results and get_host_info replies.
constexpr std::array<std::string_view, 15> kRawTextElements = {
    "project_name", "symstore",           "host_venue",   "venue",   "master_url", "project_url",
    "project_dir",  "user_friendly_name", "command_line", "cmdline", "p_vendor",   "p_model",
    "os_name",      "os_version",         "product_name",
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The name of the opening tag at `at` ("<name>"), when it is one of a raw text element. Only
// the few bytes such a name can take are looked at, whatever follows.
std::string_view raw_element_at(std::string_view xml, size_t at) {
    for (std::string_view name : kRawTextElements) {
        const size_t close = at + 1 + name.size();
        if (close < xml.size() && xml[close] == '>' && xml.compare(at + 1, name.size(), name) == 0)
            return name;
    }
    return {};
}

// How many closing tags of its name a text may hold before the first one is taken as its end:
// keeps the search in proportion to the input whatever it holds.
constexpr int kClosingTagsLookedAt = 16;

// Where the text that starts at `from` ends: at the first "</name>" followed by white space
// and then a tag or the end; failing that, at the first "</name>" at all. npos when there is
// no closing tag.
size_t text_end(std::string_view xml, size_t from, std::string_view name) {
    std::string closing = "</";
    closing.append(name).append(">");
    const size_t first = xml.find(closing, from);
    int looked_at = 0;
    for (size_t at = first; at != std::string_view::npos && looked_at < kClosingTagsLookedAt;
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
    for (size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at)) {
        const std::string_view name = raw_element_at(xml, at);
        if (name.empty()) {
            ++at;
            continue;
        }
        const size_t text_start = at + name.size() + 2;
        const size_t end = text_end(xml, text_start, name);
        if (end == std::string_view::npos) break;
        const std::string_view text = xml.substr(text_start, end - text_start);
        at = end + name.size() + 3;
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
