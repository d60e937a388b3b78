/*
 * Turns one journal line into a typed record, or into an error text that says why it cannot.
 * parse_record chooses the form from how the line begins, match_any tries the table entries of
 * that form and key word, and match_fields checks the parts between semicolons against the entry's
 * fields. When a free text itself holds semicolons, split_free_texts looks for the one way to cut
 * the line, and marks the record verbatim if it finds several or gives up after finding one. What
 * a record holds are views into the line, not copies, so the line must outlive the record.
 */
#include "journal/records.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace journals {

namespace {

using F = Field;

// The order matters twice. description_of uses a kind's number as an index, so the entries must
// stand in the order of RecordKind. And match_any takes the first entry that fits among those
// sharing a key word: a "run" line has 9 parts with both resources and a closing semicolon, 8 with
// just one of them and 7 with neither. The two 8-part entries are told apart by their last field,
// which must be empty in one and not empty in the other.
const std::vector<RecordDescription> descriptions = {
    {RecordKind::method,
     "method 3",
     "method 3",
     "%s method 3;%d\n",
     Lead::prefixed,
     {{"mhz", F::integer}}},
    {RecordKind::longueur_wu,
     "Longueur_wu",
     "Longueur_wu",
     "Longueur_wu;%d\n",
     Lead::key,
     {{"planned_seconds", F::integer}}},
    {RecordKind::credit_cycle,
     "Credit_cycle",
     "Credit_cycle",
     "Credit_cycle;%f;%d\n",
     Lead::key,
     {{"credit_per_cycle", F::fixed}, {"cycle_count", F::integer}}},
    {RecordKind::cycle, "cycle", "cycle", "%s cycle%d\n", Lead::prefixed, {{"cycle", F::integer}}},
    {RecordKind::hostid, "hostid", "hostid", "hostid;%d\n", Lead::key, {{"host_id", F::integer}}},
    {RecordKind::p_model,
     "p_model",
     "p_model",
     "p_model;%s;%d;%d\n",
     Lead::key,
     {{"model", F::text}, {"client_ncpus", F::integer}, {"local_ncpus", F::integer}}},
    {RecordKind::edd,
     "edd",
     "edd",
     "edd;%s;%s\n",
     Lead::key,
     {{"device_id", F::nonempty}, {"device_text", F::text}}},
    {RecordKind::gpu,
     "GPU",
     "GPU",
     "GPU;%s;%d;%s;%d;%d;%d\n",
     Lead::key,
     {{"vendor", F::text},
      {"device_num", F::integer},
      {"name", F::text},
      {"chip", F::integer},
      {"compute_units", F::integer},
      {"clock_mhz", F::integer}}},
    {RecordKind::gpu_message, "GPU message", "", "%s", Lead::message, {{"text", F::text}}},
    {RecordKind::delai,
     "delai",
     "delai",
     "%d;delai;%s;%s|%s;;%s;%s\n",
     Lead::timed,
     {{"project", F::text},
      {"application", F::app_pair},
      {"unused", F::empty},
      {"received", F::integer},
      {"deadline", F::integer}}},
    {RecordKind::resources,
     "resources",
     "resources",
     "%d;resources;%s;%s;%s\n",
     Lead::timed,
     {{"task", F::nonempty}, {"description", F::description}, {"resources", F::text}}},
    {RecordKind::active_project,
     "active_project",
     "active_project",
     "%d;active_project;%s;%s;%d;%d;%s\n",
     Lead::timed,
     {{"project", F::text},
      {"model", F::text},
      {"client_ncpus", F::integer},
      {"mhz", F::integer},
      {"project_host_id", F::text}}},
    {RecordKind::projet,
     "projet",
     "projet",
     "projet;%s;%s\n",
     Lead::key,
     {{"master_url", F::text}, {"project", F::text}}},
    {RecordKind::upload,
     "upload",
     "upload",
     "%d;upload;%s\n",
     Lead::timed,
     {{"description", F::description}, {"output_bytes", F::fixed}, {"final_cpu", F::number}}},
    {RecordKind::download,
     "download",
     "download",
     "%d;download;%s\n",
     Lead::timed,
     {{"project", F::text},
      {"application", F::app_pair},
      {"input_bytes", F::fixed},
      {"end", F::empty}}},
    {RecordKind::download_completed,
     "download",
     "download",
     "%d;download;%s\n",
     Lead::timed,
     {{"project", F::text},
      {"application", F::app_pair},
      {"input_bytes", F::fixed},
      {"plan_class", F::text},
      {"final_cpu", F::number}}},
    {RecordKind::conso,
     "conso",
     "conso",
     "%d;conso|%s;%s\n",
     Lead::timed_pipe,
     {{"work_unit", F::text}, {"description", F::description}, {"working_sets", F::integers}}},
    {RecordKind::check,
     "check",
     "check",
     "%d;check|%s;%s\n",
     Lead::timed_pipe,
     {{"work_unit", F::text}, {"description", F::description}, {"cpu_times", F::cpu_pairs}}},
    {RecordKind::occupation,
     "occupation",
     "occupation",
     "%d;occupation;%s\n",
     Lead::timed,
     {{"description", F::description}, {"slot_sizes", F::sizes}}},
    {RecordKind::duree,
     "duree",
     "duree",
     "%d;duree|%s;%s;\n",
     Lead::timed_pipe,
     {{"work_unit", F::text},
      {"description", F::description},
      {"final_cpu", F::number},
      {"final_elapsed", F::number},
      {"end", F::empty}}},
    {RecordKind::run_finished,
     "run",
     "run",
     "%d;run;%s;%s;%d;%s;\n",
     Lead::timed,
     {{"task", F::nonempty},
      {"description", F::description},
      {"run_count", F::integer},
      {"resources", F::nonempty},
      {"end", F::empty}}},
    {RecordKind::run_finished_bare,
     "run",
     "run",
     "%d;run;%s;%s;%d;\n",
     Lead::timed,
     {{"task", F::nonempty},
      {"description", F::description},
      {"run_count", F::integer},
      {"end", F::empty}}},
    {RecordKind::new_wu,
     "New_wu",
     "New_wu",
     "%d;New_wu;%s;%d\n",
     Lead::timed,
     {{"project", F::text}, {"application", F::app_pair}, {"count", F::integer}}},
    {RecordKind::dl_app,
     "Dl_app",
     "Dl_app",
     "%d;Dl_app;%s;\n",
     Lead::timed,
     {{"project", F::text},
      {"application", F::app_pair},
      {"app_bytes", F::fixed},
      {"end", F::empty}}},
    {RecordKind::run_end,
     "run",
     "run",
     "%d;run;%s;%d;%s\n",
     Lead::timed,
     {{"task", F::nonempty},
      {"description", F::description},
      {"run_count", F::integer},
      {"resources", F::nonempty}}},
    {RecordKind::run_end_bare,
     "run",
     "run",
     "%d;run;%s;%d\n",
     Lead::timed,
     {{"task", F::nonempty}, {"description", F::description}, {"run_count", F::integer}}},
    {RecordKind::activetask,
     "Activetask",
     "Activetask",
     "Activetask\t%s\n",
     Lead::tab,
     {{"description", F::description}, {"resources", F::text}}},
    // After a header: the process waited this long for the project's cache, which the named
    // task of this program held.
    {RecordKind::cache_wait,
     "attente cache",
     "attente cache",
     "%s attente cache;%s;%d\n",
     Lead::prefixed,
     {{"owner", F::nonempty}, {"seconds", F::integer}}},
    // After a header: the process found no way to lock the project's cache (the lock file
    // named, nor its directory) and uses the cache without a lock.
    {RecordKind::cache_unlocked,
     "cache sans verrou",
     "cache sans verrou",
     "%s cache sans verrou;%s\n",
     Lead::prefixed,
     {{"lock_file", F::nonempty}}},
};

// A line that matches any of these becomes the same kind of record, so their order does not change
// the result. matches_format knows only %d and %s; another conversion added here would be compared
// as plain characters.
const std::vector<const char*> message_formats = {
    "Caught SIGSEGV in NVIDIA GPU detection",
    "Caught SIGSEGV in ATI GPU detection",
    "Caught SIGSEGV in OpenCL detection",
    "Device %s already detected as NVIDIA %s",
    "Device %s already detected as AMD %s",
    "No NVIDIA library found",
    "cuInit() missing from NVIDIA library",
    "cuDeviceGetCount() missing from NVIDIA library",
    "cuDeviceGet() missing from NVIDIA library",
    "cuDeviceGetAttribute() missing from NVIDIA library",
    "NVIDIA drivers present but no GPUs found",
    "cuDeviceGetCount() returned %d",
    "NVIDIA library reports %d GPU%s",
    "cuDeviceGet(%d) returned %d",
    "No ATI library found.",
    "calInit() missing from CAL library",
    "calDeviceGetCount() missing from CAL library",
    "calDeviceGetAttribs() missing from CAL library",
    "calInit() returned %d",
    "calDeviceGetCount() returned %d",
    "No usable CAL devices found",
    "calDeviceGetAttribs() returned %d",
    "No OpenCL library found",
    "clGetPlatformIDs() missing from OpenCL library",
    "clGetPlatformInfo() missing from OpenCL library",
    "clGetDeviceIDs() missing from OpenCL library",
    "clGetDeviceInfo() missing from OpenCL library",
    "clGetPlatformIDs() failed to return any OpenCL platforms",
    "%s timed out after %d second%s",
    "%s ended by signal %d",
    "%s ended with exit code %d",
    "GPU detection could not be started",
};

// An empty text is refused, so callers that strip a sign or cut at a dot need no check of their
// own for "-" or "5.".
bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Takes off one sign at most: "--5" becomes "-5", which all_digits then refuses.
std::string_view without_sign(std::string_view text) {
    if (!text.empty() && text[0] == '-') text.remove_prefix(1);
    return text;
}

// "%g" output: digits, an optional fraction, an optional exponent.
bool is_general(std::string_view text) {
    text = without_sign(text);
    size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    size_t dot = mantissa.find('.');
    // Without a dot, substr(0, npos) is the whole mantissa. ".5" fails here and "5." on the next
    // line, since a digit is required on both sides of a dot.
    if (!all_digits(mantissa.substr(0, dot))) return false;
    if (dot != std::string_view::npos && !all_digits(mantissa.substr(dot + 1))) return false;
    if (e == std::string_view::npos) return true;
    std::string_view exponent = text.substr(e + 1);
    // "%g" always writes the exponent's sign, so "1e+06" passes and "1e6" does not.
    if (exponent.empty() || (exponent[0] != '+' && exponent[0] != '-')) return false;
    return all_digits(exponent.substr(1));
}

// Matches a message line against a format of "%d" and "%s" conversions.
bool matches_format(std::string_view text, std::string_view format) {
    // The format must use up the whole text: characters left over on either side mean no match.
    if (format.empty()) return text.empty();
    if (format.size() >= 2 && format[0] == '%') {
        std::string_view rest = format.substr(2);
        if (format[1] == 'd') {
            // A number takes all the digits it can and is never shortened afterwards; a minus sign
            // with no digit after it does not count as a number.
            size_t n = (!text.empty() && text[0] == '-') ? 1 : 0;
            size_t start = n;
            while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
            return n > start && matches_format(text.substr(n), rest);
        }
        if (format[1] == 's') {
            // Tries every length, from the empty text up, until the rest of the format fits. The
            // empty one is needed: "NVIDIA library reports 1 GPU" matches "NVIDIA library reports
            // %d GPU%s" with nothing for the last %s.
            for (size_t n = 0; n <= text.size(); ++n)
                if (matches_format(text.substr(n), rest)) return true;
            return false;
        }
    }
    return !text.empty() && text[0] == format[0] &&
           matches_format(text.substr(1), format.substr(1));
}

// Checks the text of a whole field, with its semicolons if it spans several parts. slot_ok passes
// single-part kinds and lists on to it, but judges the parts of a description itself.
bool field_ok(Field kind, std::string_view value) {
    switch (kind) {
        case F::integer:
            return is_integer(value);
        case F::fixed:
            return is_fixed(value);
        case F::number:
            return is_number(value);
        case F::text:
            return true;
        case F::nonempty:
            return !value.empty();
        case F::empty:
            return value.empty();
        case F::app_pair:
            return value.find('|') != std::string_view::npos;
        case F::description: {
            Description d = split_description(value);
            // split_description leaves these views null when there are not five parts or the pair
            // has no "|". An empty name before or after the "|" is not null and passes. The
            // platform and plan class are not looked at here.
            return d.app.data() != nullptr && d.user_friendly_name.data() != nullptr;
        }
        case F::sizes:
            // split_list gives one empty item for an empty text, so an empty list is refused here,
            // as it is for the two list kinds below.
            for (std::string_view v : split_list(value))
                if (!is_number(v)) return false;
            return true;
        case F::integers:
            for (std::string_view v : split_list(value))
                if (!is_integer(v)) return false;
            return true;
        case F::cpu_pairs:
            for (std::string_view v : split_list(value)) {
                // Cut at the first "|": "12|10" passes, while "12|10|3" fails because "10|3" is
                // not a whole number.
                size_t bar = v.find('|');
                if (bar == std::string_view::npos || !is_integer(v.substr(0, bar)) ||
                    !is_integer(v.substr(bar + 1)))
                    return false;
            }
            return true;
    }
    return false;
}

// Completes the sentence "field ... is not ..." in match_fields's error.
const char* expectation(Field kind) {
    switch (kind) {
        case F::integer:
            return "a whole number";
        case F::fixed:
            return "a number with six decimals";
        case F::number:
            return "a number";
        case F::text:
            return "a text";
        case F::nonempty:
            return "a text that is not empty";
        case F::empty:
            return "an empty last field";
        case F::app_pair:
            return "application|user-friendly name";
        case F::description:
            return "a task description";
        case F::sizes:
            return "slot sizes";
        case F::integers:
            return "whole numbers";
        case F::cpu_pairs:
            return "CPU time pairs (cpu|checkpoint)";
    }
    return "";
}

// A text the task writes unchanged that may hold ";": processor models, user-friendly names
// (the second half of an application pair) and resources texts.
bool is_free_text(const FieldDescription& field) {
    // The fields are recognised by their names in the table, so renaming "model" or "resources"
    // there would stop them from spanning several parts. The model inside a description is not a
    // field of its own; slots_of marks it free.
    return field.kind == F::app_pair ||
           ((field.kind == F::text || field.kind == F::nonempty) &&
            (std::strcmp(field.name, "model") == 0 || std::strcmp(field.name, "resources") == 0));
}

// A platform or plan class name: BOINC's are identifiers without blanks.
bool is_token(std::string_view text) {
    // An empty text passes, as a plan class may be empty; slot_ok asks separately for a platform
    // that is not.
    return text.find_first_of(" \t|") == std::string_view::npos;
}

// Rejoins neighbouring parts without copying: they are views into one line with just the ";"
// between them, so the stretch from the first to the last holds the original text. Both must come
// from the same split, with first not after last.
std::string_view span(const std::vector<std::string_view>& parts, size_t first, size_t last) {
    const char* begin = parts[first].data();
    const char* end = parts[last].data() + parts[last].size();
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

// Used instead of split_description once the five parts are known, because a model or friendly
// name that holds ";" could not be cut again from the joined text.
void fill_description(Record& record, std::string_view model, std::string_view project,
                      std::string_view pair, std::string_view platform,
                      std::string_view plan_class) {
    record.description.model = model;
    record.description.project = project;
    split_app_pair(pair, record.description.app, record.description.user_friendly_name);
    record.description.platform = platform;
    record.description.plan_class = plan_class;
}

// One position of a line's split: a field, or one of the five parts of a description.
struct Slot {
    // Points into the record description, which must outlive the slots.
    const FieldDescription* field;  // null for a part of a description
    int description_part = -1;      // 0 model ... 4 plan class
    bool free = false;              // may span several parts
    bool list = false;              // spans the rest of the line
};

// A description becomes five slots that share one field, so that its model and its application
// pair can each stretch on their own. The other fields become one slot each, and a field for which
// parts_of gives 0 takes the rest of the line.
std::vector<Slot> slots_of(const RecordDescription& desc) {
    std::vector<Slot> slots;
    for (const FieldDescription& field : desc.fields) {
        if (field.kind == F::description) {
            for (int part = 0; part < 5; ++part)
                slots.push_back({&field, part, part == 0 || part == 2, false});
        } else {
            slots.push_back({&field, -1, is_free_text(field), parts_of(field.kind) == 0});
        }
    }
    return slots;
}

// Takes both the whole candidate text and its first part, because an application pair is judged by
// the first part alone.
bool slot_ok(const Slot& slot, std::string_view value, std::string_view first_part) {
    switch (slot.description_part) {
        case 0:
        case 1:
            return true;
        case 2:
            // The "|" must stand in the first part: only the friendly name after it may hold ";",
            // not the application's name. This also rules out many false splits.
            return first_part.find('|') != std::string_view::npos;
        case 3:
            // Stricter than the plain path through field_ok: with parts free to move, the platform
            // and plan class have to look like names to keep wrong splits out.
            return !value.empty() && is_token(value);
        case 4:
            return is_token(value);
        default:
            break;
    }
    if (slot.field->kind == F::app_pair) return first_part.find('|') != std::string_view::npos;
    return field_ok(slot.field->kind, value);
}

// Every way of spreading a line's parts over the slots, free texts taking more than one part;
// stops at the second way found, or when the work allowed for one line is spent.
class Splitter {
  public:
    // Keeps references to both vectors, so they must live as long as the splitter.
    Splitter(const std::vector<Slot>& slots, const std::vector<std::string_view>& parts)
        : slots_(slots), parts_(parts), ends_(slots.size()) {}

    void run() { step(0, 0); }

    // Stays at 0, 1 or 2. A 1 means a unique split only if exhausted is false, since the search
    // may have stopped before reaching a second one.
    int found = 0;
    bool exhausted = false;          // gave up before knowing whether the split is unique
    std::vector<size_t> first_ends;  // last part of each slot, in the first split found

  private:
    // Places one slot from the given part on and recurses for the next, so the depth is bounded by
    // the number of slots. ends_ holds the choices of the current path; each deeper call
    // overwrites its own entry.
    void step(size_t slot, size_t part) {
        if (found >= 2 || exhausted) return;
        // The ways to share out parts among several free texts multiply quickly with the number of
        // semicolons. This cap keeps one long line from holding up the import.
        if (++work_ > 200'000) {
            exhausted = true;
            return;
        }
        if (slot == slots_.size()) {
            // found is raised only when all parts are used up, because && stops before the
            // increment otherwise. Only the first split is copied, as ends_ changes when the
            // search goes on.
            if (part == parts_.size() && found++ == 0) first_ends = ends_;
            return;
        }
        // Every later slot needs at least one part, an empty one included, so a position that
        // leaves too few is dropped at once.
        const size_t remaining = slots_.size() - slot - 1;
        if (part + remaining >= parts_.size()) return;
        const Slot& s = slots_[slot];
        size_t last_end = part;
        if (s.list) {
            last_end = parts_.size() - 1;
        } else if (s.free) {
            // The longest stretch that still leaves one part for each later slot. For
            // "9;New_wu;P;a|b;c;4" the parts are P, a|b, c and 4, and the application, at part 1
            // with one slot after it, may end at 4 - 1 - 1 = 2. Ending at 1 fails because "c" is
            // not a count; ending at 2 gives "a|b;c" and a count of 4.
            last_end = parts_.size() - 1 - remaining;
        }
        // A list has a single candidate, which reaches the end of the line; a slot that is neither
        // list nor free takes exactly one part.
        for (size_t end = s.list ? last_end : part; end <= last_end; ++end) {
            if (!slot_ok(s, span(parts_, part, end), parts_[part])) continue;
            ends_[slot] = end;
            step(slot + 1, end + 1);
        }
    }

    const std::vector<Slot>& slots_;
    const std::vector<std::string_view>& parts_;
    std::vector<size_t> ends_;
    long work_ = 0;
};

// A line with more parts than its format has: the free texts hold ";". The split is taken
// when it is the only one; a line that splits in several ways is kept verbatim.
bool split_free_texts(const RecordDescription& desc, const std::vector<std::string_view>& parts,
                      Record& record) {
    const std::vector<Slot> slots = slots_of(desc);
    Splitter splitter(slots, parts);
    splitter.run();
    // Also taken when the work ran out before any split was found. The error set by match_fields
    // then stands.
    if (splitter.found == 0) return false;
    // match_fields may have stored some values before the field that failed.
    record.values.clear();
    // An example of two ways: after "resources;", the parts T, M, P, a|b, c, win, cuda, 1 CPU can
    // give the friendly name "b;c" on platform "win", or the name "b" on platform "c" with "cuda;1
    // CPU" as resources. Both pass slot_ok, so neither is taken.
    if (splitter.found == 1 && !splitter.exhausted) {
        size_t begin = 0, description_begin = 0;
        std::vector<std::string_view> description(5);
        for (size_t i = 0; i < slots.size(); ++i) {
            const size_t end = splitter.first_ends[i];
            const std::string_view value = span(parts, begin, end);
            const int part = slots[i].description_part;
            if (part < 0) {
                record.values.push_back(value);
            } else {
                if (part == 0) description_begin = begin;
                description[part] = value;
                if (part == 4) {
                    // The five parts go back into a single value, so that values keeps one entry
                    // per field of the table, as on the plain path.
                    record.values.push_back(span(parts, description_begin, end));
                    fill_description(record, description[0], description[1], description[2],
                                     description[3], description[4]);
                }
            }
            begin = end + 1;
        }
        return true;
    }
    // Several splits: the fields before the first free text are certain.
    record.verbatim = true;
    // Before the first free text or description each slot is exactly one part, so slot i is
    // parts[i]. In the example above only the task T is kept. The values of a verbatim record are
    // therefore fewer than its fields, and must not be indexed by the table without a check.
    for (size_t i = 0; i < slots.size() && !slots[i].free && slots[i].description_part < 0; ++i)
        record.values.push_back(parts[i]);
    return true;
}

// Matches the parts of a line after its lead against the fields of a record description.
bool match_fields(const RecordDescription& desc, const std::vector<std::string_view>& parts,
                  std::string_view body, Record& record, std::string& error) {
    // A field counted as 0 parts is a list. It still needs one part, hence the + 1 below: a conso
    // line has 1 + 5 fixed parts and must have at least 7 in all.
    int fixed_parts = 0;
    bool has_list = false;
    for (const FieldDescription& field : desc.fields) {
        int n = parts_of(field.kind);
        if (n == 0) has_list = true;
        fixed_parts += n;
    }
    const int count = static_cast<int>(parts.size());
    if ((has_list && count < fixed_parts + 1) || (!has_list && count != fixed_parts)) {
        // Written even if the split below succeeds; match_any drops it in that case.
        error = std::string(desc.name) + " record has " + std::to_string(count) +
                " fields after its key word where " + (has_list ? "at least " : "") +
                std::to_string(has_list ? fixed_parts + 1 : fixed_parts) + " are expected";
        // Splitting can only join parts, so a line with too few fails straight away.
        return count > fixed_parts && split_free_texts(desc, parts, record);
    }
    // An earlier entry with the same key word may have left values behind when it failed.
    record.values.clear();
    size_t next = 0;
    for (const FieldDescription& field : desc.fields) {
        int n = parts_of(field.kind);
        // A description starting at part 1 ends at 1 + 5 - 1 = 5; a list runs to the last part.
        size_t last = n == 0 ? parts.size() - 1 : next + n - 1;
        std::string_view value = span(parts, next, last);
        if (!field_ok(field.kind, value)) {
            error = std::string(desc.name) + " record: field " + field.name + " is not " +
                    expectation(field.kind) + ": \"" + std::string(value.substr(0, 60)) + "\"";
            // Lines with a list pass the count check however many parts they have, so a ";" in a
            // free text shows up only here. In a conso line whose friendly name is "na;me", the
            // description ends one part early and "plan;12" is left for the working sets, which is
            // no list of whole numbers.
            return split_free_texts(desc, parts, record);
        }
        // The count check has made sure that these five parts exist.
        if (field.kind == F::description)
            fill_description(record, parts[next], parts[next + 1], parts[next + 2],
                             parts[next + 3], parts[next + 4]);
        record.values.push_back(value);
        next = last + 1;
    }
    (void)body;
    return true;
}

// Gives at least one part. A closing ";" yields an empty last part, which is what the table's
// "end" fields match: "a;" becomes "a" and "".
std::vector<std::string_view> split_parts(std::string_view text) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(';', start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

// Tries every description of a key word; the error kept is the one of the first form.
bool match_any(Lead lead, std::string_view key, std::string_view body, Record& record,
               std::string& error) {
    // Split once for all the entries, as the forms of one key word differ only in their fields.
    std::vector<std::string_view> parts = split_parts(body);
    bool found = false;
    std::string first_error;
    for (const RecordDescription& desc : descriptions) {
        // The lead has to agree too, so a key word that follows a time is not accepted at the
        // start of a line.
        if (desc.lead != lead || key != desc.key) continue;
        std::string why;
        if (match_fields(desc, parts, body, record, why)) {
            record.kind = desc.kind;
            return true;
        }
        // Later forms are variants of the first, and their errors would hide the more usual one.
        if (!found) first_error = why;
        found = true;
    }
    error = found ? first_error : "unknown record \"" + std::string(key.substr(0, 40)) + "\"";
    return false;
}

}  // namespace

const std::vector<RecordDescription>& record_descriptions() { return descriptions; }

// The index is not checked, so the kind must be one that has an entry in the table.
const RecordDescription& description_of(RecordKind kind) {
    return descriptions[static_cast<size_t>(kind)];
}

const std::vector<const char*>& gpu_message_formats() { return message_formats; }

// How many semicolon-separated parts a field takes in a line without stray semicolons. 0 stands
// for a list, which takes all that remain; match_fields and slots_of both rely on that meaning.
int parts_of(Field kind) {
    switch (kind) {
        case F::description:
            return 5;
        case F::sizes:
        case F::integers:
        case F::cpu_pairs:
            return 0;
        default:
            return 1;
    }
}

// Allows 18 digits, the sign not counted. Any such number fits a long long, so to_integer cannot
// overflow on a text accepted here; 19 digits are refused even where they would fit.
bool is_integer(std::string_view text) {
    std::string_view digits = without_sign(text);
    if (!all_digits(digits) || digits.size() > 18) return false;
    return true;
}

namespace {
// The task formats doubles: a number beyond their range is not one it can write.
bool in_double_range(std::string_view text) {
    // Fewer than 300 digits and no exponent cannot leave the range: no conversion needed.
    if (text.size() < 300 && text.find('e') == std::string_view::npos) return true;
    // "1e+400" becomes infinity and is refused, while "1e-400" becomes 0 and passes.
    return std::isfinite(to_number(text));
}
}  // namespace

bool is_fixed(std::string_view text) {
    // The form "%f" writes, with exactly six decimals: in "12.500000" the dot is at 2, and 9 - 2 -
    // 1 = 6. An exponent is not accepted.
    std::string_view digits = without_sign(text);
    size_t dot = digits.find('.');
    return dot != std::string_view::npos && all_digits(digits.substr(0, dot)) &&
           digits.size() - dot - 1 == 6 && all_digits(digits.substr(dot + 1)) &&
           in_double_range(text);
}

bool is_number(std::string_view text) { return is_general(text) && in_double_range(text); }

bool is_msg_prefix(std::string_view text) {
    // "HH:MM:SS (pid):", or the library's own texts when the local time is not available.
    if (text == "time() failed" || text == "localtime() failed" || text == "strftime() failed")
        return true;
    // The shortest prefix has 13 characters: ten up to and including "(", one digit and "):". The
    // length is tested first, so the fixed positions can be read. The hours, minutes and seconds
    // are checked for digits, not for their range.
    if (text.size() < 13 || text[2] != ':' || text[5] != ':' || text[8] != ' ' || text[9] != '(')
        return false;
    if (!all_digits(text.substr(0, 2)) || !all_digits(text.substr(3, 2)) ||
        !all_digits(text.substr(6, 2)))
        return false;
    if (text.substr(text.size() - 2) != "):") return false;
    // Leaves out the ten characters before the number and the two after it: in "12:34:56 (1234):",
    // 16 long, it reads 4 characters from position 10.
    return is_integer(text.substr(10, text.size() - 12));
}

// Meant for a text that is_integer accepted. Otherwise it gives 0 when there is no leading number
// or the number does not fit, and the leading number of a text such as "12abc".
long long to_integer(std::string_view text) {
    long long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

double to_number(std::string_view text) {
    // strtod, unlike from_chars, tells an overflow (infinity) from an underflow (0).
    const std::string copy(text);
    // strtod needs a terminating zero, which a view into the middle of a line does not have.
    return std::strtod(copy.c_str(), nullptr);
}

Description split_description(std::string_view text) {
    Description d;
    std::vector<std::string_view> parts = split_parts(text);
    // The views stay null, which field_ok takes as a failure. A description whose free texts hold
    // ";" has more than five parts and ends here too, so for such a record use the description
    // already filled in by fill_description.
    if (parts.size() != 5) return d;
    d.model = parts[0];
    d.project = parts[1];
    split_app_pair(parts[2], d.app, d.user_friendly_name);
    d.platform = parts[3];
    d.plan_class = parts[4];
    return d;
}

void split_app_pair(std::string_view text, std::string_view& app, std::string_view& name) {
    // Cut at the first "|", so "app|a|b" gives "app" and "a|b". Without one, both results are
    // reset to null views, which differ from the empty but non-null name that "|b" gives.
    size_t bar = text.find('|');
    if (bar == std::string_view::npos) {
        app = {};
        name = {};
        return;
    }
    app = text.substr(0, bar);
    name = text.substr(bar + 1);
}

// Neighbouring separators, or one at either end, give empty items, and an empty text gives one
// empty item; the callers' number checks then refuse them.
std::vector<std::string_view> split_list(std::string_view text, char separator) {
    std::vector<std::string_view> items;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(separator, start);
        items.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) return items;
        start = end + 1;
    }
}

// The forms are tried from the most to the least specific, and once a lead and key word are
// recognised the answer is final: a bad field is reported, not retried as another form. On false
// the record may be partly filled and must not be used.
bool parse_record(std::string_view line, Record& record, std::string& error) {
    record = Record{};
    // Tested first because the tab, not a semicolon, ends the key word here; the description after
    // it holds semicolons that would mislead the tests below.
    if (line.substr(0, 11) == "Activetask\t") {
        return match_any(Lead::tab, "Activetask", line.substr(11), record, error);
    }
    // Lines led by the message prefix: "HH:MM:SS (pid): method 3;N" and "... cycleN".
    if (size_t colon = line.find("): ");
        colon != std::string_view::npos && is_msg_prefix(line.substr(0, colon + 2))) {
        // In "12:34:56 (1234): method 3;2400" the ")" is at 14: the prefix is the first 16
        // characters, its colon included, and the rest starts at 17, after the blank.
        record.prefix = line.substr(0, colon + 2);
        std::string_view rest = line.substr(colon + 3);
        // The lengths 9, 14 and 18 below count the key word with its ";", so each must change
        // along with its text.
        if (rest.substr(0, 9) == "method 3;")
            return match_any(Lead::prefixed, "method 3", rest.substr(9), record, error);
        if (rest.substr(0, 14) == "attente cache;")
            return match_any(Lead::prefixed, "attente cache", rest.substr(14), record, error);
        if (rest.substr(0, 18) == "cache sans verrou;")
            return match_any(Lead::prefixed, "cache sans verrou", rest.substr(18), record, error);
        // The number follows the key word with no ";" between them, so this record is checked and
        // filled here, not through match_any. Its one value must stay in step with the table's
        // single field.
        if (rest.substr(0, 5) == "cycle") {
            if (!is_integer(rest.substr(5))) {
                error = "cycle record: cycle number is not a whole number: \"" +
                        std::string(rest.substr(5, 40)) + "\"";
                return false;
            }
            record.kind = RecordKind::cycle;
            record.values = {rest.substr(5)};
            return true;
        }
        // A line with a valid prefix ends here and is not compared with the GPU messages.
        error =
            "unknown record after the message prefix: \"" + std::string(rest.substr(0, 40)) + "\"";
        return false;
    }
    // Without a semicolon the head is the whole line, and only the GPU messages remain possible.
    size_t first = line.find(';');
    std::string_view head = line.substr(0, first);
    if (first != std::string_view::npos) {
        for (const RecordDescription& desc : descriptions) {
            if (desc.lead == Lead::key && head == desc.key)
                return match_any(Lead::key, head, line.substr(first + 1), record, error);
        }
        // Only the digits are tested at this point, so that a time of 19 digits or more is
        // reported as out of range and not as an unknown record. A negative time is accepted.
        if (all_digits(without_sign(head))) {
            record.timed = true;
            record.time = to_integer(head);
            if (!is_integer(head)) {
                error = "time is out of range: \"" + std::string(head) + "\"";
                return false;
            }
            std::string_view rest = line.substr(first + 1);
            size_t second = rest.find(';');
            // For "T;conso|W;M;..." the key is "conso|W". Cutting it at the bar leaves "conso" as
            // the key word and makes W the first part of the body, so the bar has to be looked for
            // before the key is used.
            std::string_view key = rest.substr(0, second);
            size_t bar = key.find('|');
            if (bar != std::string_view::npos) {
                // "T;conso|W;..." : the work-unit name is the first field.
                return match_any(Lead::timed_pipe, key.substr(0, bar), rest.substr(bar + 1), record,
                                 error);
            }
            if (second == std::string_view::npos) {
                error = "record \"" + std::string(key.substr(0, 40)) + "\" has no fields";
                return false;
            }
            return match_any(Lead::timed, key, rest.substr(second + 1), record, error);
        }
    }
    // Left until after the structured forms because formats that open with %s accept nearly any
    // beginning: "edd;x;Foo ended by signal 9" would match one of them.
    for (const char* format : message_formats) {
        if (matches_format(line, format)) {
            record.kind = RecordKind::gpu_message;
            // The whole line is the value; the numbers and names in it are not taken apart.
            record.values = {line};
            return true;
        }
    }
    // A time that is not a number in front of a known key word says more than "unknown".
    if (first != std::string_view::npos) {
        std::string_view rest = line.substr(first + 1);
        // Stops at either character, so that both "key;..." and "key|..." are recognised. This
        // only improves the error, as the line is refused in any case.
        std::string_view key = rest.substr(0, rest.find_first_of(";|"));
        for (const RecordDescription& desc : descriptions) {
            if ((desc.lead == Lead::timed || desc.lead == Lead::timed_pipe) && key == desc.key) {
                error = std::string(desc.name) + " record: time is not a whole number: \"" +
                        std::string(head.substr(0, 40)) + "\"";
                return false;
            }
        }
    }
    error = "unknown record \"" + std::string(line.substr(0, 40)) + "\"";
    return false;
}

// Gives 1 to 7 for the kinds that are closing steps and 0 for the rest. Both forms of a download
// share a step, and so do both forms of a finished run. run_end and run_end_bare have the same key
// word but no closing semicolon, and give 0, so mixing up the "run" forms in the table would
// change the steps.
int closing_step_of(RecordKind kind) {
    switch (kind) {
        case RecordKind::upload:
            return 1;
        case RecordKind::download:
        case RecordKind::download_completed:
            return 2;
        case RecordKind::conso:
            return 3;
        case RecordKind::check:
            return 4;
        case RecordKind::occupation:
            return 5;
        case RecordKind::duree:
            return 6;
        case RecordKind::run_finished:
        case RecordKind::run_finished_bare:
            return 7;
        default:
            return 0;
    }
}

}  // namespace journals
