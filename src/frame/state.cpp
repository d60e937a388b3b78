#include "frame/state.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "boinc_api.h"
#include "filesys.h"
#include "frame/text.h"
#include "platform/platform.h"

APP_INIT_DATA init_data;
CollectionState collection;
TaskProgress progress;
TaskMark task_mark;
TaskMark found_mark;
TaskProgress cache_progress;
TaskFiles task_files;

namespace {

constexpr const char* temp_checkpoint = "temp";
constexpr const char* checkpoint_name = "checkpoint";
// The cache is written next to itself under a name of this process's own, then renamed over
// it: two tasks sharing the cache never write into each other's half-written file.
constexpr const char* cache_temp_format = "%s.%d.new";

constexpr const char* last_new_wu_word = "Last_new_wu";
constexpr const char* active_project_word = "Active_project";
// cycle_counter, cycle_start, run_start
constexpr const char* checkpoint_lines = "%d\n%lld\n%lld\n";

// The task mark's lines (TaskMark), after the tables.
constexpr const char* mark_word = "Task";
constexpr const char* mark_active_word = "Task_active";
constexpr const char* mark_resources_word = "Task_resources";
constexpr const char* mark_ending_word = "Task_ending";
constexpr const char* mark_journal_word = "Task_journal";
constexpr const char* mark_end_line_word = "Task_end_line";
constexpr const char* mark_line = "Task\t%d\t%lld\t%s\n";
constexpr const char* mark_active_line = "Task_active\t%s\n";
constexpr const char* mark_resources_line = "Task_resources\t%s\t%s\n";
constexpr const char* mark_ending_line = "Task_ending\t%lld\n";
// The journal's length, then the digest of its start (readers that know only the length read
// the leading number).
constexpr const char* mark_journal_line = "Task_journal\t%lld\n";
constexpr const char* mark_journal_digest_line = "Task_journal\t%lld\t%016llx\n";
constexpr const char* mark_end_line_line = "Task_end_line\t%s\n";

// The sections of the cache file, in the order in which they are written; each table's
// name is its key word.
enum class Kind { text, real, run, count, last_new_wu, active_project };
struct Section {
    const char* word;
    Kind kind;
    TextTable CollectionState::*text = nullptr;
    RealTable CollectionState::*real = nullptr;
    CountTable CollectionState::*count = nullptr;
};
using S = CollectionState;
const Section sections[] = {
    {"Delai", Kind::text, &S::Delai},
    {"Check", Kind::text, &S::Check},
    {"Conso", Kind::text, &S::Conso},
    {"File", Kind::real, nullptr, &S::File},
    {"Upload", Kind::text, &S::Upload},
    {"Download", Kind::text, &S::Download},
    {"Occupation", Kind::text, &S::Occupation},
    {"Result", Kind::text, &S::Result},
    {"Duree", Kind::text, &S::Duree},
    {"Nb_file_result", Kind::count, nullptr, nullptr, &S::Nb_file_result},
    {"Size_file_result", Kind::real, nullptr, &S::Size_file_result},
    {"Dir", Kind::text, &S::Dir},
    {"Dl_app", Kind::text, &S::Dl_app},
    {"Project", Kind::text, &S::Project},
    {"Ecart_releve", Kind::real, nullptr, &S::Ecart_releve},
    {"Prochain_releve", Kind::real, nullptr, &S::Prochain_releve},
    {"New wu", Kind::count, nullptr, nullptr, &S::New_wu},
    {last_new_wu_word, Kind::last_new_wu},
    {"App", Kind::text, &S::App},
    {"Platform", Kind::text, &S::Platform},
    {active_project_word, Kind::active_project},
    {"Run", Kind::run, nullptr, &S::Run},
};

// The cache is rewritten every cycle, so its lines are composed by hand rather than through
// printf; each piece gives exactly the bytes its printf conversion would.
void append_c_text(std::string& out, const std::string& text) { out.append(text.c_str()); }

// "%f" (and "%3f", which no "%f" text is narrow enough to pad): fixed, six decimals.
void append_fixed(std::string& out, double value) {
    if (!std::isfinite(value)) {
        append_printf(out, "%f", value);
        return;
    }
#if defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
    char digits[400];
    auto [end, error] =
        std::to_chars(digits, digits + sizeof digits, value, std::chars_format::fixed, 6);
    out.append(digits, end);
#else
    // A C++ runtime without the floating-point to_chars (GCC 10's, which builds the programs
    // for older Linux hosts): printf, in the "C" locale the program keeps, gives the same bytes.
    append_printf(out, "%f", value);
#endif
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
    char digits[24];
    auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
}

// One "word<TAB>key<TAB>" line head.
void append_head(std::string& out, const char* word, const std::string& key) {
    out.append(word);
    out.push_back('\t');
    append_c_text(out, key);
    out.push_back('\t');
}

// Lines: the key word, a tab, the key, a tab and the value ("%f" for reals, "%d" for counts);
// Last_new_wu and Active_project lines carry one field only.
void append_section(std::string& out, const Section& section, const CollectionState& s) {
    switch (section.kind) {
        case Kind::text:
            for (const auto& [key, value] : s.*section.text) {
                append_head(out, section.word, key);
                append_c_text(out, value);
                out.push_back('\n');
            }
            break;
        case Kind::real:
        case Kind::run:
            for (const auto& [key, value] : s.*section.real) {
                append_head(out, section.word, key);
                append_fixed(out, value);
                out.push_back('\n');
            }
            break;
        case Kind::count:
            for (const auto& [key, value] : s.*section.count) {
                append_head(out, section.word, key);
                append_integer(out, value);
                out.push_back('\n');
            }
            break;
        case Kind::last_new_wu:
            out.append(last_new_wu_word);
            out.push_back('\t');
            append_integer(out, static_cast<long long>(s.Last_new_wu));
            out.push_back('\n');
            break;
        case Kind::active_project:
            for (const std::string& name : s.Active_project) {
                out.append(active_project_word);
                out.push_back('\t');
                append_c_text(out, name);
                out.push_back('\n');
            }
            break;
    }
}

const Section* find_section(std::string_view word) {
    // The file lists a table's lines together: the last line's section is tried first.
    static const Section* last = nullptr;
    if (last && word == last->word) return last;
    for (const Section& section : sections) {
        if (word == section.word) return last = &section;
    }
    return nullptr;
}

// Reads one line, line feed included, whatever its length. False at end of file.
bool read_whole_line(FILE* stream, std::string& line) {
    line.clear();
    int c;
    while ((c = std::getc(stream)) != EOF) {
        line.push_back(static_cast<char>(c));
        if (c == '\n') return true;
    }
    return !line.empty();
}

// The fields of a cache line, split as strtok would with "\t", "\t", "\n". Each field is a view
// into the line, and the line's text goes on after it with its delimiter (or ends), so that
// a number read from a field's start stops where the field does.
struct CacheFields {
    int count = 0;
    std::string_view field[3];
};

// `line` ends at the first NUL of the file's line, as the C string it used to be read as.
CacheFields split_cache_line(std::string_view line) {
    CacheFields fields;
    const char delimiters[3] = {'\t', '\t', '\n'};
    size_t p = 0;
    for (int i = 0; i < 3; ++i) {
        p = line.find_first_not_of(delimiters[i], p);
        if (p == std::string_view::npos) break;
        size_t end = line.find(delimiters[i], p);
        if (end == std::string_view::npos) end = line.size();
        fields.field[i] = line.substr(p, end - p);
        fields.count = i + 1;
        p = end == line.size() ? end : end + 1;
    }
    return fields;
}

int64_t parse_integer(const char* text) { return std::strtoll(text, nullptr, 10); }

// The text before the first tab and the text after it.
std::pair<std::string, std::string> split_once(const std::string& text) {
    const size_t tab = text.find('\t');
    if (tab == std::string::npos) return {text, {}};
    return {text.substr(0, tab), text.substr(tab + 1)};
}

// One line of the task mark; false when the line belongs to no mark.
bool load_mark_line(std::string_view whole_line) {
    if (whole_line.substr(0, 4) != mark_word) return false;
    std::string line(whole_line);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    auto [word, rest] = split_once(line);
    if (word == mark_word) {
        auto [counter, after_counter] = split_once(rest);
        auto [start, task] = split_once(after_counter);
        found_mark.task = task;
        found_mark.cycle_counter = static_cast<int>(parse_integer(counter.c_str()));
        found_mark.cycle_start = parse_integer(start.c_str());
    } else if (word == mark_active_word) {
        found_mark.active_tasks.push_back(rest);
    } else if (word == mark_resources_word) {
        auto [key, resources] = split_once(rest);
        found_mark.resources[key] = resources;
    } else if (word == mark_journal_word) {
        auto [size, digest] = split_once(rest);
        found_mark.journal_size = parse_integer(size.c_str());
        uint64_t value = 0;
        const char* const end = digest.data() + digest.size();
        auto [stop, error] = std::from_chars(digest.data(), end, value, 16);
        if (!digest.empty() && error == std::errc() && stop == end)
            found_mark.journal_digest = value;
    } else if (word == mark_ending_word) {
        found_mark.ending = true;
        found_mark.journal_length = parse_integer(rest.c_str());
    } else if (word == mark_end_line_word) {
        found_mark.end_block.push_back(rest);
    } else {
        return false;
    }
    return true;
}

void load_cache_line(std::string_view line) {
    CacheFields fields = split_cache_line(line);
    if (fields.count < 2) return;
    const Section* section = find_section(fields.field[0]);
    if (!section) return;
    if (section->kind == Kind::last_new_wu) {
        collection.Last_new_wu = parse_integer(fields.field[1].data());
        return;
    }
    if (section->kind == Kind::active_project) {
        std::string name(fields.field[1]);
        if (!name.empty() && name.back() == '\n') name.pop_back();
        if (!name.empty()) collection.Active_project.push_back(name);
        return;
    }
    if (fields.count < 3) return;
    const std::string_view key = fields.field[1];
    const std::string_view value = fields.field[2];
    // The cache lists each table in key order, so every entry goes in at the end: the hint
    // spares a search per line, and a later duplicate of a key still replaces the earlier one.
    switch (section->kind) {
        case Kind::text: {
            TextTable& table = collection.*section->text;
            table.insert_or_assign(table.end(), key, std::string(value));
            break;
        }
        case Kind::real:
        case Kind::run: {
            RealTable& table = collection.*section->real;
            table.insert_or_assign(table.end(), key, std::atof(value.data()));
            break;
        }
        case Kind::count: {
            CountTable& table = collection.*section->count;
            table.insert_or_assign(table.end(), key, std::atoi(value.data()));
            break;
        }
        default:
            break;
    }
}

// Writes the text beside `path` and renames it into place, so that a crash, a power cut or a
// full disk leaves either the old file or the new one, whole. 0, or the system's error number.
int replace_whole_file(const std::string& temp_path, const std::string& path,
                       const std::string& text) {
    int error = platform::write_file_durably(temp_path, text);
    if (error == 0) error = platform::replace_file(temp_path, path);
    if (error != 0) platform::remove_file(temp_path);
    return error;
}

}  // namespace

std::string cache_text(const CollectionState& s) {
    // Sized from the last text, which the next one rarely outgrows by much: the text is built
    // every cycle, and growing it by doubling would copy it and touch fresh memory each time.
    static size_t last_size = 0;
    std::string out;
    out.reserve(std::max<size_t>(64 * 1024, last_size + last_size / 8));
    for (const Section& section : sections) append_section(out, section, s);
    last_size = out.size();
    return out;
}

std::string mark_text(const TaskMark& mark) {
    std::string out;
    if (mark.task.empty()) return out;
    append_printf(out, mark_line, mark.cycle_counter, static_cast<long long>(mark.cycle_start),
                  mark.task.c_str());
    for (const std::string& entry : mark.active_tasks)
        append_printf(out, mark_active_line, entry.c_str());
    for (const auto& [key, resources] : mark.resources)
        append_printf(out, mark_resources_line, key.c_str(), resources.c_str());
    if (mark.journal_size >= 0 && mark.journal_digest) {
        append_printf(out, mark_journal_digest_line, static_cast<long long>(mark.journal_size),
                      static_cast<unsigned long long>(*mark.journal_digest));
    } else if (mark.journal_size >= 0) {
        append_printf(out, mark_journal_line, static_cast<long long>(mark.journal_size));
    }
    if (mark.ending) {
        append_printf(out, mark_ending_line, static_cast<long long>(mark.journal_length));
        for (const std::string& line : mark.end_block)
            append_printf(out, mark_end_line_line, line.c_str());
    }
    return out;
}

int write_cache() {
    // A cache that could not be read holds what earlier tasks gathered: it is kept for a run
    // that can read it, rather than replaced by the little this run knows.
    if (task_files.cache_unreadable != 0) return 1;
    const std::string& path = task_files.cache_path;
    const std::string temp_path =
        text_printf(cache_temp_format, path.c_str(), platform::process_id());
    return replace_whole_file(temp_path, path, cache_text(collection) + mark_text(task_mark)) == 0
               ? 0
               : 1;
}

void remove_stale_cache_temps() {
    const std::filesystem::path cache = task_files.cache_path;
    const std::string prefix = cache.filename().string() + ".";
    const std::string suffix = ".new";
    std::filesystem::path directory = cache.parent_path();
    if (directory.empty()) directory = ".";
    std::vector<std::string> stale;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string pid =
            name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        if (!platform::process_running(std::atoi(pid.c_str())))
            stale.push_back(entry->path().string());
    }
    for (const std::string& path : stale) platform::remove_file(path);
}

void remove_stale_checkpoint_temp() {
    if (platform::path_exists(temp_checkpoint)) platform::remove_file(temp_checkpoint);
}

bool load_cache(FILE* stream) {
    found_mark = TaskMark{};  // one mark per file, that of the task that wrote it
    // The file is taken in whole and cut at line feeds, so a line of any length stays one line.
    std::string text;
    char chunk[64 * 1024];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, stream)) > 0) text.append(chunk, n);
    for (std::string::size_type start = 0; start < text.size();) {
        std::string::size_type end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        const std::string_view line(text.data() + start, end - start);
        if (!load_mark_line(line)) load_cache_line(line.substr(0, line.find('\0')));
        start = end;
    }
    return !std::ferror(stream);
}

int write_checkpoint() {
    // The cache goes first and carries the cycle it describes: a checkpoint never gets ahead
    // of the tables, and a restart after a kill between the two goes by the cache's mark.
    task_mark.task = task_files.task;
    task_mark.cycle_counter = progress.cycle_counter;
    task_mark.cycle_start = progress.cycle_start;
    const bool cache_written = write_cache() == 0;
    if (cache_written) cache_progress = progress;

    // Without a new cache the checkpoint stays at the cycle the cache on disk describes; it is
    // written all the same, so that a restart knows the task and keeps its journal.
    std::string text;
    append_printf(text, checkpoint_lines, cache_progress.cycle_counter,
                  static_cast<long long>(cache_progress.cycle_start),
                  static_cast<long long>(cache_progress.run_start));
    int error = platform::write_file_durably(temp_checkpoint, text);
    if (error != 0) {
        // A checkpoint that could not be written whole never replaces the previous one.
        platform::remove_file(temp_checkpoint);
        return 1;
    }
    char checkpoint_path[512];
    boinc_resolve_filename(checkpoint_name, checkpoint_path, sizeof checkpoint_path);
    error = platform::replace_file(temp_checkpoint, checkpoint_path);
    if (error != 0) platform::remove_file(temp_checkpoint);
    return cache_written ? error : 1;
}

int64_t read_checkpoint_line(FILE* stream) {
    // A missing line (a checkpoint cut short) reads as 0.
    std::string line;
    if (!read_whole_line(stream, line)) return 0;
    CacheFields fields = split_cache_line(std::string_view(line.c_str()));
    return fields.count > 0 ? parse_integer(fields.field[0].data()) : 0;
}

void clear_task_tables() {
    collection.Active_project.clear();
    collection.Dl_app.clear();
    collection.Project.clear();
    collection.App.clear();
    collection.Platform.clear();
    collection.New_wu.clear();
}
