/*
 * Holds an invented BOINC client's projects, apps, versions, work units and results in memory, and
 * renders them on demand. Tests add items, adjust the returned references, then either write a
 * data directory with sized files and client_state.xml, or ask for the text of the client's RPC
 * replies. Both forms of the state come from one builder, so they agree on what the world
 * contains. Output is made afresh on each call, so a change to a result shows in the next reply
 * but reaches the disk only after another write.
 */
#include "support/fixture_world.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "miofile.h"
#include "parse.h"

namespace fs = std::filesystem;

namespace {

// Quotes are left alone because the text is used as element content, not inside attributes. The
// result is appended to a new string, so an ampersand produced by an escape is not escaped again.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string element(const std::string& tag, const std::string& text) {
    return "    <" + tag + ">" + escaped(text) + "</" + tag + ">\n";
}

std::string element(const std::string& tag, int value) {
    return element(tag, std::to_string(value));
}

// Six decimals, as %f gives: 0.5 becomes 0.500000. The type of the argument chooses between this
// form and the integer one, so a whole number must be a double to get decimals.
std::string element(const std::string& tag, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%f", value);
    return element(tag, std::string(buffer));
}

// A boolean is told by the presence of an empty tag; when it is false nothing is written.
std::string flag(const std::string& tag, bool set) { return set ? "    <" + tag + "/>\n" : ""; }

// The file name is escaped, but extra goes in as it is and must already be well-formed XML.
std::string file_ref(const std::string& file_name, const std::string& extra = "") {
    return "    <file_ref>\n    " + element("file_name", file_name) + extra + "    </file_ref>\n";
}

}  // namespace

// Clears both suspension flags, so the same call also resumes a result that suspended_in_slot
// stopped earlier. Returning the result lets a test chain further settings.
WorldResult& WorldResult::executing(int slot_number, const std::string& resources_text) {
    state = 2;
    active_task = true;
    active_task_state = 1;
    slot = slot_number;
    resources = resources_text;
    suspended_via_gui = false;
    project_suspended_via_gui = false;
    listed_active = true;
    return *this;
}

// Leaves resources and the project's suspension flag as they were, so a result that was executing
// keeps its resources text while suspended.
WorldResult& WorldResult::suspended_in_slot(int slot_number) {
    state = 2;
    active_task = true;
    active_task_state = 9;
    slot = slot_number;
    suspended_via_gui = true;
    listed_active = true;
    return *this;
}

// The slot of -1 makes write_files skip the slot directory. listed_active and the suspension flags
// keep their values, so a result that ran before may still be listed as active.
WorldResult& WorldResult::queued() {
    state = 2;
    active_task = false;
    active_task_state = 0;
    slot = -1;
    return *this;
}

FixtureWorld::FixtureWorld(std::string data_dir) : data_dir_(std::move(data_dir)) {}

WorldProject& FixtureWorld::add_project(const std::string& url, const std::string& name) {
    projects_.push_back(WorldProject{url, name});
    return projects_.back();
}

WorldApp& FixtureWorld::add_app(const std::string& url, const std::string& name,
                                const std::string& user_friendly_name) {
    apps_.push_back(WorldApp{url, name, user_friendly_name});
    return apps_.back();
}

WorldAppVersion& FixtureWorld::add_app_version(const std::string& url, const std::string& app_name,
                                               int version_num, const std::string& platform,
                                               const std::string& plan_class,
                                               std::vector<WorldFile> files) {
    app_versions_.push_back(
        WorldAppVersion{url, app_name, version_num, platform, plan_class, std::move(files)});
    return app_versions_.back();
}

WorldWorkunit& FixtureWorld::add_workunit(const std::string& url, const std::string& name,
                                          const std::string& app_name,
                                          std::vector<WorldFile> input_files) {
    workunits_.push_back(WorldWorkunit{url, name, app_name, std::move(input_files)});
    return workunits_.back();
}

WorldResult& FixtureWorld::add_result(const std::string& url, const std::string& name,
                                      const std::string& wu_name, int version_num,
                                      const std::string& plan_class) {
    WorldResult result;
    result.project_url = url;
    result.name = name;
    result.wu_name = wu_name;
    result.version_num = version_num;
    result.plan_class = plan_class;
    // The platform is not passed in but looked up: the work unit gives the app name, and the app
    // with version_num gives the version. Both must therefore be added before the result, or the
    // platform keeps its default. When several versions match, the last one added decides.
    for (const WorldWorkunit& wu : workunits_) {
        if (wu.project_url != url || wu.name != wu_name) continue;
        for (const WorldAppVersion& version : app_versions_) {
            if (version.project_url == url && version.app_name == wu.app_name &&
                version.version_num == version_num) {
                result.platform = version.platform;
            }
        }
    }
    results_.push_back(result);
    return results_.back();
}

// Null when no project has this URL, which must match character for character, trailing slash
// included.
WorldProject* FixtureWorld::project(const std::string& url) {
    for (WorldProject& p : projects_) {
        if (p.master_url == url) return &p;
    }
    return nullptr;
}

WorldResult* FixtureWorld::result(const std::string& name) {
    for (WorldResult& r : results_) {
        if (r.name == name) return &r;
    }
    return nullptr;
}

// Returns right after the erase, which invalidates the iterator. An unknown name changes nothing,
// and files already written for the result stay on disk.
void FixtureWorld::remove_result(const std::string& name) {
    for (auto it = results_.begin(); it != results_.end(); ++it) {
        if (it->name == name) {
            results_.erase(it);
            return;
        }
    }
}

// As the client names it: the text after "://", every character other than letters, digits,
// ".", "-" and "_" turned into "_", one trailing "_" dropped.
std::string FixtureWorld::project_dir(const std::string& url) const {
    size_t scheme_end = url.find("://");
    std::string name = scheme_end == std::string::npos ? url : url.substr(scheme_end + 3);
    for (char& c : name) {
        bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
        if (!kept) c = '_';
    }
    if (!name.empty() && name.back() == '_') name.pop_back();
    return data_dir_ + "/projects/" + name;
}

std::string FixtureWorld::slot_dir(int slot) const {
    return data_dir_ + "/slots/" + std::to_string(slot);
}

// Directories come first, then the files of versions, work units and results, and the state file
// last. Calling it again truncates and resizes the files listed now, but does not remove those of
// items dropped since.
void FixtureWorld::write_files(StateFile state_file) const {
    fs::create_directories(data_dir_);
    fs::create_directories(own_slot_dir());
    for (const WorldProject& p : projects_) fs::create_directories(project_dir(p.master_url));
    for (const WorldAppVersion& version : app_versions_) {
        for (const WorldFile& f : version.files) {
            make_sized_file(project_dir(version.project_url) + "/" + f.name, f.size);
        }
    }
    for (const WorldWorkunit& wu : workunits_) {
        for (const WorldFile& f : wu.input_files) {
            make_sized_file(project_dir(wu.project_url) + "/" + f.name, f.size);
        }
    }
    for (const WorldResult& r : results_) {
        if (r.slot >= 0) fs::create_directories(slot_dir(r.slot));
        for (const WorldFile& f : r.slot_files)
            make_sized_file(slot_dir(r.slot) + "/" + f.name, f.size);
        // Output files are named by index: wu_a_0 with two sizes gives wu_a_0_0 and wu_a_0_1.
        // state_body builds the same names for its file references, so the two must change
        // together.
        for (size_t i = 0; i < r.output_file_sizes.size(); ++i) {
            make_sized_file(project_dir(r.project_url) + "/" + r.name + "_" + std::to_string(i),
                            r.output_file_sizes[i]);
        }
    }
    if (state_file == StateFile::present) {
        write_client_state();
    } else {
        // Removes a state file left by an earlier call, so that the absent case holds on a reused
        // directory too.
        remove_client_state();
    }
}

void FixtureWorld::write_client_state() const {
    fs::create_directories(data_dir_);
    // Truncating replaces the whole earlier state, so a test can change the world and call this
    // alone.
    std::ofstream out(data_dir_ + "/client_state.xml", std::ios::binary | std::ios::trunc);
    out << client_state_xml();
}

void FixtureWorld::remove_client_state() const {
    // With the error code overload a file that is not there raises nothing.
    std::error_code ignored;
    fs::remove(data_dir_ + "/client_state.xml", ignored);
}

std::string FixtureWorld::client_state_xml() const {
    // The XML declaration belongs to the file form alone; the RPC reply starts at client_state.
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n" + state_body(false);
}

std::string FixtureWorld::state_reply() const { return state_body(true); }

// Projects each followed by their apps, app versions, work units and results: the order in
// which the client writes its state, and the one libboinc's state parser relies on.
std::string FixtureWorld::state_body(bool for_rpc) const {
    std::string xml = "<client_state>\n";
    xml +=
        "<core_client_major_version>7</core_client_major_version>\n"
        "<core_client_minor_version>20</core_client_minor_version>\n"
        "<core_client_release>5</core_client_release>\n";
    // The extra fragments are inserted unescaped, so a test can add elements that the builder does
    // not know.
    if (!extra_xml.host_info.empty())
        xml += "<host_info>\n" + extra_xml.host_info + "</host_info>\n";
    for (const WorldProject& p : projects_) {
        xml += "<project>\n" + element("master_url", p.master_url) +
               element("project_name", p.name) + element("hostid", p.host_id) +
               flag("non_cpu_intensive", p.non_cpu_intensive) + "</project>\n";
        for (const WorldApp& app : apps_) {
            // Matching on the URL puts each app under its own project. An item whose URL belongs
            // to no project added to the world is left out of the XML without an error.
            if (app.project_url != p.master_url) continue;
            xml += "<app>\n" + element("name", app.name) +
                   element("user_friendly_name", app.user_friendly_name) + "</app>\n";
        }
        // File entries and the references to them appear in the file form only, and the entries
        // come before the versions and work units that refer to them.
        if (!for_rpc) {
            auto file_entry = [&](const WorldFile& f) {
                xml += "<file>\n" + element("name", f.name) +
                       element("nbytes", static_cast<double>(f.size)) + element("status", 1) +
                       "</file>\n";
            };
            for (const WorldAppVersion& v : app_versions_) {
                if (v.project_url == p.master_url) {
                    for (const WorldFile& f : v.files) file_entry(f);
                }
            }
            for (const WorldWorkunit& wu : workunits_) {
                if (wu.project_url == p.master_url) {
                    for (const WorldFile& f : wu.input_files) file_entry(f);
                }
            }
        }
        for (const WorldAppVersion& v : app_versions_) {
            if (v.project_url != p.master_url) continue;
            xml += "<app_version>\n" + element("app_name", v.app_name) +
                   element("version_num", v.version_num) + element("platform", v.platform);
            if (!v.plan_class.empty()) xml += element("plan_class", v.plan_class);
            if (!for_rpc) {
                for (size_t i = 0; i < v.files.size(); ++i) {
                    // The first file of a version is marked as its main program, so the order in
                    // which a test lists the files matters.
                    xml += file_ref(v.files[i].name, i == 0 ? "        <main_program/>\n" : "");
                }
            }
            xml += "</app_version>\n";
        }
        for (const WorldWorkunit& wu : workunits_) {
            if (wu.project_url != p.master_url) continue;
            xml += "<workunit>\n" + element("name", wu.name) + element("app_name", wu.app_name);
            if (!for_rpc) {
                for (const WorldFile& f : wu.input_files) xml += file_ref(f.name);
            }
            xml += extra_xml.workunit + "</workunit>\n";
        }
        for (const WorldResult& r : results_) {
            if (r.project_url != p.master_url) continue;
            // The RPC form takes the fuller element shared with results_reply, which can carry an
            // active task; the file form below holds no active task but lists the output files.
            if (for_rpc) {
                xml += result_xml(r);
                continue;
            }
            xml += "<result>\n" + element("name", r.name) +
                   element("final_cpu_time", r.final_cpu_time) +
                   element("final_elapsed_time", r.final_elapsed_time) + element("exit_status", 0) +
                   element("state", r.state) + element("platform", r.platform) +
                   element("version_num", r.version_num);
            if (!r.plan_class.empty()) xml += element("plan_class", r.plan_class);
            xml += element("wu_name", r.wu_name) + element("report_deadline", r.report_deadline) +
                   element("received_time", r.received_time) +
                   flag("ready_to_report", r.ready_to_report);
            for (size_t i = 0; i < r.output_file_sizes.size(); ++i) {
                xml += file_ref(r.name + "_" + std::to_string(i));
            }
            xml += "</result>\n";
        }
    }
    xml += extra_xml.top_level + "</client_state>\n";
    return xml;
}

// The RESULT element of the client's get_results reply, the active task in its own block.
std::string FixtureWorld::result_xml(const WorldResult& r) const {
    // Shared by the state reply, the results reply and fill_result, so a field added here reaches
    // all three.
    std::string xml = "<result>\n" + element("name", r.name) + element("wu_name", r.wu_name) +
                      element("platform", r.platform) + element("version_num", r.version_num);
    if (!r.plan_class.empty()) xml += element("plan_class", r.plan_class);
    xml += element("project_url", r.project_url) + element("final_cpu_time", r.final_cpu_time) +
           element("final_elapsed_time", r.final_elapsed_time) + element("exit_status", 0) +
           element("state", r.state) + element("report_deadline", r.report_deadline) +
           element("received_time", r.received_time) +
           element("estimated_cpu_time_remaining", r.estimated_cpu_time_remaining) +
           flag("ready_to_report", r.ready_to_report) +
           flag("suspended_via_gui", r.suspended_via_gui) +
           flag("project_suspended_via_gui", r.project_suspended_via_gui);
    // Left out when empty, so a reader sees no resources element rather than an empty one.
    if (!r.resources.empty()) xml += element("resources", r.resources);
    if (r.active_task) {
        xml += "<active_task>\n" + element("active_task_state", r.active_task_state) +
               element("app_version_num", r.version_num) + element("slot", r.slot) +
               element("pid", 4000 + r.slot) + element("scheduler_state", 2) +
               element("checkpoint_cpu_time", r.checkpoint_cpu_time) +
               element("current_cpu_time", r.current_cpu_time) +
               element("elapsed_time", r.elapsed_time) +
               element("working_set_size_smoothed", r.working_set_size_smoothed) +
               "</active_task>\n";
    }
    xml += "</result>\n";
    return xml;
}

std::string FixtureWorld::results_reply(bool active_only) const {
    std::string xml = "<results>\n";
    for (const WorldResult& r : results_) {
        // The filter looks at listed_active, not active_task, so a test can set the two apart. A
        // result that is filtered in is written the same way as in the full list.
        if (active_only && !r.listed_active) continue;
        xml += result_xml(r);
    }
    xml += "</results>\n";
    return xml;
}

// Only the network reason varies; the other two fields are fixed at 0.
std::string FixtureWorld::cc_status_reply(int network_suspend_reason) const {
    return "<cc_status>\n" + element("network_status", 0) + element("task_suspend_reason", 0) +
           element("network_suspend_reason", network_suspend_reason) + "</cc_status>\n";
}

std::string FixtureWorld::host_info_reply() const {
    return "<host_info>\n" + element("p_ncpus", host_ncpus) + element("p_model", host_model) +
           "</host_info>\n";
}

// Minor and release repeat the 20 and 5 that state_body writes, while the caller picks the major
// number, which may thus differ from the state's.
std::string FixtureWorld::version_reply(int major) const {
    return "<server_version>\n" + element("major", major) + element("minor", 20) +
           element("release", 5) + "</server_version>\n";
}

void FixtureWorld::fill_result(const WorldResult& result, RESULT& out) const {
    // Builds a RESULT through libboinc's own parser instead of copying fields, so it holds what a
    // real reply would give. The text stays in a local so that it outlives the parser reading it.
    std::string xml = result_xml(result);
    MIOFILE file;
    file.init_buf_read(xml.c_str());
    XML_PARSER parser(&file);
    // Clears what an earlier use of the object left, as elements absent from the XML would not
    // overwrite it.
    out.clear();
    // The opening result tag is consumed here, and parse then reads the elements after it. A
    // failure throws with the result's name instead of handing back a half-filled object.
    if (parser.get_tag() || !parser.match_tag("result") || out.parse(parser) != 0) {
        throw std::runtime_error("fixture result does not parse: " + result.name);
    }
}

void make_sized_file(const std::string& path, uint64_t size) {
    fs::create_directories(fs::path(path).parent_path());
    { std::ofstream touch(path, std::ios::binary | std::ios::trunc); }
    // The stream's own block has closed the file by now, at length 0. Growing it from there makes
    // the content read as zeros, whatever an earlier file of that name held.
    fs::resize_file(path, size);
}

// Replaces the time and process id, which differ between runs, so that output can be compared as
// text: "12:00:00 (42): method 3" becomes "<P> method 3". Matches anywhere in the text are
// replaced, not just those at line starts.
std::string mask_msg_prefix(const std::string& text) {
    static const std::regex prefix("[0-9]{2}:[0-9]{2}:[0-9]{2} \\([0-9]+\\):");
    return std::regex_replace(text, prefix, "<P>");
}
