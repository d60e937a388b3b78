// One description of every journal record: its key word, the exact format the task writes it
// with, and its fields. The reader parses with it and the writer's tests compare against it, so
// the two cannot drift apart.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace journals {

enum class RecordKind {
    method,
    longueur_wu,
    credit_cycle,
    cycle,
    hostid,
    p_model,
    edd,
    gpu,
    gpu_message,
    delai,
    resources,
    active_project,
    projet,
    upload,
    download,
    download_completed,
    conso,
    check,
    occupation,
    duree,
    run_finished,
    run_finished_bare,
    new_wu,
    dl_app,
    run_end,
    run_end_bare,
    activetask,
    cache_wait,
    cache_unlocked,
};

enum class Field {
    integer,      // "%d"
    fixed,        // "%f": six decimals
    number,       // a decimal number as the client wrote it (final CPU and elapsed times)
    text,         // any text without ";"
    nonempty,     // a text without ";" that is never empty
    empty,        // the empty last field some records end with
    app_pair,     // application name, "|", user-friendly name: one field
    description,  // processor model;project;application|user-friendly name;platform;plan class
    sizes,        // one or more "%g" slot sizes, the rest of the line
    integers,     // one or more "%d", the rest of the line
    cpu_pairs,    // one or more "%d|%d", the rest of the line
};

// How a line begins, before its fields.
enum class Lead {
    key,         // "key;" then the fields
    timed,       // "T;key;" then the fields
    timed_pipe,  // "T;key|" then the fields, the first of which ends at the next ";"
    prefixed,    // BOINC message prefix, " ", key, then the fields: "method 3;%d", "cycle%d"
    tab,         // "Activetask\t" then the fields
    message,     // a GPU detection message: the format is the whole line
};

struct FieldDescription {
    const char* name;
    Field kind;
};

struct RecordDescription {
    RecordKind kind;
    const char* name;    // the record's name in messages and tables
    const char* key;     // key word as it stands in the line
    const char* format;  // the format the task writes the record with
    Lead lead;
    std::vector<FieldDescription> fields;  // after the key word; the leading time is not among them
};

// Every record kind, in the order of RecordKind.
const std::vector<RecordDescription>& record_descriptions();
const RecordDescription& description_of(RecordKind kind);

// The formats of the GPU detection's message lines ("%d" a number, "%s" any text).
const std::vector<const char*>& gpu_message_formats();

// Number of ";"-separated parts each field takes up (0 for a list: one or more).
int parts_of(Field kind);

// A line taken apart: each value is a view into the line, one per field of the description; a
// description or a list is the whole text it spans, ";" included.
// The five parts of a description, and the two halves of an application pair.
struct Description {
    std::string_view model, project, app, user_friendly_name, platform, plan_class;
};

struct Record {
    RecordKind kind{};
    long long time = 0;  // the leading time, for timed records
    bool timed = false;
    std::string_view prefix;  // the message prefix of `method 3` and `cycle`
    std::vector<std::string_view> values;
    // The parts of the record's task description, when it has one: a text holding ";" makes
    // the description span more than five parts, so it is split here, where the line is.
    Description description;
    // The line could be split into its fields in more than one way (free texts holding ";"):
    // only the fields before the first free text are in `values`; the line is kept whole.
    bool verbatim = false;

    std::string_view value(size_t i) const { return i < values.size() ? values[i] : ""; }
};

// Texts a journal has already given for certain: the processor model of its p_model record and
// the application pairs (application "|" user-friendly name) of records read in one way only.
// A line whose free texts split in several ways is read the one way, if only one, in which its
// model and application pair are texts the journal gave before.
struct KnownTexts {
    // Bounds on what is kept: BOINC's own names are far shorter.
    static constexpr size_t max_pairs = 64;
    static constexpr size_t max_text = 1024;
    std::optional<std::string> model;
    std::set<std::string, std::less<>> pairs;
    // Takes what a record read in one way says.
    void learn(const Record& record);
};

// Parses one line (without its line feed). On failure returns false and says why in `error`.
bool parse_record(std::string_view line, Record& record, std::string& error,
                  const KnownTexts* known = nullptr);

// Whether a line begins the way one of the task's records does (its time and key word, its key
// word, the message prefix, or the Activetask key), whether or not the rest of it parses. Such
// a line starts a record: it never continues a text of the line before.
bool starts_record(std::string_view line);

// Field checks, also used by the import to convert.
bool is_integer(std::string_view text);
bool is_fixed(std::string_view text);
bool is_number(std::string_view text);
bool is_msg_prefix(std::string_view text);
long long to_integer(std::string_view text);
// A number the check accepted; numbers too small for a double read as 0.
double to_number(std::string_view text);

Description split_description(std::string_view text);
void split_app_pair(std::string_view text, std::string_view& app, std::string_view& name);
// The elements of a list field, in order.
std::vector<std::string_view> split_list(std::string_view text, char separator = ';');

// A finished task's records come in this order (1 to 7, the run record last); 0 for a record
// that is none of them.
int closing_step_of(RecordKind kind);

}  // namespace journals
