#include "record/records.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "record/formats.h"

namespace journals {

namespace {

using F = Field;

const std::vector<RecordDescription> descriptions = {
    {RecordKind::method,
     "method 3",
     "method 3",
     record_formats::method,
     Lead::prefixed,
     {{"mhz", F::integer}}},
    {RecordKind::longueur_wu,
     "Longueur_wu",
     "Longueur_wu",
     record_formats::longueur_wu,
     Lead::key,
     {{"planned_seconds", F::integer}}},
    {RecordKind::credit_cycle,
     "Credit_cycle",
     "Credit_cycle",
     record_formats::credit_cycle,
     Lead::key,
     {{"credit_per_cycle", F::fixed}, {"cycle_count", F::integer}}},
    {RecordKind::cycle, "cycle", "cycle", record_formats::cycle, Lead::prefixed, {{"cycle", F::integer}}},
    {RecordKind::hostid, "hostid", "hostid", record_formats::hostid, Lead::key, {{"host_id", F::integer}}},
    {RecordKind::p_model,
     "p_model",
     "p_model",
     record_formats::p_model,
     Lead::key,
     {{"model", F::text}, {"client_ncpus", F::integer}, {"local_ncpus", F::integer}}},
    {RecordKind::edd,
     "edd",
     "edd",
     record_formats::edd,
     Lead::key,
     {{"device_id", F::nonempty}, {"device_text", F::text}}},
    {RecordKind::gpu,
     "GPU",
     "GPU",
     record_formats::gpu,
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
     record_formats::delai,
     Lead::timed,
     {{"project", F::text},
      {"application", F::app_pair},
      {"unused", F::empty},
      {"received", F::integer},
      {"deadline", F::integer}}},
    {RecordKind::resources,
     "resources",
     "resources",
     record_formats::resources,
     Lead::timed,
     {{"task", F::nonempty}, {"description", F::description}, {"resources", F::text}}},
    {RecordKind::active_project,
     "active_project",
     "active_project",
     record_formats::active_project,
     Lead::timed,
     {{"project", F::text},
      {"model", F::text},
      {"client_ncpus", F::integer},
      {"mhz", F::integer},
      {"project_host_id", F::text}}},
    {RecordKind::projet,
     "projet",
     "projet",
     record_formats::projet,
     Lead::key,
     {{"master_url", F::text}, {"project", F::text}}},
    {RecordKind::upload,
     "upload",
     "upload",
     record_formats::upload,
     Lead::timed,
     {{"description", F::description}, {"output_bytes", F::fixed}, {"final_cpu", F::number}}},
    {RecordKind::download,
     "download",
     "download",
     record_formats::download,
     Lead::timed,
     {{"project", F::text},
      {"application", F::app_pair},
      {"input_bytes", F::fixed},
      {"end", F::empty}}},
    {RecordKind::download_completed,
     "download",
     "download",
     record_formats::download,
     Lead::timed,
     {{"project", F::text},
      {"application", F::app_pair},
      {"input_bytes", F::fixed},
      {"plan_class", F::text},
      {"final_cpu", F::number}}},
    {RecordKind::conso,
     "conso",
     "conso",
     record_formats::conso,
     Lead::timed_pipe,
     {{"work_unit", F::text}, {"description", F::description}, {"working_sets", F::integers}}},
    {RecordKind::check,
     "check",
     "check",
     record_formats::check,
     Lead::timed_pipe,
     {{"work_unit", F::text}, {"description", F::description}, {"cpu_times", F::cpu_pairs}}},
    {RecordKind::occupation,
     "occupation",
     "occupation",
     record_formats::occupation,
     Lead::timed,
     {{"description", F::description}, {"slot_sizes", F::sizes}}},
    {RecordKind::duree,
     "duree",
     "duree",
     record_formats::duree,
     Lead::timed_pipe,
     {{"work_unit", F::text},
      {"description", F::description},
      {"final_cpu", F::number},
      {"final_elapsed", F::number},
      {"end", F::empty}}},
    {RecordKind::run_finished,
     "run",
     "run",
     record_formats::run_finished,
     Lead::timed,
     {{"task", F::nonempty},
      {"description", F::description},
      {"run_count", F::integer},
      {"resources", F::nonempty},
      {"end", F::empty}}},
    {RecordKind::run_finished_bare,
     "run",
     "run",
     record_formats::run_finished_bare,
     Lead::timed,
     {{"task", F::nonempty},
      {"description", F::description},
      {"run_count", F::integer},
      {"end", F::empty}}},
    {RecordKind::new_wu,
     "New_wu",
     "New_wu",
     record_formats::new_wu,
     Lead::timed,
     {{"project", F::text}, {"application", F::app_pair}, {"count", F::integer}}},
    {RecordKind::dl_app,
     "Dl_app",
     "Dl_app",
     record_formats::dl_app,
     Lead::timed,
     {{"project", F::text},
      {"application", F::app_pair},
      {"app_bytes", F::fixed},
      {"end", F::empty}}},
    {RecordKind::run_end,
     "run",
     "run",
     record_formats::run_end,
     Lead::timed,
     {{"task", F::nonempty},
      {"description", F::description},
      {"run_count", F::integer},
      {"resources", F::nonempty}}},
    {RecordKind::run_end_bare,
     "run",
     "run",
     record_formats::run_end_bare,
     Lead::timed,
     {{"task", F::nonempty}, {"description", F::description}, {"run_count", F::integer}}},
    {RecordKind::activetask,
     "Activetask",
     "Activetask",
     record_formats::activetask,
     Lead::tab,
     {{"description", F::description}, {"resources", F::text}}},
    // After a header: the process waited this long for the project's cache, which the named
    // task of this program held.
    {RecordKind::cache_wait,
     "attente cache",
     "attente cache",
     record_formats::cache_wait,
     Lead::prefixed,
     {{"owner", F::nonempty}, {"seconds", F::integer}}},
    // After a header: the process found no way to lock the project's cache (the lock file
    // named, nor its directory) and uses the cache without a lock.
    {RecordKind::cache_unlocked,
     "cache sans verrou",
     "cache sans verrou",
     record_formats::cache_unlocked,
     Lead::prefixed,
     {{"lock_file", F::nonempty}}},
};

// The key words as views, so that matching a line's key word costs no strlen per record kind.
const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> out;
    for (const RecordDescription& desc : descriptions) out.emplace_back(desc.key);
    return out;
}();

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

bool all_digits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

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
    if (!all_digits(mantissa.substr(0, dot))) return false;
    if (dot != std::string_view::npos && !all_digits(mantissa.substr(dot + 1))) return false;
    if (e == std::string_view::npos) return true;
    std::string_view exponent = text.substr(e + 1);
    if (exponent.empty() || (exponent[0] != '+' && exponent[0] != '-')) return false;
    return all_digits(exponent.substr(1));
}

// Past the longest message prefix ("HH:MM:SS (" a sign and 18 digits "): ").
constexpr size_t message_prefix_reach = 40;

// Matches a message line against a format of "%d" and "%s" conversions.
bool matches_format(std::string_view text, std::string_view format) {
    if (format.empty()) return text.empty();
    if (format.size() >= 2 && format[0] == '%') {
        std::string_view rest = format.substr(2);
        if (format[1] == 'd') {
            size_t n = (!text.empty() && text[0] == '-') ? 1 : 0;
            size_t start = n;
            while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
            return n > start && matches_format(text.substr(n), rest);
        }
        if (format[1] == 's') {
            // A text that ends the format takes the rest of the line.
            if (rest.empty()) return true;
            for (size_t n = 0; n <= text.size(); ++n)
                if (matches_format(text.substr(n), rest)) return true;
            return false;
        }
    }
    return !text.empty() && text[0] == format[0] &&
           matches_format(text.substr(1), format.substr(1));
}

// The first byte from p on that is not a digit, or end.
const char* skip_digits(const char* p, const char* end) {
    while (p < end && static_cast<unsigned char>(*p - '0') < 10) ++p;
    return p;
}

// The end of the whole number ("%d": a sign, then 1 to 18 digits) that begins at p, or null.
const char* after_integer(const char* p, const char* end) {
    if (p < end && *p == '-') ++p;
    const char* const digits = p;
    p = skip_digits(p, end);
    return p > digits && p - digits <= 18 ? p : nullptr;
}

// The end of the digits that begin at p, or null when there are none.
const char* after_digits(const char* p, const char* end) {
    const char* const digits = p;
    p = skip_digits(p, end);
    return p > digits ? p : nullptr;
}

// The bytes of a word that are `byte`, each marked by its high bit (exact: no carry crosses
// a byte).
uint64_t bytes_equal(uint64_t word, unsigned char byte) {
    constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Fu;
    const uint64_t x = word ^ (0x0101010101010101u * byte);
    return ~(((x & low7) + low7) | x | low7);
}

// One bit per byte of a word: bit k set when the high bit of byte k is.
uint64_t high_bits(uint64_t marks) {
    return ((marks >> 7) & 0x0101010101010101u) * 0x0102040810204080u >> 56;
}

// The common list, 64 bytes at a time: digits and marks only, ";" between elements and "|"
// (CPU pairs) or "." (slot sizes) within one. True only for a list that list_exactly_ok() takes;
// false for any other, and for the rare forms left to list_exactly_ok() (a sign, an exponent, a
// slot size of 300 characters or more). A block is judged from one bit per byte for its marks:
// each run of digits between two marks is 1 to 18 long (any length in a slot size), in a CPU
// pair list "|" and ";" take turns, in a slot size list no "." follows another unless a ";"
// comes between.
bool list_quickly_ok(Field kind, std::string_view text) {
    if constexpr (std::endian::native != std::endian::little) return false;
    constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    const unsigned char inner = kind == F::cpu_pairs ? '|' : kind == F::sizes ? '.' : 0;
    uint64_t run = 0;          // digits since the last mark, before the block
    uint64_t element = 0;      // bytes since the last ";", before the block (slot sizes)
    bool after_mark = true;    // the byte before the block is a mark (or there is none)
    bool after_inner = false;  // the last mark was "|" or "."
    // `valid`: the bytes of the block that belong to the list, the rest being digits.
    auto block_ok = [&](const char* block, uint64_t valid) {
        uint64_t marks = 0, semicolons = 0;
        for (int w = 0; w < 8; ++w) {
            uint64_t word;
            std::memcpy(&word, block + 8 * w, sizeof word);
            // A digit's byte becomes 0 to 9; adding 0x76 leaves only those below 0x80. A byte
            // that carries into the next is neither digit nor mark: the block is refused.
            const uint64_t values = word ^ (ones * '0');
            const uint64_t others = ((values + ones * 0x76) | values) & highs;
            if (!others) continue;
            const uint64_t semis = bytes_equal(word, ';');
            if ((semis | (inner ? bytes_equal(word, inner) : 0)) != others) return false;
            marks |= high_bits(others) << (8 * w);
            semicolons |= high_bits(semis) << (8 * w);
        }
        marks &= valid;
        semicolons &= valid;
        const uint64_t inners = marks & ~semicolons;
        // No empty run of digits.
        if (marks & ((marks << 1) | (after_mark ? 1 : 0))) return false;
        if (!marks) {
            run += 64;
            element += 64;
            after_mark = false;
            return kind == F::sizes;
        }
        const int first = std::countr_zero(marks), last = 63 - std::countl_zero(marks);
        if (kind != F::sizes) {
            // Runs of 19 digits or more: within the block, and the one that enters it.
            uint64_t long_runs = ~marks & valid;
            long_runs &= long_runs >> 1;
            long_runs &= long_runs >> 2;
            long_runs &= long_runs >> 4;
            long_runs &= long_runs >> 8;
            long_runs &= long_runs >> 3;
            if (long_runs || run + first > 18) return false;
        }
        if (kind == F::cpu_pairs) {
            // The 1st, 3rd, ... marks of the block are of the kind expected next.
            uint64_t odd = marks;
            for (int shift = 1; shift < 64; shift <<= 1) odd ^= odd << shift;
            if ((after_inner ? semicolons : inners) != (marks & odd)) return false;
            if (odd >> 63) after_inner = !after_inner;
        } else if (kind == F::sizes) {
            for (uint64_t rest = inners; rest; rest &= rest - 1) {
                const uint64_t before = marks & ((rest & (~rest + 1)) - 1);
                if (before ? (inners >> (63 - std::countl_zero(before))) & 1 : after_inner)
                    return false;
            }
            after_inner = (inners >> last) & 1;
            if (semicolons) {
                if (element + static_cast<uint64_t>(std::countr_zero(semicolons)) > 299)
                    return false;
                element = static_cast<uint64_t>(std::countl_zero(semicolons));
            } else {
                element += 64;
            }
        }
        run = static_cast<uint64_t>(63 - last);
        after_mark = last == 63;
        return true;
    };
    const char* p = text.data();
    size_t left = text.size();
    for (; left >= 64; p += 64, left -= 64)
        if (!block_ok(p, ~uint64_t{0})) return false;
    // The last bytes, then a ";" that ends the last element, then digits, which end nothing.
    char tail[64];
    std::memset(tail, '0', sizeof tail);
    std::memcpy(tail, p, left);
    tail[left] = ';';
    const uint64_t valid = left == 63 ? ~uint64_t{0} : (uint64_t{2} << left) - 1;
    return block_ok(tail, valid) && !after_inner;
}

// Whether every element of a list's text is one of the list's, read in one pass over the text:
// a list of hundreds of readings is never cut into views first. The same test as is_number(),
// is_integer() and the pair of them on each element of split_list(text).
bool list_exactly_ok(Field kind, std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    for (;;) {
        const char* const element = p;
        if (kind == F::integers) {
            p = after_integer(p, end);
        } else if (kind == F::cpu_pairs) {
            p = after_integer(p, end);
            p = p && p < end && *p == '|' ? after_integer(p + 1, end) : nullptr;
        } else {
            // "%g": a sign, digits, a fraction; an exponent or a very long number is rare, and
            // left to is_number(), which also holds it to the range of a double.
            if (p < end && *p == '-') ++p;
            p = after_digits(p, end);
            if (p && p < end && *p == '.') p = after_digits(p + 1, end);
            if (p && ((p < end && *p == 'e') || p - element >= 300)) {
                const void* next = std::memchr(p, ';', static_cast<size_t>(end - p));
                p = next ? static_cast<const char*>(next) : end;
                if (!is_number(std::string_view(element, static_cast<size_t>(p - element))))
                    return false;
            }
        }
        if (!p) return false;
        if (p == end) return true;
        if (*p != ';') return false;
        ++p;
    }
}

bool list_ok(Field kind, std::string_view text) {
    return list_quickly_ok(kind, text) || list_exactly_ok(kind, text);
}

// A task description: five parts, the third an application pair ("|" in it).
bool is_description(std::string_view value) {
    size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const size_t semicolon = value.find(';', start);
        if (semicolon == std::string_view::npos) return false;
        if (part == 2 && value.substr(start, semicolon - start).find('|') == std::string_view::npos)
            return false;
        start = semicolon + 1;
    }
    return value.find(';', start) == std::string_view::npos;
}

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
        case F::description:
            return is_description(value);
        case F::sizes:
        case F::integers:
        case F::cpu_pairs:
            return list_ok(kind, value);
    }
    return false;
}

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
    return field.kind == F::app_pair ||
           ((field.kind == F::text || field.kind == F::nonempty) &&
            (std::strcmp(field.name, "model") == 0 || std::strcmp(field.name, "resources") == 0));
}

// A platform or plan class name: BOINC's are identifiers without blanks.
bool is_token(std::string_view text) {
    return text.find_first_of(" \t|") == std::string_view::npos;
}

std::string_view span(const std::vector<std::string_view>& parts, size_t first, size_t last) {
    const char* begin = parts[first].data();
    const char* end = parts[last].data() + parts[last].size();
    return std::string_view(begin, static_cast<size_t>(end - begin));
}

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
    const FieldDescription* field;  // null for a part of a description
    int description_part = -1;      // 0 model ... 4 plan class
    bool free = false;              // may span several parts
    bool list = false;              // spans the rest of the line
};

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

bool slot_ok(const Slot& slot, std::string_view value, std::string_view first_part) {
    switch (slot.description_part) {
        case 0:
        case 1:
            return true;
        case 2:
            return first_part.find('|') != std::string_view::npos;
        case 3:
            // A BOINC platform is a name: a number in its place belongs to a list after it.
            return !value.empty() && is_token(value) && !is_number(value);
        case 4:
            return is_token(value);
        default:
            break;
    }
    if (slot.field->kind == F::app_pair) return first_part.find('|') != std::string_view::npos;
    return field_ok(slot.field->kind, value);
}

// Counts the ways of spreading a line's parts over the slots, free texts taking more than one
// part, up to two, and keeps the first way when it is the only one. The count runs from the
// last slot back to the first, one row of counts per slot: the cost is the slots times the
// parts, plus one look at each part's text, whatever the line holds.
class Splitter {
  public:
    Splitter(const std::vector<Slot>& slots, const std::vector<std::string_view>& parts)
        : slots_(slots), parts_(parts) {}

    void run() {
        const size_t n = parts_.size(), count = slots_.size();
        // ways_[s][p]: the ways (0, 1, or 2 for "more than one") in which slots s.. take
        // parts p.. exactly.
        ways_.assign(count + 1, std::vector<unsigned char>(n + 1, 0));
        ways_[count][n] = 1;
        std::vector<unsigned char> from(n + 2, 0);  // ways_[s + 1][q] summed over q >= p
        std::vector<unsigned char> elements_ok(n + 1, 0);
        for (size_t slot = count; slot-- > 0;) {
            const Slot& s = slots_[slot];
            const std::vector<unsigned char>& next = ways_[slot + 1];
            std::vector<unsigned char>& here = ways_[slot];
            from[n + 1] = 0;
            for (size_t q = n + 1; q-- > 0;) from[q] = capped(from[q + 1] + next[q]);
            if (s.list) {
                // Every element from p to the end must be one of the list's.
                elements_ok[n] = 1;
                for (size_t p = n; p-- > 0;)
                    elements_ok[p] = elements_ok[p + 1] && element_ok(s.field->kind, parts_[p]);
                for (size_t p = 0; p < n; ++p) here[p] = elements_ok[p] ? next[n] : 0;
                continue;
            }
            for (size_t p = 0; p < n; ++p) {
                unsigned ways = slot_ok(s, parts_[p], parts_[p]) ? next[p + 1] : 0;
                if (s.free && p + 1 < n && slot_ok(s, span(parts_, p, p + 1), parts_[p]))
                    ways += from[p + 2];
                here[p] = capped(ways);
            }
        }
        found = ways_[0][0];
        if (found == 1) first_ends = ends();
    }

    int found = 0;
    std::vector<size_t> first_ends;  // last part of each slot, in the only split

  private:
    static unsigned char capped(unsigned ways) {
        return static_cast<unsigned char>(ways > 2 ? 2 : ways);
    }

    static bool element_ok(Field kind, std::string_view element) {
        switch (kind) {
            case F::sizes:
                return is_number(element);
            case F::integers:
                return is_integer(element);
            case F::cpu_pairs: {
                const size_t bar = element.find('|');
                return bar != std::string_view::npos && is_integer(element.substr(0, bar)) &&
                       is_integer(element.substr(bar + 1));
            }
            default:
                return false;
        }
    }

    // The ends of the one split: each slot takes the first end from which the rest still
    // splits.
    std::vector<size_t> ends() const { return ends_from(0, 0); }

  public:
    // The ways (0, 1, 2 for more) in which the slots from `slot` on take the parts from `part`
    // on, and the ends of those slots when there is one way.
    int ways_from(size_t slot, size_t part) const {
        return part <= parts_.size() ? ways_[slot][part] : 0;
    }
    std::vector<size_t> ends_from(size_t first_slot, size_t part) const {
        const size_t n = parts_.size();
        std::vector<size_t> result;
        size_t p = part;
        for (size_t slot = first_slot; slot < slots_.size(); ++slot) {
            const Slot& s = slots_[slot];
            const std::vector<unsigned char>& next = ways_[slot + 1];
            size_t end = p;
            if (s.list) {
                end = n - 1;
            } else if (s.free && !(slot_ok(s, parts_[p], parts_[p]) && next[p + 1])) {
                end = p + 1;
                while (end < n && !next[end + 1]) ++end;
            }
            result.push_back(end);
            p = end + 1;
        }
        return result;
    }

  private:
    const std::vector<Slot>& slots_;
    const std::vector<std::string_view>& parts_;
    std::vector<std::vector<unsigned char>> ways_;
};

// A line with more parts than its format has: the free texts hold ";". The split is taken
// when it is the only one; a line that splits in several ways is kept verbatim.
// A line that splits in several ways, read with what the journal gave before: the model and the
// application pair of its description must be the known ones. The fields before a description
// take one part each, so the model begins at a known part; the pair begins right after the
// project; the slots after the description take the rest as the count of all splits says.
// True with `ends` when exactly one split fits.
bool split_with_known(const std::vector<Slot>& slots, const std::vector<std::string_view>& parts,
                      const Splitter& splitter, const KnownTexts& known,
                      std::vector<size_t>& ends) {
    if (!known.model || known.pairs.empty()) return false;
    size_t first = 0;
    while (first < slots.size() && slots[first].description_part != 0) {
        if (slots[first].free || slots[first].list) return false;
        ++first;
    }
    if (first == slots.size()) return false;
    const size_t n = parts.size();
    auto matches = [&](size_t begin, const std::string& text, size_t& end) {
        end = begin + static_cast<size_t>(std::count(text.begin(), text.end(), ';'));
        return end < n && span(parts, begin, end) == text;
    };
    size_t model_end = 0;
    if (!matches(first, *known.model, model_end) || model_end + 2 >= n) return false;
    const size_t pair_begin = model_end + 2, after = first + 5;
    int found = 0;
    for (const std::string& pair : known.pairs) {
        size_t pair_end = 0;
        if (!matches(pair_begin, pair, pair_end) || pair_end + 2 >= n) continue;
        const size_t platform = pair_end + 1, plan_class = pair_end + 2;
        if (!slot_ok(slots[first + 3], parts[platform], parts[platform]) ||
            !slot_ok(slots[first + 4], parts[plan_class], parts[plan_class]))
            continue;
        const int ways = splitter.ways_from(after, plan_class + 1);
        if (ways == 0) continue;
        found += ways;
        if (found > 1) return false;
        ends.clear();
        for (size_t i = 0; i < first; ++i) ends.push_back(i);
        for (size_t end : {model_end, model_end + 1, pair_end, platform, plan_class})
            ends.push_back(end);
        for (size_t end : splitter.ends_from(after, plan_class + 1)) ends.push_back(end);
    }
    return found == 1;
}

bool split_free_texts(const RecordDescription& desc, const std::vector<std::string_view>& parts,
                      Record& record, const KnownTexts* known) {
    const std::vector<Slot> slots = slots_of(desc);
    // The slots after the last that may take several parts take the last parts, one each: a
    // line whose last parts do not fit them has no split, and is told so without the count.
    size_t tail = slots.size();
    while (tail > 0 && !slots[tail - 1].free && !slots[tail - 1].list) --tail;
    if (slots.size() - tail > parts.size()) return false;
    for (size_t i = tail, p = parts.size() - (slots.size() - tail); i < slots.size(); ++i, ++p)
        if (!slot_ok(slots[i], parts[p], parts[p])) return false;
    Splitter splitter(slots, parts);
    splitter.run();
    if (splitter.found == 0) return false;
    record.values.clear();
    if (splitter.found > 1 && known &&
        split_with_known(slots, parts, splitter, *known, splitter.first_ends))
        splitter.found = 1;
    if (splitter.found == 1) {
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
    for (size_t i = 0; i < slots.size() && !slots[i].free && slots[i].description_part < 0; ++i)
        record.values.push_back(parts[i]);
    return true;
}

// Matches the parts of a line after its lead against the fields of a record description.
bool match_fields(const RecordDescription& desc, const std::vector<std::string_view>& parts,
                  std::string_view body, Record& record, std::string& error,
                  const KnownTexts* known) {
    int fixed_parts = 0;
    bool has_list = false;
    for (const FieldDescription& field : desc.fields) {
        int n = parts_of(field.kind);
        if (n == 0) has_list = true;
        fixed_parts += n;
    }
    const int count = static_cast<int>(parts.size());
    if ((has_list && count < fixed_parts + 1) || (!has_list && count != fixed_parts)) {
        error = std::string(desc.name) + " record has " + std::to_string(count) +
                " fields after its key word where " + (has_list ? "at least " : "") +
                std::to_string(has_list ? fixed_parts + 1 : fixed_parts) + " are expected";
        return count > fixed_parts && split_free_texts(desc, parts, record, known);
    }
    record.values.clear();
    size_t next = 0;
    for (const FieldDescription& field : desc.fields) {
        int n = parts_of(field.kind);
        size_t last = n == 0 ? parts.size() - 1 : next + n - 1;
        std::string_view value = span(parts, next, last);
        if (!field_ok(field.kind, value)) {
            error = std::string(desc.name) + " record: field " + field.name + " is not " +
                    expectation(field.kind) + ": \"" + std::string(value.substr(0, 60)) + "\"";
            return split_free_texts(desc, parts, record, known);
        }
        if (field.kind == F::description)
            fill_description(record, parts[next], parts[next + 1], parts[next + 2],
                             parts[next + 3], parts[next + 4]);
        record.values.push_back(value);
        next = last + 1;
    }
    (void)body;
    return true;
}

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

// The usual line, read without cutting all of it into parts: each field takes its parts in
// turn and a list the rest of the line. True, with the record match_fields() would give, when
// the line splits into exactly the description's fields; false for any other line, which
// match_fields() then reads.
bool match_exactly(const RecordDescription& desc, std::string_view body, Record& record) {
    record.values.clear();
    const char* p = body.data();
    const char* const end = p + body.size();
    const size_t count = desc.fields.size();
    for (size_t i = 0; i < count; ++i) {
        const Field kind = desc.fields[i].kind;
        const int n = parts_of(kind);
        if (n == 0) {
            const std::string_view list(p, static_cast<size_t>(end - p));
            if (i + 1 != count || !list_ok(kind, list)) return false;
            record.values.push_back(list);
            return true;
        }
        std::string_view part[5];
        const char* const begin = p;
        bool at_end = false;
        for (int k = 0; k < n; ++k) {
            if (at_end) return false;
            const void* semicolon = std::memchr(p, ';', static_cast<size_t>(end - p));
            const char* const part_end = semicolon ? static_cast<const char*>(semicolon) : end;
            part[k] = std::string_view(p, static_cast<size_t>(part_end - p));
            at_end = !semicolon;
            p = semicolon ? part_end + 1 : end;
        }
        // The last field ends the line; any other is followed by ";".
        if (at_end != (i + 1 == count)) return false;
        const std::string_view value(
            begin, static_cast<size_t>(part[n - 1].data() + part[n - 1].size() - begin));
        if (kind == F::description) {
            if (part[2].find('|') == std::string_view::npos) return false;
            fill_description(record, part[0], part[1], part[2], part[3], part[4]);
        } else if (!field_ok(kind, value)) {
            return false;
        }
        record.values.push_back(value);
    }
    return true;
}

// Tries every description of a key word; the error kept is the one of the first form.
bool match_any(Lead lead, std::string_view key, std::string_view body, Record& record,
               std::string& error, const KnownTexts* known) {
    std::vector<std::string_view> parts;
    bool found = false;
    std::string first_error;
    for (size_t i = 0; i < descriptions.size(); ++i) {
        const RecordDescription& desc = descriptions[i];
        if (desc.lead != lead || key != keys[i]) continue;
        if (match_exactly(desc, body, record)) {
            record.kind = desc.kind;
            return true;
        }
        if (parts.empty()) parts = split_parts(body);
        std::string why;
        if (match_fields(desc, parts, body, record, why, known)) {
            record.kind = desc.kind;
            return true;
        }
        if (!found) first_error = why;
        found = true;
    }
    error = found ? first_error : "unknown record \"" + std::string(key.substr(0, 40)) + "\"";
    return false;
}

}  // namespace

const std::vector<RecordDescription>& record_descriptions() { return descriptions; }

const RecordDescription& description_of(RecordKind kind) {
    return descriptions[static_cast<size_t>(kind)];
}

const std::vector<const char*>& gpu_message_formats() { return message_formats; }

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
    return std::isfinite(to_number(text));
}
}  // namespace

bool is_fixed(std::string_view text) {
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
    if (text.size() < 13 || text[2] != ':' || text[5] != ':' || text[8] != ' ' || text[9] != '(')
        return false;
    if (!all_digits(text.substr(0, 2)) || !all_digits(text.substr(3, 2)) ||
        !all_digits(text.substr(6, 2)))
        return false;
    if (text.substr(text.size() - 2) != "):") return false;
    return is_integer(text.substr(10, text.size() - 12));
}

long long to_integer(std::string_view text) {
    long long value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

double to_number(std::string_view text) {
    // strtod, unlike from_chars, tells an overflow (infinity) from an underflow (0).
    const std::string copy(text);
    return std::strtod(copy.c_str(), nullptr);
}

Description split_description(std::string_view text) {
    Description d;
    std::vector<std::string_view> parts = split_parts(text);
    if (parts.size() != 5) return d;
    d.model = parts[0];
    d.project = parts[1];
    split_app_pair(parts[2], d.app, d.user_friendly_name);
    d.platform = parts[3];
    d.plan_class = parts[4];
    return d;
}

void split_app_pair(std::string_view text, std::string_view& app, std::string_view& name) {
    size_t bar = text.find('|');
    if (bar == std::string_view::npos) {
        app = {};
        name = {};
        return;
    }
    app = text.substr(0, bar);
    name = text.substr(bar + 1);
}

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

void KnownTexts::learn(const Record& record) {
    if (record.verbatim) return;
    if (record.kind == RecordKind::p_model)
        model = record.value(0).size() <= max_text ? std::optional(std::string(record.value(0)))
                                                   : std::nullopt;
    auto add = [&](std::string_view pair) {
        if (pairs.size() < max_pairs && pair.size() <= max_text && !pairs.count(pair))
            pairs.emplace(pair);
    };
    // The pair as the line holds it: the application, "|", the user-friendly name.
    if (const Description& d = record.description; d.app.data() != nullptr)
        add(std::string_view(d.app.data(),
                             static_cast<size_t>(d.user_friendly_name.data() +
                                                 d.user_friendly_name.size() - d.app.data())));
    const std::vector<FieldDescription>& fields = description_of(record.kind).fields;
    for (size_t i = 0; i < fields.size() && i < record.values.size(); ++i)
        if (fields[i].kind == F::app_pair) add(record.values[i]);
}

bool parse_record(std::string_view line, Record& record, std::string& error,
                  const KnownTexts* known) {
    // Emptied field by field: the values keep their room from the line before.
    record.kind = {};
    record.time = 0;
    record.timed = false;
    record.prefix = {};
    record.values.clear();
    record.description = {};
    record.verbatim = false;
    if (line.substr(0, 11) == "Activetask\t") {
        return match_any(Lead::tab, "Activetask", line.substr(11), record, error, known);
    }
    // Lines led by the message prefix: "HH:MM:SS (pid): method 3;N" and "... cycleN". The
    // prefix is shorter than message_prefix_reach, so a long line is not searched to its end.
    if (size_t colon = line.substr(0, message_prefix_reach).find("): ");
        colon != std::string_view::npos && is_msg_prefix(line.substr(0, colon + 2))) {
        record.prefix = line.substr(0, colon + 2);
        std::string_view rest = line.substr(colon + 3);
        if (rest.substr(0, 9) == "method 3;")
            return match_any(Lead::prefixed, "method 3", rest.substr(9), record, error, known);
        if (rest.substr(0, 14) == "attente cache;")
            return match_any(Lead::prefixed, "attente cache", rest.substr(14), record, error,
                             known);
        if (rest.substr(0, 18) == "cache sans verrou;")
            return match_any(Lead::prefixed, "cache sans verrou", rest.substr(18), record, error,
                             known);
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
        error =
            "unknown record after the message prefix: \"" + std::string(rest.substr(0, 40)) + "\"";
        return false;
    }
    size_t first = line.find(';');
    std::string_view head = line.substr(0, first);
    if (first != std::string_view::npos) {
        for (size_t i = 0; i < descriptions.size(); ++i) {
            if (descriptions[i].lead == Lead::key && head == keys[i])
                return match_any(Lead::key, head, line.substr(first + 1), record, error, known);
        }
        if (all_digits(without_sign(head))) {
            record.timed = true;
            record.time = to_integer(head);
            if (!is_integer(head)) {
                error = "time is out of range: \"" + std::string(head) + "\"";
                return false;
            }
            std::string_view rest = line.substr(first + 1);
            size_t second = rest.find(';');
            std::string_view key = rest.substr(0, second);
            size_t bar = key.find('|');
            if (bar != std::string_view::npos) {
                // "T;conso|W;..." : the work-unit name is the first field.
                return match_any(Lead::timed_pipe, key.substr(0, bar), rest.substr(bar + 1), record,
                                 error, known);
            }
            if (second == std::string_view::npos) {
                error = "record \"" + std::string(key.substr(0, 40)) + "\" has no fields";
                return false;
            }
            return match_any(Lead::timed, key, rest.substr(second + 1), record, error, known);
        }
    }
    for (const char* format : message_formats) {
        if (matches_format(line, format)) {
            record.kind = RecordKind::gpu_message;
            record.values = {line};
            return true;
        }
    }
    // A time that is not a number in front of a known key word says more than "unknown".
    if (first != std::string_view::npos) {
        std::string_view rest = line.substr(first + 1);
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

bool starts_record(std::string_view line) {
    if (line.substr(0, 11) == "Activetask\t") return true;
    if (size_t colon = line.substr(0, message_prefix_reach).find("): ");
        colon != std::string_view::npos && is_msg_prefix(line.substr(0, colon + 2)))
        return true;
    const size_t first = line.find(';');
    if (first == std::string_view::npos) return false;
    const std::string_view head = line.substr(0, first);
    const bool timed = all_digits(without_sign(head));
    std::string_view key = head;
    if (timed) {
        const std::string_view rest = line.substr(first + 1);
        key = rest.substr(0, rest.find_first_of(";|"));
    }
    for (size_t i = 0; i < descriptions.size(); ++i) {
        const Lead lead = descriptions[i].lead;
        const bool lead_fits =
            timed ? lead == Lead::timed || lead == Lead::timed_pipe : lead == Lead::key;
        if (lead_fits && key == keys[i]) return true;
    }
    return false;
}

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
