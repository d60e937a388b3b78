#include "client/state_document.h"

#include <string_view>

#include "client/link.h"
#include "frame/messages.h"
#include "frame/options.h"

ClientStateDocument client_state;

namespace {

constexpr const char* kStateFileName = "/client_state.xml";
constexpr const char* kGetStateFailureMessage = "Erreur reception state (%s)\n";
constexpr const char* kAllResultsFailureMessage = "%s Erreur reception state\n";
constexpr const char* kSourceFile = "file";
constexpr const char* kSourceRpc = "rpc";

// The looked-up values are bound as XPath variables, never spliced into the expression, so
// that an apostrophe or a bracket in a name still selects by equality.
constexpr const char* kProjectQuery = "/client_state/project[master_url = $key]";
constexpr const char* kWorkunitQuery = "/client_state/workunit[name = $key]";
constexpr const char* kAppQuery = "/client_state/app[name = $key]";
constexpr const char* kAppVersionQuery =
    "/client_state/app_version[app_name = $key and version_num = $version]";

// The first element that `query` selects with $key (and $version, when given) bound.
pugi::xml_node select_first(const pugi::xml_document& document, const char* query,
                            const std::string& key, const std::string* version = nullptr) {
    pugi::xpath_variable_set variables;
    variables.set("key", key.c_str());
    if (version) variables.set("version", version->c_str());
    pugi::xpath_query compiled(query, &variables);
    return document.select_node(compiled).node();
}

std::vector<std::string> file_names(pugi::xml_node element) {
    std::vector<std::string> names;
    for (pugi::xml_node file_ref : element.children("file_ref")) {
        names.emplace_back(file_ref.child_value("file_name"));
    }
    return names;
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
    std::string path = run_options.data_dir + kStateFileName;
    if (document_.load_file(path.c_str(), pugi::parse_default, pugi::encoding_auto)) {
        loaded_ = true;
        source_ = kSourceFile;
        return true;
    }
    int result = fallback == StateFallback::get_state ? client_link.get_state()
                                                      : client_link.get_all_results();
    record_request_outcome(result);
    if (result != 0) {
        if (fallback == StateFallback::get_state) {
            message(kGetStateFailureMessage, msg_prefix().c_str());
        } else {
            message(kAllResultsFailureMessage, msg_prefix().c_str());
        }
        return false;
    }
    loaded_ = true;
    source_ = kSourceRpc;
    return true;
}

void ClientStateDocument::invalidate() { loaded_ = false; }

void ClientStateDocument::reset() {
    document_.reset();
    loaded_ = false;
}

std::string ClientStateDocument::project_name(const std::string& master_url) const {
    if (source_ == kSourceRpc) {
        const PROJECT* project = rpc_project(master_url);
        return project ? project->project_name : std::string();
    }
    return select_first(document_, kProjectQuery, master_url).child_value("project_name");
}

std::string ClientStateDocument::project_host_id(const std::string& master_url) const {
    if (source_ == kSourceRpc) {
        const PROJECT* project = rpc_project(master_url);
        return project ? std::to_string(project->hostid) : std::string();
    }
    return select_first(document_, kProjectQuery, master_url).child_value("hostid");
}

bool ClientStateDocument::project_is_non_cpu_intensive(const std::string& master_url) const {
    if (source_ == kSourceRpc) {
        const PROJECT* project = rpc_project(master_url);
        return project && project->non_cpu_intensive;
    }
    return bool(select_first(document_, kProjectQuery, master_url).child("non_cpu_intensive"));
}

std::string ClientStateDocument::workunit_app_name(const std::string& wu_name) const {
    if (source_ == kSourceRpc) {
        for (const WORKUNIT* wu : client_link.state.wus) {
            if (wu_name == wu->name) return wu->app_name;
        }
        return {};
    }
    return select_first(document_, kWorkunitQuery, wu_name).child_value("app_name");
}

std::vector<std::string> ClientStateDocument::workunit_file_names(
    const std::string& wu_name) const {
    if (source_ == kSourceRpc) return {};
    return file_names(select_first(document_, kWorkunitQuery, wu_name));
}

std::string ClientStateDocument::app_user_friendly_name(const std::string& app_name) const {
    if (source_ == kSourceRpc) {
        for (const APP* app : client_link.state.apps) {
            if (app_name == app->name) return app->user_friendly_name;
        }
        return {};
    }
    return select_first(document_, kAppQuery, app_name).child_value("user_friendly_name");
}

std::string ClientStateDocument::app_version_platform(const std::string& app_name,
                                                      int version_num) const {
    if (source_ == kSourceRpc) {
        for (const APP_VERSION* version : client_link.state.app_versions) {
            if (app_name == version->app_name && version->version_num == version_num) {
                return version->platform;
            }
        }
        return {};
    }
    std::string version = std::to_string(version_num);
    return select_first(document_, kAppVersionQuery, app_name, &version).child_value("platform");
}

std::vector<std::string> ClientStateDocument::app_version_file_names(const std::string& app_name,
                                                                     int version_num) const {
    if (source_ == kSourceRpc) return {};
    std::string version = std::to_string(version_num);
    return file_names(select_first(document_, kAppVersionQuery, app_name, &version));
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
