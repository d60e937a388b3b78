/*
 * Runs the GPU probes in a separate process, so that a vendor library that crashes or hangs costs
 * the parent only that probe's results. The parent starts the child with detect_in_child; the
 * child runs run_gpu_detection_child and writes tab-separated lines to a channel, which
 * ChildReport turns back into lists. A probe's lines lie between a "probe" and a "done" line, and
 * its lists are accepted only when "done" arrives. An "end" line closes the report; without it,
 * the parent describes how and during which stage the child stopped.
 */
#include "host/gpu/child.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "frame/text.h"
#include "platform/platform.h"

// Read by detect_in_child at each run: the deadline in seconds, and the program to start, where an
// empty path means the running executable.
GpuDetectionChild gpu_detection_child;

namespace {

// The stage name comes first, then the number; the last %s takes the plural, so a deadline of 1
// gives "1 second" and 5 gives "5 seconds".
constexpr char timed_out[] = "%s timed out after %d second%s\n";
constexpr char ended_by_signal[] = "%s ended by signal %d\n";
constexpr char ended_with_code[] = "%s ended with exit code %d\n";
constexpr char not_started[] = "GPU detection could not be started\n";
// What was running when the child stopped: a probe, or the detection around the probes.
constexpr const char* stage_names[probe_count] = {"NVIDIA GPU detection", "ATI GPU detection",
                                                  "OpenCL detection"};
// Stands in for the stage when no probe is open, as before the first "probe" line or between a
// "done" and the next start.
constexpr char outside_probes[] = "GPU detection";

// Exit codes of a child that could not do its work.
constexpr int child_usage_exit = 2;
// Used both when the child finds no channel from its parent and when a later write to it fails.
constexpr int child_channel_exit = 3;
// Used by the child's own timer thread, not by the parent.
constexpr int child_overdue_exit = 4;
// A child whose parent is gone ends by itself this long after the parent's deadline.
constexpr int child_grace_seconds = 2;
// A child that sent its whole report ends at once; this bounds the wait for it even when the
// deadline has just passed.
constexpr int64_t ending_wait_ms = 1000;
// How often the parent looks whether the child has ended while its pipe stays silent.
constexpr int64_t child_look_ms = 100;

// Because escaped() rewrites tabs inside texts, a raw tab in a line is always a field boundary.
constexpr char separator = '\t';
// The key word of each probe's device lines.
constexpr const char* device_kinds[probe_count] = {"cuda", "cal", "opencl"};

// Texts from the vendor libraries may hold any byte but NUL; the separators are escaped.
std::string escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            // The backslash must be escaped too: otherwise a text holding a real backslash
            // followed by n would come back as a newline.
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Reverses escaped(). An unknown code yields the character itself, which is also how a doubled
// backslash becomes one; a lone backslash at the end of the text is kept.
std::string unescaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        const char code = text[++i];
        out += code == 'n' ? '\n' : code == 'r' ? '\r' : code == 't' ? '\t' : code;
    }
    return out;
}

// Gives at least one field, even for an empty line, so callers may read fields[0] unchecked. Empty
// fields are kept: two tabs in a row produce an empty one between them.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        const size_t end = line.find(separator, start);
        // For the last field, end is npos and the length is huge; substr cuts it at the end of the
        // line.
        fields.push_back(line.substr(start, end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

// Requires the whole text to be a number in int range: "-3" passes, while "", "12x" and "+5" fail.
// On failure value may still have changed, as "12x" leaves 12 in it.
bool to_int(const std::string& text, int& value) {
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, value);
    return error == std::errc() && at == end;
}

// The separator is added once the line holds something, so the first field must not be empty; the
// callers here begin with a key word.
std::string line_of(std::initializer_list<std::string> fields) {
    std::string line;
    for (const std::string& field : fields) {
        if (!line.empty()) line += separator;
        line += field;
    }
    return line + "\n";
}

// Sends everything but the finished flag, which the receiver sets itself on "done". Escaping keeps
// a warning with its own newline on one line.
template <typename Device>
void report_lists(const ProbeLists<Device>& lists, std::string& report,
                  std::string (*device_line)(const Device&)) {
    for (const std::string& warning : lists.warnings)
        report += line_of({"warning", escaped(warning)});
    for (const Device& device : lists.devices) report += device_line(device);
    if (lists.faulted) report += "fault\n";
}

// The field order of this and the next two writers must match the parse_device overload for the
// same type, which reads by position.
std::string cuda_line(const CudaDevice& d) {
    return line_of({device_kinds[0], escaped(d.name), std::to_string(d.clock_rate_khz),
                    std::to_string(d.multiprocessor_count), std::to_string(d.device_num)});
}

std::string cal_line(const CalDevice& d) {
    return line_of({device_kinds[1], escaped(d.name), std::to_string(d.engine_clock),
                    std::to_string(d.simd_count), std::to_string(d.device_num),
                    std::to_string(d.target)});
}

std::string opencl_line(const GpuRecord& d) {
    return line_of({device_kinds[2], escaped(d.name), escaped(d.vendor),
                    std::to_string(d.clock_mhz), std::to_string(d.compute_units),
                    std::to_string(d.device_num), std::to_string(d.target)});
}

// Reads f[1] before checking the count, relying on take_device to have made sure that it exists.
bool parse_device(const std::vector<std::string>& f, CudaDevice& d) {
    d.name = unescaped(f[1]);
    return f.size() == 5 && to_int(f[2], d.clock_rate_khz) &&
           to_int(f[3], d.multiprocessor_count) && to_int(f[4], d.device_num);
}

bool parse_device(const std::vector<std::string>& f, CalDevice& d) {
    d.name = unescaped(f[1]);
    return f.size() == 6 && to_int(f[2], d.engine_clock) && to_int(f[3], d.simd_count) &&
           to_int(f[4], d.device_num) && to_int(f[5], d.target);
}

bool parse_device(const std::vector<std::string>& f, GpuRecord& d) {
    // This record has two texts, so the count must be checked before f[2] is read.
    if (f.size() != 7) return false;
    d.name = unescaped(f[1]);
    d.vendor = unescaped(f[2]);
    return to_int(f[3], d.clock_mhz) && to_int(f[4], d.compute_units) &&
           to_int(f[5], d.device_num) && to_int(f[6], d.target);
}

template <typename Device>
void take_device(const std::vector<std::string>& fields, ProbeLists<Device>& lists) {
    // A line with a wrong field count or a bad number is dropped without a warning; the devices
    // before and after it are kept.
    Device device;
    if (fields.size() >= 2 && parse_device(fields, device)) lists.devices.push_back(device);
}

// The lists of one probe, whatever their device type.
template <typename Fn>
void with_lists(ProbeResults& results, Probe probe, Fn fn) {
    // Each case passes a different type, so fn has to compile for all three; the callers pass
    // generic lambdas.
    switch (probe) {
        case Probe::cuda:
            fn(results.cuda);
            break;
        case Probe::cal:
            fn(results.cal);
            break;
        case Probe::opencl:
            fn(results.opencl);
            break;
    }
}

// Replaces the lists of this probe alone, leaving in place what earlier probes delivered.
void move_lists(ProbeResults& from, ProbeResults& into, Probe probe) {
    switch (probe) {
        case Probe::cuda:
            into.cuda = std::move(from.cuda);
            break;
        case Probe::cal:
            into.cal = std::move(from.cal);
            break;
        case Probe::opencl:
            into.opencl = std::move(from.opencl);
            break;
    }
}

// Whole milliseconds left, rounded down and held at 0 once the deadline has passed, so the result
// can serve directly as a wait.
int64_t ms_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return std::max<int64_t>(0, left.count());
}

// Sends each probe's start and its results to the parent as soon as it has them, so that the
// parent keeps what the earlier probes found should a later one never come back.
class ChannelProgress : public ProbeProgress {
  public:
    explicit ChannelProgress(int64_t channel) : channel_(channel) {}
    void started(Probe probe) override { send(report_probe_start(probe)); }
    void finished(Probe probe, const ProbeResults& results) override {
        send(report_probe_end(probe, results));
    }
    void send(const std::string& text) {
        // A child that cannot report has no further use, so it stops here instead of running the
        // remaining probes.
        if (!platform::write_channel(channel_, text)) platform::exit_at_once(child_channel_exit);
    }

  private:
    int64_t channel_;
};

}  // namespace

std::string report_probe_start(Probe probe) {
    return line_of({"probe", std::to_string(static_cast<int>(probe))});
}

// The "done" line comes last and repeats the probe's number, so a report cut off earlier is not
// taken as a finished probe.
std::string report_probe_end(Probe probe, const ProbeResults& results) {
    std::string report;
    switch (probe) {
        case Probe::cuda:
            report_lists(results.cuda, report, cuda_line);
            break;
        case Probe::cal:
            report_lists(results.cal, report, cal_line);
            break;
        case Probe::opencl:
            report_lists(results.opencl, report, opencl_line);
            break;
    }
    return report + line_of({"done", std::to_string(static_cast<int>(probe))});
}

// Reads may split lines anywhere, so the unfinished tail waits in partial_: "pro" followed by
// "be\t1\n" yields a single line, and nothing is taken on the first call.
void ChildReport::feed(const std::string& bytes) {
    partial_ += bytes;
    size_t start = 0;
    for (size_t end; (end = partial_.find('\n', start)) != std::string::npos; start = end + 1)
        take_line(partial_.substr(start, end - start));
    partial_.erase(0, start);
}

// Leaves probe untouched when it returns false.
bool ChildReport::probe_running(Probe& probe) const {
    if (running_ < 0) return false;
    probe = static_cast<Probe>(running_);
    return true;
}

// Reads the report as a small state machine: running_ is the open probe's number, or negative
// outside one, and pending_ gathers its lists. Lines that do not fit the present state are
// ignored, and so is everything after "end".
void ChildReport::take_line(const std::string& line) {
    if (complete_) return;
    const std::vector<std::string> fields = fields_of(line);
    const std::string& kind = fields[0];
    int number = -1;
    if (kind == "probe" && fields.size() == 2 && to_int(fields[1], number) && number >= 0 &&
        number < probe_count) {
        running_ = number;
        // Starting afresh discards what an earlier probe left if its "done" never came, so lists
        // of two probes cannot mix.
        pending_ = ProbeResults{};
        return;
    }
    if (kind == "end") {
        complete_ = true;
        running_ = -1;
        return;
    }
    // Warnings, devices and faults need an open probe, and running_ must be valid before it
    // indexes device_kinds below.
    if (running_ < 0) return;
    const Probe probe = static_cast<Probe>(running_);
    if (kind == "warning" && fields.size() == 2) {
        const std::string text = unescaped(fields[1]);
        with_lists(pending_, probe, [&](auto& lists) { lists.warnings.push_back(text); });
    } else if (kind == device_kinds[running_]) {
        // The key word has matched the open probe, so a "cal" line inside the cuda probe does not
        // get here.
        with_lists(pending_, probe, [&](auto& lists) { take_device(fields, lists); });
    } else if (kind == "fault") {
        with_lists(pending_, probe, [](auto& lists) { lists.faulted = true; });
    } else if (kind == "done" && fields.size() == 2 && to_int(fields[1], number) &&
               number == running_) {
        // Results move over in one step, after the flag is set, so results_ holds completed probes
        // and nothing partial.
        with_lists(pending_, probe, [](auto& lists) { lists.finished = true; });
        move_lists(pending_, results_, probe);
        pending_ = ProbeResults{};
        running_ = -1;
    }
}

bool is_gpu_detection_child(int argc, char** argv) {
    return argc >= 2 && std::strcmp(argv[1], gpu_detection_option) == 0;
}

// Every path ends the process. Expects six arguments: the program, the option, the deadline in
// seconds and the three library names, in the order detect_in_child passes them.
void run_gpu_detection_child(int argc, char** argv) {
    const int64_t channel = platform::take_parent_channel();
    if (channel < 0) platform::exit_at_once(child_channel_exit);
    int deadline_seconds = 0;
    if (argc != 6 || !to_int(argv[2], deadline_seconds) || deadline_seconds <= 0)
        platform::exit_at_once(child_usage_exit);
    gpu_library_names = {argv[3], argv[4], argv[5]};
    platform::mark_child_aborts();

    // Should the parent be gone, nobody would kill a child that hangs: it ends by itself.
    std::thread([deadline_seconds] {
        // Started before the probes so that it covers them all: with a deadline of 60 the child
        // stops itself after 62 seconds, leaving the parent time to act first.
        platform::sleep_ms((deadline_seconds + child_grace_seconds) * int64_t{1000});
        platform::exit_at_once(child_overdue_exit);
    }).detach();

    ChannelProgress progress(channel);
    ProbeResults results;
    run_probes(results, progress);
    // Lets the parent tell a complete report from one that merely stopped after the last probe.
    progress.send(report_end);
    platform::exit_at_once(0);
}

// Returns an empty text for a complete report, otherwise a sentence on what went wrong. Finished
// probes reach results in both cases; when the child cannot be started, results is left as it was.
std::string detect_in_child(ProbeResults& results) {
    const int deadline_seconds = gpu_detection_child.deadline_seconds;
    const std::string executable = gpu_detection_child.executable.empty()
                                       ? platform::executable_path()
                                       : gpu_detection_child.executable;
    const std::vector<std::string> arguments = {
        gpu_detection_option, std::to_string(deadline_seconds), gpu_library_names.cuda,
        gpu_library_names.cal, gpu_library_names.opencl};
    platform::ChildProcess child;
    if (executable.empty() || !platform::start_child(executable, arguments, child))
        return not_started;

    // The steady clock keeps the deadline unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
    ChildReport report;
    std::string bytes;
    bool output_open = true;
    // The child's end, once seen. What it started may hold the pipe open after it is gone, so
    // its end is looked for between reads rather than taken from the pipe's.
    bool ended = false;
    platform::ChildExit how;
    // Stops on whichever comes first: the whole report, the closed pipe, the child's end or the
    // deadline.
    while (!report.complete() && output_open && !ended) {
        const int64_t left = ms_until(deadline);
        if (left == 0) break;
        bytes.clear();
        // Waits at most 100 ms, or less near the deadline: with 40 ms left it waits 40.
        const platform::ChildRead read =
            platform::read_child(child, bytes, std::min(left, child_look_ms));
        if (read == platform::ChildRead::data) report.feed(bytes);
        if (read == platform::ChildRead::end) output_open = false;
        // A wait of 0 just polls, and it is done only when the pipe was silent, so pending output
        // is read first.
        if (read == platform::ChildRead::timeout) ended = platform::wait_child(child, 0, how);
    }
    // What the child wrote before it ended, or while this process itself was held up
    // (suspended), counts too.
    for (bytes.clear(); !report.complete() && output_open &&
                        platform::read_child(child, bytes, 0) == platform::ChildRead::data;
         bytes.clear())
        report.feed(bytes);

    std::string ending;
    if (report.complete()) {
        // The report is already whole, so how the child ends no longer matters and no message is
        // made of it.
        if (!ended) platform::wait_child(child, std::max(ms_until(deadline), ending_wait_ms), how);
    } else {
        Probe probe;
        const char* stage =
            report.probe_running(probe) ? stage_names[static_cast<int>(probe)] : outside_probes;
        // The pipe can close shortly before the process is gone; waiting out the remaining time
        // lets a crash be reported as such and not as a timeout.
        if (!ended) ended = platform::wait_child(child, ms_until(deadline), how);
        if (!ended)
            ending =
                text_printf(timed_out, stage, deadline_seconds, deadline_seconds == 1 ? "" : "s");
        else if (how.signalled)
            ending = text_printf(ended_by_signal, stage, how.code);
        else
            ending = text_printf(ended_with_code, stage, how.code);
    }
    // Reached on every path once the child has started, including a timeout, where it may still be
    // running.
    platform::end_child(child);
    // The lists of a probe that was still open are left out; those of the probes before it are
    // kept.
    results = report.results();
    return ending;
}
