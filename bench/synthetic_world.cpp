/*
 * Builds a BOINC data directory on disk for benchmarks, together with a matching client state file
 * and the two result lists a client would answer with. Names, sizes and times follow from the task
 * number by fixed arithmetic, with no clock or random source, so equal arguments give the same
 * world. generate_world first settles the task list, then walks the projects, pairing the XML
 * element of a project file with the creation of that file, and last turns the same list into the
 * replies. State file, disk and replies must agree, so a naming or size rule has to change for all
 * of them at once.
 */
#include "synthetic_world.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Start of the received times: task i arrives i seconds later. It is a fixed value so that runs on
// different days give the same XML.
constexpr double base_time = 1700000000.0;

struct Project {
    const char* url;
    const char* name;
    const char* dir;  // as the client derives it from the URL
    bool non_cpu_intensive;
};

// The position in this table is the project number that App::project refers to, and the loop in
// generate_world runs to a literal 4, so a new row needs both looked after. The texts go into the
// XML unescaped and must therefore hold no "&" or "<". The directory is the URL without its scheme
// and closing slash, inner slashes turned into "_": climate.example.net/cpdn/ gives
// climate.example.net_cpdn.
const Project projects[] = {
    {"https://einstein.example.org/", "Einstein@Example", "einstein.example.org", false},
    {"http://boinc.bakerlab.example/rosetta/", "Rosetta@example", "boinc.bakerlab.example_rosetta",
     false},
    {"https://www.worldgrid.example/", "World Grid Example", "www.worldgrid.example", false},
    {"https://climate.example.net/cpdn/", "Climate Example", "climate.example.net_cpdn", true},
};

struct App {
    int project;
    const char* name;
    const char* user_friendly_name;
};

// The row number matters beyond lookup: app_of names rows directly, and version_of derives version
// numbers, platform and plan class from it. Reordering the rows changes the generated world.
const App apps[] = {
    {0, "einstein_O3AS", "Gravitational Wave search O3 All-Sky"},
    {0, "hsgamma_FGRPB1G", "Gamma-ray pulsar binary search #1 on GPUs"},
    {1, "rosetta", "Rosetta"},
    {1, "rosetta_beta", "Rosetta Beta 6.06"},
    {2, "mcm1", "Mapping Cancer Markers"},
    {2, "opn1", "OpenPandemics - COVID-19"},
    {3, "wah2", "Weather At Home 2 (wah2)"},
};
constexpr int app_count = sizeof apps / sizeof apps[0];

// Two versions per application: a plain one and one with a plan class.
struct Version {
    int version_num;
    const char* platform;
    const char* plan_class;
};

// Plain versions count from 100 and planned ones from 200 in steps of 7, so the two versions of an
// application never share a number. For application 2 they are 114 and 214, the latter i686 with
// avx2; for application 3 they are 121 and 221, the latter x86_64 with mt. An empty plan class
// means the XML gets no plan_class element.
Version version_of(int app, int which) {
    if (which == 0) return {100 + 7 * app, "x86_64-pc-linux-gnu", ""};
    return {200 + 7 * app, app % 2 ? "x86_64-pc-linux-gnu" : "i686-pc-linux-gnu",
            app % 2 ? "mt" : "avx2"};
}

// Work units spread over the projects unevenly, as they do on a real host.
int app_of(int task) {
    // Of ten tasks in a row, projects 0, 1 and 2 get three each and project 3 gets one; within the
    // first three, one application takes two tasks and the other takes one. The values are rows of
    // apps, and the modulus below has to equal the length of this list.
    static const int mix[] = {0, 0, 1, 2, 2, 3, 4, 4, 5, 6};
    return mix[task % 10];
}

// Declared apart from its definition to carry the attribute, which lets the compiler check the
// arguments against the format: the format is parameter 2 and its values start at 3.
void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    out.append(buffer, static_cast<size_t>(n));
}

// Gives the file its length through ftruncate instead of writing data, so a large world is quick
// to make and the contents read as zero bytes. A file already there is emptied first. The parent
// directory must exist, which is why the callers create directories beforehand.
void make_file(const std::string& path, long long size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::ftruncate(fd, size) != 0) throw std::runtime_error("cannot create " + path);
    ::close(fd);
}

// The full task number in the name keeps work units distinct, whatever the other parts repeat.
// Task 1234 maps to application 2, 1234 % 997 is 237 and 1234 is no multiple of 3, which gives
// "rosetta_0237_0001234_0".
std::string wu_name(int task) {
    char name[128];
    const App& app = apps[app_of(task)];
    std::snprintf(name, sizeof name, "%s_%04d_%07d_%d", app.name, task % 997, task,
                  task % 3 == 0 ? 1 : 0);
    return name;
}

// Adds the parity of the task to the work unit name, so task 1234 becomes
// "rosetta_0237_0001234_0_0". There is one result per work unit.
std::string result_name(int task) { return wu_name(task) + "_" + std::to_string(task % 2); }

// Spreads input sizes over 40,000 to 939,999 bytes; task 1 gets 47,919. The LL factor makes the
// product 64 bits wide, so it does not overflow for large task numbers.
long long input_size(int task) { return 40000 + (task * 7919LL) % 900000; }
// Sizes lie between 1,000 and 90,999 bytes, and the index sets the two outputs of a task apart:
// task 0 gets 1,000 and 1,977.
long long output_size(int task, int index) { return 1000 + (task * 31LL + index * 977) % 90000; }

// Yields 32 hex digits, the form of an MD5 sum, by mixing the seed alone; no file content is read.
// The caller passes the file size as seed, so files of equal size carry the same sum. The sums
// therefore cannot be used to verify the files on disk.
std::string md5_of(int seed) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x%08x%08x%08x", seed * 2654435761u, seed ^ 0x5bd1e995,
                  seed * 40503u, seed + 0x9e3779b9);
    return text;
}

// Describes either a file already downloaded (status 1, real size, checksum) or an output still to
// be uploaded (status 0, a size limit, no checksum). For an upload the size argument is ignored
// and nbytes is 0, although generate_world does create the output on disk with its real length.
void file_element(std::string& xml, const std::string& name, long long size, const char* url_dir,
                  bool upload) {
    append(xml,
           "<file>\n    <name>%s</name>\n    <nbytes>%lld.000000</nbytes>\n"
           "    <max_nbytes>%s</max_nbytes>\n",
           name.c_str(), upload ? 0LL : size, upload ? "100000000.000000" : "0.000000");
    if (!upload) append(xml, "    <md5_cksum>%s</md5_cksum>\n", md5_of(int(size)).c_str());
    append(xml, "    <status>%d</status>\n", upload ? 0 : 1);
    if (upload) xml += "    <upload_when_present/>\n";
    append(xml, "    <url>https://%s/%s/%s</url>\n</file>\n", url_dir,
           upload ? "cgi-bin/file_upload_handler" : "download", name.c_str());
}

struct Task {
    int index;
    std::string wu;
    std::string name;
    int app;
    Version version;
    // Also the switch for everything that marks a task as running: the active_task parts of the
    // state file and reply, the slot directory and the place in the active reply.
    int slot;  // -1 when queued
    std::string resources;
    double received_time;
};

// Writes one result in the form of the client's reply. Unlike in the state file, where results
// stand under their project, the element names its project by URL, and a running task nests its
// active_task here. The numbers use the same formulas as the state file written in generate_world,
// so a change here has to be made there too.
void result_reply_element(std::string& xml, const Task& t) {
    const Project& p = projects[apps[t.app].project];
    append(xml,
           "<result>\n    <name>%s</name>\n    <wu_name>%s</wu_name>\n"
           "    <platform>%s</platform>\n    <version_num>%d</version_num>\n",
           t.name.c_str(), t.wu.c_str(), t.version.platform, t.version.version_num);
    if (*t.version.plan_class)
        append(xml, "    <plan_class>%s</plan_class>\n", t.version.plan_class);
    // The deadline is seven days after receipt plus zero to four more, by task number: task 3 gets
    // ten days. The remaining time is 20,000 to 20,499 seconds for a running task and a flat
    // 30,000 for a queued one.
    append(xml,
           "    <project_url>%s</project_url>\n    <final_cpu_time>0.000000</final_cpu_time>\n"
           "    <final_elapsed_time>0.000000</final_elapsed_time>\n"
           "    <exit_status>0</exit_status>\n    <state>2</state>\n"
           "    <report_deadline>%f</report_deadline>\n    <received_time>%f</received_time>\n"
           "    <estimated_cpu_time_remaining>%f</estimated_cpu_time_remaining>\n",
           p.url, t.received_time + 604800.0 + t.index % 5 * 86400, t.received_time,
           t.slot >= 0 ? 20000.0 + t.index % 500 : 30000.0);
    if (!t.resources.empty()) append(xml, "    <resources>%s</resources>\n", t.resources.c_str());
    if (t.slot >= 0) {
        // The fraction is printed as six digits after a literal "0.", and the zero padding keeps
        // small values right: task 1 gives 7919 and so 0.007919, not 0.7919.
        append(xml,
               "    <active_task>\n        <active_task_state>1</active_task_state>\n"
               "        <app_version_num>%d</app_version_num>\n        <slot>%d</slot>\n"
               "        <pid>%d</pid>\n        <scheduler_state>2</scheduler_state>\n"
               "        <checkpoint_cpu_time>%f</checkpoint_cpu_time>\n"
               "        <fraction_done>0.%06d</fraction_done>\n"
               "        <current_cpu_time>%f</current_cpu_time>\n"
               "        <elapsed_time>%f</elapsed_time>\n"
               "        <swap_size>%f</swap_size>\n"
               "        <working_set_size>%f</working_set_size>\n"
               "        <working_set_size_smoothed>%f</working_set_size_smoothed>\n"
               "        <page_fault_rate>0.000000</page_fault_rate>\n"
               "        <bytes_sent>0.000000</bytes_sent>\n"
               "        <bytes_received>0.000000</bytes_received>\n"
               "        <progress_rate>0.000031</progress_rate>\n    </active_task>\n",
               t.version.version_num, t.slot, 10000 + t.slot, 3000.0 + t.index % 97,
               (t.index * 7919) % 1000000, 3100.5 + t.index % 97, 3300.25 + t.index % 89,
               2.1e8 + t.index, 1.5e8 + t.index * 3, 1.4e8 + t.index * 3);
    }
    xml += "</result>\n";
}

}  // namespace

// Creates the world under root and returns its paths, counts and reply texts. executing_every must
// not be zero, as it is used as a divisor; task 0 and each further multiple of it run, the rest
// are queued. Nothing already under root is removed, so files of an earlier, larger world would
// remain beside the new ones. Failures to create or write a file end in an exception.
SyntheticWorld generate_world(const std::string& root, int tasks, int executing_every) {
    SyntheticWorld world;
    world.data_dir = root + "/boinc";
    world.own_slot_dir = world.data_dir + "/slots/0";
    // Falls in the middle of the received times: with 10 tasks it is base_time + 5, so tasks 0 to
    // 4 arrived before it, task 5 exactly then and 6 to 9 after.
    world.last_new_wu = base_time + tasks / 2.0;
    fs::create_directories(world.own_slot_dir);
    // The project directories have to exist before the loop below, since make_file does not create
    // them.
    for (const Project& p : projects) fs::create_directories(world.data_dir + "/projects/" + p.dir);

    std::vector<Task> all;
    all.reserve(tasks);
    // Slot 0 is taken by own_slot_dir, so tasks start at 1.
    int next_slot = 1;
    for (int i = 0; i < tasks; ++i) {
        Task t;
        t.index = i;
        t.wu = wu_name(i);
        t.name = result_name(i);
        t.app = app_of(i);
        // One task in three uses the version with a plan class.
        t.version = version_of(t.app, i % 3 == 2 ? 1 : 0);
        // With 10 tasks and executing_every 4, tasks 0, 4 and 8 get slots 1, 2 and 3, and
        // executing becomes 3 below.
        t.slot = i % executing_every == 0 ? next_slot++ : -1;
        // Most clients send no resources text for a plain CPU task.
        if (i % 4 == 1) t.resources = i % 8 == 1 ? "4 CPUs" : "1 CPU + 1 NVIDIA GPU";
        t.received_time = base_time + i;
        all.push_back(std::move(t));
    }
    world.executing = next_slot - 1;

    std::string xml;
    // A rough allowance per task that spares repeated regrowth of a very long string; a wrong
    // estimate costs time, not correctness.
    xml.reserve(static_cast<size_t>(tasks) * 3600 + 65536);
    xml +=
        "<client_state>\n<host_info>\n    <timezone>3600</timezone>\n"
        "    <domain_name>bench-host</domain_name>\n    <ip_addr>192.168.1.20</ip_addr>\n"
        "    <host_cpid>0123456789abcdef0123456789abcdef</host_cpid>\n"
        "    <p_ncpus>16</p_ncpus>\n    <p_vendor>GenuineIntel</p_vendor>\n"
        "    <p_model>Intel(R) Core(TM) i9-9900K CPU @ 3.60GHz [Family 6 Model 158]</p_model>\n"
        "    <p_features>fpu vme de pse tsc msr pae mce cx8 apic sep mtrr pge mca "
        "cmov</p_features>\n"
        "    <m_nbytes>33554432000.000000</m_nbytes>\n    <os_name>Linux Debian</os_name>\n"
        "</host_info>\n<time_stats>\n    <on_frac>0.998</on_frac>\n"
        "    <connected_frac>-1.000000</connected_frac>\n    <active_frac>0.999</active_frac>\n"
        "</time_stats>\n<core_client_major_version>7</core_client_major_version>\n"
        "<core_client_minor_version>20</core_client_minor_version>\n"
        "<core_client_release>5</core_client_release>\n";

    // Applications, files, versions, work units and results are written right after their project
    // because those elements do not name the project themselves; their place in the file is what
    // ties them to it. Hence the repeated filtering of the same lists by project.
    for (int p = 0; p < 4; ++p) {
        const Project& project = projects[p];
        const std::string project_dir = world.data_dir + "/projects/" + project.dir;
        append(xml,
               "<project>\n    <master_url>%s</master_url>\n    <project_name>%s</project_name>\n"
               "    <symstore></symstore>\n    <user_name>bench user</user_name>\n"
               "    <team_name>bench team</team_name>\n"
               "    <cross_project_id>0123456789abcdef0123456789abcdef</cross_project_id>\n"
               "    <user_total_credit>123456.789</user_total_credit>\n"
               "    <hostid>%d</hostid>\n    <rpc_seqno>%d</rpc_seqno>\n"
               "    <resource_share>100.000000</resource_share>\n",
               project.url, project.name, 4000000 + 17 * p, 300 + p);
        if (project.non_cpu_intensive) xml += "    <non_cpu_intensive/>\n";
        xml += "</project>\n";
        for (int a = 0; a < app_count; ++a) {
            if (apps[a].project != p) continue;
            append(xml,
                   "<app>\n    <name>%s</name>\n    <user_friendly_name>%s</user_friendly_name>\n"
                   "    <non_cpu_intensive>0</non_cpu_intensive>\n</app>\n",
                   apps[a].name, apps[a].user_friendly_name);
        }
        // Files: the applications', the shared input of each application, then per task.
        for (int a = 0; a < app_count; ++a) {
            if (apps[a].project != p) continue;
            for (int v = 0; v < 2; ++v) {
                Version version = version_of(a, v);
                for (int f = 0; f < 2; ++f) {
                    // The version's file_ref elements further down spell this name again with
                    // their own format, for example "rosetta_114_exe" and "rosetta_114_lib.so".
                    // The two must stay alike, or a version would refer to a file that has no
                    // element.
                    std::string name = std::string(apps[a].name) + "_" +
                                       std::to_string(version.version_num) +
                                       (f ? "_lib.so" : "_exe");
                    long long size = f ? 524288 + a * 1000 : 2097152 + a * 3000 + v;
                    file_element(xml, name, size, project.dir, false);
                    make_file(project_dir + "/" + name, size);
                }
            }
            // One shared input per application, referred to by each of its work units, so many
            // work units point at a single file.
            std::string shared = std::string(apps[a].name) + "_shared.dat";
            file_element(xml, shared, 8000000 + a, project.dir, false);
            make_file(project_dir + "/" + shared, 8000000 + a);
        }
        for (const Task& t : all) {
            if (apps[t.app].project != p) continue;
            // Inputs are named after the work unit and outputs after the result, matching the
            // file_ref elements written for each below.
            file_element(xml, t.wu + "_in", input_size(t.index), project.dir, false);
            make_file(project_dir + "/" + t.wu + "_in", input_size(t.index));
            for (int o = 0; o < 2; ++o) {
                std::string out = t.name + "_" + std::to_string(o);
                file_element(xml, out, output_size(t.index, o), project.dir, true);
                make_file(project_dir + "/" + out, output_size(t.index, o));
            }
        }
        for (int a = 0; a < app_count; ++a) {
            if (apps[a].project != p) continue;
            for (int v = 0; v < 2; ++v) {
                Version version = version_of(a, v);
                // The first letter of the plan class decides the CPU count: "mt" gives 4, while
                // "avx2" and the empty string, whose first character is the terminator, give 1.
                append(xml,
                       "<app_version>\n    <app_name>%s</app_name>\n"
                       "    <version_num>%d</version_num>\n    <platform>%s</platform>\n"
                       "    <avg_ncpus>%s</avg_ncpus>\n    <flops>4123456789.000000</flops>\n",
                       apps[a].name, version.version_num, version.platform,
                       *version.plan_class == 'm' ? "4.000000" : "1.000000");
                if (*version.plan_class) {
                    append(xml, "    <plan_class>%s</plan_class>\n", version.plan_class);
                }
                for (int f = 0; f < 2; ++f) {
                    append(xml,
                           "    <file_ref>\n        <file_name>%s_%d%s</file_name>\n%s"
                           "    </file_ref>\n",
                           apps[a].name, version.version_num, f ? "_lib.so" : "_exe",
                           f ? "" : "        <main_program/>\n");
                }
                xml += "</app_version>\n";
            }
        }
        for (const Task& t : all) {
            if (apps[t.app].project != p) continue;
            // The operation counts are made by putting literal zeros behind a number from 20 to
            // 69, which avoids large integer arithmetic. The bound has one zero more than the
            // estimate and is thus ten times as large.
            append(xml,
                   "<workunit>\n    <name>%s</name>\n    <app_name>%s</app_name>\n"
                   "    <version_num>%d</version_num>\n"
                   "    <rsc_fpops_est>%d000000000000.000000</rsc_fpops_est>\n"
                   "    <rsc_fpops_bound>%d0000000000000.000000</rsc_fpops_bound>\n"
                   "    <rsc_memory_bound>524288000.000000</rsc_memory_bound>\n"
                   "    <rsc_disk_bound>100000000.000000</rsc_disk_bound>\n"
                   "    <command_line>\n--seed %d --cpu-only --checkpoint 60\n"
                   "    </command_line>\n"
                   "    <file_ref>\n        <file_name>%s_in</file_name>\n"
                   "        <open_name>in.dat</open_name>\n    </file_ref>\n"
                   "    <file_ref>\n        <file_name>%s_shared.dat</file_name>\n"
                   "        <open_name>shared.dat</open_name>\n    </file_ref>\n</workunit>\n",
                   t.wu.c_str(), apps[t.app].name, t.version.version_num, 20 + t.index % 50,
                   20 + t.index % 50, t.index, t.wu.c_str(), apps[t.app].name);
        }
        for (const Task& t : all) {
            if (apps[t.app].project != p) continue;
            append(xml,
                   "<result>\n    <name>%s</name>\n    <final_cpu_time>0.000000</final_cpu_time>\n"
                   "    <final_elapsed_time>0.000000</final_elapsed_time>\n"
                   "    <exit_status>0</exit_status>\n    <state>2</state>\n"
                   "    <platform>%s</platform>\n    <version_num>%d</version_num>\n",
                   t.name.c_str(), t.version.platform, t.version.version_num);
            if (*t.version.plan_class) {
                append(xml, "    <plan_class>%s</plan_class>\n", t.version.plan_class);
            }
            append(xml,
                   "    <final_peak_working_set_size>0.000000</final_peak_working_set_size>\n"
                   "    <final_peak_swap_size>0.000000</final_peak_swap_size>\n"
                   "    <final_peak_disk_usage>0.000000</final_peak_disk_usage>\n"
                   "    <final_bytes_sent>0.000000</final_bytes_sent>\n"
                   "    <final_bytes_received>0.000000</final_bytes_received>\n"
                   "    <wu_name>%s</wu_name>\n    <report_deadline>%f</report_deadline>\n"
                   "    <received_time>%f</received_time>\n",
                   t.wu.c_str(), t.received_time + 604800.0 + t.index % 5 * 86400, t.received_time);
            for (int o = 0; o < 2; ++o) {
                // The names repeat those of the upload files above; the first output opens as
                // result.txt and the second as result_1.txt.
                append(xml,
                       "    <file_ref>\n        <file_name>%s_%d</file_name>\n"
                       "        <open_name>result%s.txt</open_name>\n    </file_ref>\n",
                       t.name.c_str(), o, o ? "_1" : "");
            }
            xml += "</result>\n";
        }
    }

    // Running tasks form one set after all the projects, so each entry has to give its project's
    // URL. Queued tasks are left out.
    xml += "<active_task_set>\n";
    for (const Task& t : all) {
        if (t.slot < 0) continue;
        const std::string slot_dir = world.data_dir + "/slots/" + std::to_string(t.slot);
        fs::create_directories(slot_dir);
        make_file(slot_dir + "/init_data.xml", 9000 + t.index % 300);
        make_file(slot_dir + "/stderr.txt", 1200 + t.index % 4000);
        make_file(slot_dir + "/boinc_task_state.xml", 700);
        // Checkpoint CPU time trails the current CPU time by a constant 100.5 seconds, as both add
        // the same task-dependent part.
        append(xml,
               "<active_task>\n    <project_master_url>%s</project_master_url>\n"
               "    <result_name>%s</result_name>\n    <active_task_state>1</active_task_state>\n"
               "    <app_version_num>%d</app_version_num>\n    <slot>%d</slot>\n"
               "    <checkpoint_cpu_time>%f</checkpoint_cpu_time>\n"
               "    <checkpoint_elapsed_time>%f</checkpoint_elapsed_time>\n"
               "    <checkpoint_fraction_done>0.%06d</checkpoint_fraction_done>\n"
               "    "
               "<checkpoint_fraction_done_elapsed_time>%f</checkpoint_fraction_done_elapsed_time>\n"
               "    <current_cpu_time>%f</current_cpu_time>\n    <once_ran_edf>0</once_ran_edf>\n"
               "    <swap_size>%f</swap_size>\n    <working_set_size>%f</working_set_size>\n"
               "    <working_set_size_smoothed>%f</working_set_size_smoothed>\n"
               "    <page_fault_rate>0.000000</page_fault_rate>\n"
               "    <bytes_sent>0.000000</bytes_sent>\n"
               "    <bytes_received>0.000000</bytes_received>\n</active_task>\n",
               projects[apps[t.app].project].url, t.name.c_str(), t.version.version_num, t.slot,
               3000.0 + t.index % 97, 3200.0 + t.index % 89, (t.index * 7919) % 1000000,
               3200.0 + t.index % 89, 3100.5 + t.index % 97, 2.1e8 + t.index, 1.5e8 + t.index * 3,
               1.4e8 + t.index * 3);
    }
    xml += "</active_task_set>\n</client_state>\n";

    const std::string state_path = world.data_dir + "/client_state.xml";
    FILE* out = std::fopen(state_path.c_str(), "wb");
    // The order of the tests matters: fclose flushes what is still buffered, so an error such as a
    // full disk may show only in its result, and it is checked after the complete write.
    if (!out || std::fwrite(xml.data(), 1, xml.size(), out) != xml.size() || std::fclose(out)) {
        throw std::runtime_error("cannot write " + state_path);
    }
    world.state_file_bytes = static_cast<long long>(xml.size());

    world.active_results_reply = "<results>\n";
    world.all_results_reply = "<results>\n";
    // Each element is built once and used for both replies, so the active list is an exact subset
    // of the full one, in the same order. With no tasks, both are just the empty results wrapper.
    for (const Task& t : all) {
        std::string element;
        result_reply_element(element, t);
        if (t.slot >= 0) world.active_results_reply += element;
        world.all_results_reply += element;
    }
    world.active_results_reply += "</results>\n";
    world.all_results_reply += "</results>\n";
    return world;
}
