#include "client/state_document.h"

#include <deque>
#include <string_view>

#include "client/link.h"
#include "client/raw_texts.h"
#include "frame/messages.h"
#include "frame/options.h"
#include "platform/platform.h"

ClientStateDocument client_state;

namespace {

constexpr const char* state_file_name = "/client_state.xml";
// The client writes its new state here in full before renaming it into place; in between,
// client_state.xml is absent and this file is the newest state, as the client itself reads it.
constexpr const char* next_state_file_name = "/client_state_next.xml";
constexpr const char* get_state_failure_message = "Erreur reception state (%s)\n";
constexpr const char* all_results_failure_message = "%s Erreur reception state\n";
constexpr const char* source_file = "file";
constexpr const char* source_rpc = "rpc";

constexpr const char* root_element = "client_state";

bool is_text(pugi::xml_node node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

// The text an element is compared by: all the text below it, in document order. Most
// elements hold one text node, which is used where it lies; any other text is composed once
// and kept in `composed` for as long as the index lives.
std::string_view compared_text(pugi::xml_node element, std::deque<std::string>& composed) {
    pugi::xml_node first = element.first_child();
    if (!first) return {};
    if (is_text(first) && !first.next_sibling()) return first.value();
    std::string text;
    // Walked without recursion, so that a deeply nested element cannot exhaust the stack.
    for (pugi::xml_node node = first; node;) {
        if (is_text(node)) text += node.value();
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node != element && !node.next_sibling()) node = node.parent();
        if (node == element) break;
        node = node.next_sibling();
    }
    composed.push_back(std::move(text));
    return composed.back();
}

// Every element named `name` directly under `parent`, in document order.
template <typename Visit>
void for_each_element(pugi::xml_node parent, const char* name, Visit visit) {
    for (pugi::xml_node child : parent.children(name)) {
        if (child.type() == pugi::node_element) visit(child);
    }
}

// The key as the file lookups compare it: a C text, which ends at its first NUL.
std::string_view file_key(const std::string& key) { return key.c_str(); }

std::string app_version_key(std::string_view app_name, std::string_view version_num) {
    std::string key(app_name);
    key.push_back('\0');  // no text of the file can hold it
    key.append(version_num);
    return key;
}

std::vector<std::string> file_names(pugi::xml_node element) {
    std::vector<std::string> names;
    for (pugi::xml_node file_ref : element.children("file_ref")) {
        names.emplace_back(file_ref.child_value("file_name"));
    }
    return names;
}

// The state file as the client wrote it, its unescaped texts made readable first, parsed in
// place in `text`, which must outlive the document: the file is read once and not copied again.
// Only a regular file is read, without waiting: a FIFO in its place must not hold the task.
pugi::xml_parse_result load_state_file(pugi::xml_document& document, std::string& text,
                                       const std::string& path) {
    document.reset();
    int error = 0;
    if (!platform::read_regular_file(path, text, error)) {
        text.clear();
        pugi::xml_parse_result failed;
        failed.status = pugi::status_file_not_found;
        return failed;
    }
    std::string escaped;
    if (escape_raw_texts(text, escaped)) text = std::move(escaped);
    return document.load_buffer_inplace(text.data(), text.size(), pugi::parse_default,
                                        pugi::encoding_auto);
}

const PROJECT* rpc_project(const std::string& master_url) {
    for (const PROJECT* project : client_link.state.projects) {
        if (master_url == project->master_url) return project;
    }
    return nullptr;
}

}  // namespace

bool ClientStateDocument::ensure_loaded(StateFallback fallback) {
    if (loaded_) return true;
    forget_indexes();
    std::string path = run_options.data_dir + state_file_name;
    pugi::xml_parse_result parsed = load_state_file(document_, text_, path);
    if (!parsed && !platform::path_exists(path)) {
        path = run_options.data_dir + next_state_file_name;
        parsed = load_state_file(document_, text_, path);
    }
    if (parsed) {
        loaded_ = true;
        source_ = source_file;
        return true;
    }
    int result = fallback == StateFallback::get_state ? client_link.get_state()
                                                      : client_link.get_all_results();
    record_request_outcome(result);
    if (result != 0) {
        if (fallback == StateFallback::get_state) {
            message(get_state_failure_message, msg_prefix().c_str());
        } else {
            message(all_results_failure_message, msg_prefix().c_str());
        }
        return false;
    }
    loaded_ = true;
    source_ = source_rpc;
    return true;
}

void ClientStateDocument::invalidate() { loaded_ = false; }

void ClientStateDocument::reset() {
    forget_indexes();
    document_.reset();
    std::string().swap(text_);
    loaded_ = false;
}

void ClientStateDocument::forget_indexes() {
    for (ElementIndex* index : {&projects_, &workunits_, &apps_, &app_versions_, &results_}) {
        *index = ElementIndex{};
    }
    rpc_workunits_built_ = false;
    rpc_workunits_ = {};
}

pugi::xml_node ClientStateDocument::find_element(ElementIndex& index, const char* element,
                                                 const char* key_child,
                                                 const std::string& key) const {
    if (!index.built) {
        index.built = true;
        for_each_element(document_, root_element, [&](pugi::xml_node root) {
            for_each_element(root, element, [&](pugi::xml_node candidate) {
                for_each_element(candidate, key_child, [&](pugi::xml_node key_element) {
                    index.first.try_emplace(compared_text(key_element, index.composed_keys),
                                            candidate);
                });
            });
        });
    }
    auto found = index.first.find(file_key(key));
    return found == index.first.end() ? pugi::xml_node() : found->second;
}

// An application version matches on both its application name and its version number, each
// compared as text: " 714" and "0714" are not 714.
pugi::xml_node ClientStateDocument::find_app_version(const std::string& app_name,
                                                     int version_num) const {
    ElementIndex& index = app_versions_;
    if (!index.built) {
        index.built = true;
        std::deque<std::string> texts;
        for_each_element(document_, root_element, [&](pugi::xml_node root) {
            for_each_element(root, "app_version", [&](pugi::xml_node version) {
                for_each_element(version, "app_name", [&](pugi::xml_node name) {
                    for_each_element(version, "version_num", [&](pugi::xml_node number) {
                        index.composed_keys.push_back(app_version_key(
                            compared_text(name, texts), compared_text(number, texts)));
                        index.first.try_emplace(index.composed_keys.back(), version);
                    });
                });
            });
        });
    }
    auto found = index.first.find(app_version_key(file_key(app_name), std::to_string(version_num)));
    return found == index.first.end() ? pugi::xml_node() : found->second;
}

const WORKUNIT* ClientStateDocument::rpc_workunit(const std::string& wu_name) const {
    if (!rpc_workunits_built_) {
        rpc_workunits_built_ = true;
        for (const WORKUNIT* wu : client_link.state.wus) rpc_workunits_.try_emplace(wu->name, wu);
    }
    auto found = rpc_workunits_.find(wu_name);
    return found == rpc_workunits_.end() ? nullptr : found->second;
}

pugi::xml_node ClientStateDocument::result_element(const std::string& name) const {
    return find_element(results_, "result", "name", name);
}

std::string ClientStateDocument::project_name(const std::string& master_url) const {
    if (source_ == source_rpc) {
        const PROJECT* project = rpc_project(master_url);
        return project ? project->project_name : std::string();
    }
    return find_element(projects_, "project", "master_url", master_url).child_value("project_name");
}

std::string ClientStateDocument::project_host_id(const std::string& master_url) const {
    if (source_ == source_rpc) {
        const PROJECT* project = rpc_project(master_url);
        return project ? std::to_string(project->hostid) : std::string();
    }
    return find_element(projects_, "project", "master_url", master_url).child_value("hostid");
}

bool ClientStateDocument::project_is_non_cpu_intensive(const std::string& master_url) const {
    if (source_ == source_rpc) {
        const PROJECT* project = rpc_project(master_url);
        return project && project->non_cpu_intensive;
    }
    return bool(
        find_element(projects_, "project", "master_url", master_url).child("non_cpu_intensive"));
}

std::string ClientStateDocument::workunit_app_name(const std::string& wu_name) const {
    if (source_ == source_rpc) {
        const WORKUNIT* wu = rpc_workunit(wu_name);
        return wu ? wu->app_name : std::string();
    }
    return find_element(workunits_, "workunit", "name", wu_name).child_value("app_name");
}

std::vector<std::string> ClientStateDocument::workunit_file_names(
    const std::string& wu_name) const {
    if (source_ == source_rpc) return {};
    return file_names(find_element(workunits_, "workunit", "name", wu_name));
}

std::string ClientStateDocument::app_user_friendly_name(const std::string& app_name) const {
    if (source_ == source_rpc) {
        for (const APP* app : client_link.state.apps) {
            if (app_name == app->name) return app->user_friendly_name;
        }
        return {};
    }
    return find_element(apps_, "app", "name", app_name).child_value("user_friendly_name");
}

std::string ClientStateDocument::app_version_platform(const std::string& app_name,
                                                      int version_num) const {
    if (source_ == source_rpc) {
        for (const APP_VERSION* version : client_link.state.app_versions) {
            if (app_name == version->app_name && version->version_num == version_num) {
                return version->platform;
            }
        }
        return {};
    }
    return find_app_version(app_name, version_num).child_value("platform");
}

std::vector<std::string> ClientStateDocument::app_version_file_names(const std::string& app_name,
                                                                     int version_num) const {
    if (source_ == source_rpc) return {};
    return file_names(find_app_version(app_name, version_num));
}

// The client names a project's directory after its master URL: the text after "://", each
// character other than an ASCII letter or digit, ".", "-" and "_" turned into "_", and one
// trailing "_" dropped (http://h/a/b/ and https://h/a/b/ both give h_a_b). Any length is safe.
std::string project_directory(const std::string& data_dir, const std::string& master_url) {
    std::string_view rest = master_url;
    auto scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos) rest.remove_prefix(scheme_end + 3);
    std::string name;
    name.reserve(rest.size());
    for (char c : rest) {
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
        name.push_back(kept ? c : '_');
    }
    if (!name.empty() && name.back() == '_') name.pop_back();
    return data_dir + "/projects/" + name;
}
