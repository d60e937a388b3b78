// sondrel-journal: checks, imports and reports on the journals that hosts upload. Installed
// under the names sondrel_validate and sondrel_assimilate it takes exactly the arguments that
// BOINC's script validator and script assimilator give it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "record/check.h"
#include "journal/boinc_project.h"
#include "journal/import.h"
#include "journal/journal_file.h"
#include "journal/prune.h"
#include "journal/report.h"
#include "record/check.h"

namespace {

constexpr char usage[] =
    "usage: sondrel-journal check [--] FILE...\n"
    "       sondrel-journal import [--db URL] [--wu ID] [--result ID] [--] FILE...\n"
    "       sondrel-journal report [--db URL] --out report.html [--csv FILE] [--task NAME]\n"
    "                [--since TIME] [--until TIME]\n"
    "       sondrel-journal prune [--db URL] --before TIME\n"
    "       sondrel-journal validate FILE... [RESULT_ID] [RUNTIME]\n"
    "       sondrel-journal assimilate [--db URL] WU_ID FILE... [RUNTIME]\n"
    "       sondrel-journal assimilate [--db URL] --error MASK WU_ID\n"
    "Installed as sondrel_validate or sondrel_assimilate, the program is `validate` or\n"
    "`assimilate` with the arguments BOINC's script_validator (--init_script\n"
    "\"sondrel_validate files\") and script_assimilator (--script \"sondrel_assimilate wu_id\n"
    "files\") give it.\n"
    "FILE: a journal as the task wrote it, or gzip'd as the client uploads it with\n"
    "<gzip_when_done/> (one gzip member of at most 100000000 bytes inflated).\n"
    "URL: a SQLite file path (default journals.db) or postgresql://... For validate and\n"
    "assimilate without --db: the environment variable SONDREL_JOURNAL_DB, else the line\n"
    "`db = URL` of sondrel-journal.conf in the directory above the program's own.\n"
    "TIME: seconds since 1970 or a UTC date YYYY-MM-DD[THH:MM[:SS]]; the report covers the\n"
    "journals the project received from --since to before --until, in whole UTC days (a\n"
    "time within a day takes in that whole day; a date alone as --until takes in its day,\n"
    "so --since D --until D is day D). The application table goes as CSV to --csv, else\n"
    "beside the page (report.html: report.csv). prune removes the readings, tasks and\n"
    "verbatim records of the journals received before --before; their daily\n"    "summaries stay, so the report over their days still draws.\n"
    "Exit status: check and validate: 0 valid, 1 invalid, 2 unreadable. import and\n"
    "assimilate: 0 when every journal was imported, imported before or refused (refusals are\n"
    "recorded with their reason), 2 only when a retry may succeed (database unreachable).\n";

int check_command(const std::vector<std::string>& files) {
    int status = 0;
    for (const std::string& file : files) {
        journals::CheckResult result = journals::check_journal(file);
        std::fputs(journals::format_problems(file, result).c_str(), stdout);
        if (result.status > status) status = result.status;
    }
    return status;
}

bool all_digits(const std::string& text) {
    if (text.empty() || text.size() > 18) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A runtime as BOINC writes it with "%f".
bool is_runtime(const std::string& text) {
    const size_t dot = text.find('.');
    return dot != std::string::npos && all_digits(text.substr(0, dot)) &&
           all_digits(text.substr(dot + 1));
}

std::string trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos) return "";
    return text.substr(begin, text.find_last_not_of(" \t\r") - begin + 1);
}

// The value of a `key = value` line of the configuration file: a bare word ends before a "#"
// that follows a space; a value in double quotes takes \" and \\, one in single quotes is
// taken as it stands; only a comment may follow either. False, with the reason, for anything
// else, so that no stray character becomes part of a database name.
bool configured_value(const std::string& text, std::string& value, std::string& why) {
    value.clear();
    if (text.empty() || text[0] == '#') {
        why = "no value";
        return false;
    }
    size_t i = 0;
    if (text[0] == '"' || text[0] == '\'') {
        const char quote = text[0];
        for (i = 1; i < text.size() && text[i] != quote; ++i) {
            if (quote == '"' && text[i] == '\\') {
                if (i + 1 >= text.size() || (text[i + 1] != '"' && text[i + 1] != '\\')) {
                    why = "a backslash in double quotes takes only \\\" or \\\\";
                    return false;
                }
                ++i;
            }
            value += text[i];
        }
        if (i >= text.size()) {
            why = "the quote is not closed";
            return false;
        }
        const std::string rest = trimmed(text.substr(i + 1));
        if (!rest.empty() && rest[0] != '#') {
            why = "text after the closing quote";
            return false;
        }
        return true;
    }
    for (; i < text.size(); ++i) {
        if (text[i] == '#' && i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) break;
        if (text[i] == '"' || text[i] == '\'') {
            why = "a quote inside a bare value";
            return false;
        }
    }
    value = trimmed(text.substr(0, i));
    if (value.empty()) {
        why = "no value";
        return false;
    }
    return true;
}

// The path the program was started by: argv[0] when it names a directory, else the first
// executable of that name on the PATH, as the shell found it. Links are not followed: the
// project's bin/ may hold a link to a program installed elsewhere.
std::filesystem::path started_as(const std::string& program) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (program.find('/') == std::string::npos) {
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "";
        size_t from = 0;
        while (from <= dirs.size()) {
            size_t to = dirs.find(':', from);
            if (to == std::string::npos) to = dirs.size();
            const std::string dir = dirs.substr(from, to - from);
            const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
            if (fs::is_regular_file(candidate, ec)) return fs::absolute(candidate, ec);
            from = to + 1;
        }
    }
    return fs::absolute(fs::path(program), ec);
}

// The database of the daemon forms, which carry no words of their own: the environment, else
// the configuration file of the project the program is installed in (the program is called as
// ../bin/NAME, so the project directory is the one above the program's).
std::optional<std::string> configured_database(const std::string& program, std::string& why) {
    if (const char* url = std::getenv("SONDREL_JOURNAL_DB"); url && *url) return std::string(url);
    namespace fs = std::filesystem;
    const fs::path project = started_as(program).lexically_normal().parent_path().parent_path();
    const fs::path conf = project / "sondrel-journal.conf";
    std::error_code ec;
    if (!fs::exists(conf, ec)) {
        why = "no database: set SONDREL_JOURNAL_DB or write `db = URL` into " + conf.string();
        return std::nullopt;
    }
    std::ifstream in(conf);
    if (!in || fs::is_directory(conf, ec)) {
        const int error = errno;
        why = "cannot read " + conf.string() + ": " +
              (fs::is_directory(conf, ec) ? "it is a directory" : std::strerror(error));
        return std::nullopt;
    }
    std::string line;
    long long number = 0;
    while (std::getline(in, line)) {
        ++number;
        line = trimmed(line);
        if (line.empty() || line[0] == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos || trimmed(line.substr(0, equals)) != "db") continue;
        std::string url, problem;
        if (!configured_value(trimmed(line.substr(equals + 1)), url, problem)) {
            why = conf.string() + ":" + std::to_string(number) + ": the value of db is not taken: " +
                  problem;
            return std::nullopt;
        }
        // A SQLite path is taken from the project directory, whatever the daemon's directory.
        if (journals::database_url_problem(url).empty() && !journals::is_postgres_url(url) &&
            fs::path(url).is_relative())
            url = (project / url).string();
        return url;
    }
    if (in.bad()) {
        why = "cannot read " + conf.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    why = "no `db = URL` line in " + conf.string();
    return std::nullopt;
}

struct Arguments {
    std::string db, out, task, csv;
    bool db_given = false;
    std::optional<long long> since, until;  // report window
    std::optional<long long> before;        // prune
    std::optional<long long> wu, result, error_mask;
    std::vector<std::string> words;  // after the options
};

// Options come first; "--" ends them, and so does the first word that is not one.
bool parse_options(const std::vector<std::string>& args, size_t from, Arguments& a,
                   bool daemon_form) {
    size_t i = from;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg.rfind("--", 0) != 0) break;
        std::string name = arg, value;
        const size_t equals = arg.find('=');
        const bool inline_value = equals != std::string::npos;
        if (inline_value) {
            name = arg.substr(0, equals);
            value = arg.substr(equals + 1);
        }
        const bool known = name == "--db" || name == "--out" || name == "--task" ||
                           (!daemon_form && name == "--csv") ||
                           name == "--since" || name == "--until" || name == "--wu" ||
                           (!daemon_form && name == "--before") ||
                           name == "--result" ||
                           (daemon_form && name == "--error");
        if (!known) {
            std::fprintf(stderr, "sondrel-journal: unknown option %s\n%s",
                         journals::quoted(arg).c_str(), usage);
            return false;
        }
        if (!inline_value) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "sondrel-journal: %s needs a value\n", name.c_str());
                return false;
            }
            value = args[++i];
        }
        if (name == "--db") {
            a.db = value;
            a.db_given = true;
        } else if (name == "--out") {
            a.out = value;
        } else if (name == "--csv") {
            a.csv = value;
        } else if (name == "--task") {
            a.task = value;
        } else if (name == "--since" || name == "--until" || name == "--before") {
            long long seconds = 0;
            if (!(name == "--until" ? journals::parse_report_until(value, seconds)
                                    : journals::parse_report_time(value, seconds))) {
                std::fprintf(stderr, "sondrel-journal: %s takes a time, not %s\n%s", name.c_str(),
                             journals::quoted(value).c_str(), usage);
                return false;
            }
            (name == "--since" ? a.since : name == "--until" ? a.until : a.before) = seconds;
        } else {
            if (!all_digits(value)) {
                std::fprintf(stderr, "sondrel-journal: %s takes a whole number, not %s\n",
                             name.c_str(), journals::quoted(value).c_str());
                return false;
            }
            const long long n = std::stoll(value);
            (name == "--wu" ? a.wu : name == "--result" ? a.result : a.error_mask) = n;
        }
    }
    a.words.assign(args.begin() + static_cast<long>(i), args.end());
    return true;
}

// The words of a daemon form: BOINC's output file paths are absolute, so a word of digits is
// the id the daemon passes and DIGITS.DIGITS its runtime.
void sort_daemon_words(const std::vector<std::string>& words, std::optional<long long>& id,
                       std::vector<std::string>& files) {
    for (const std::string& word : words) {
        if (!id && all_digits(word)) {
            id = std::stoll(word);
        } else if (!is_runtime(word)) {
            files.push_back(word);
        }
    }
}

int validate_command(const std::vector<std::string>& args) {
    Arguments a;
    if (!parse_options(args, 0, a, false)) return 2;
    std::optional<long long> result_id;
    std::vector<std::string> files;
    sort_daemon_words(a.words, result_id, files);
    if (files.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    return check_command(files);
}

// In a BOINC project, the canonical result's host, user and received time from the project's
// own database: the journal's host id is only what the uploader claims. Outside a project (a
// journal assimilated by hand) the claim stands. False, with the message written, when the
// project's database cannot say: the daemon stops and the work unit waits for a retry, never
// imported on its claim alone.
bool vouch_for_host(journals::Origin& origin) {
    std::string why;
    const std::string project = journals::find_boinc_project(why);
    if (project.empty()) {
        if (why.empty()) return true;
        std::fprintf(stderr, "sondrel-journal: %s\n", journals::quoted(why).c_str());
        return false;
    }
    journals::BoincDatabaseConfig config;
    if (!journals::read_boinc_database_config(project, config, why)) {
        std::fprintf(stderr, "sondrel-journal: %s\n", journals::quoted(why).c_str());
        return false;
    }
    const journals::CanonicalLookup lookup =
        journals::canonical_result(config, origin.work_unit, origin.result);
    if (!lookup.found) {
        std::fprintf(stderr, "sondrel-journal: %s\n", journals::quoted(lookup.error).c_str());
        return false;
    }
    origin.result = lookup.found->result;
    origin.host = lookup.found->host;
    origin.user = lookup.found->user;
    if (lookup.found->received > 0) origin.received = lookup.found->received;
    return true;
}

// `daemon`: called by BOINC's script assimilator under the daemon's name.
int assimilate_command(const std::string& program, const std::vector<std::string>& args,
                       bool daemon) {
    Arguments a;
    if (!parse_options(args, 0, a, true)) return 2;
    std::string url = a.db;
    if (!a.db_given) {
        std::string why;
        std::optional<std::string> configured = configured_database(program, why);
        if (!configured) {
            std::fprintf(stderr, "sondrel-journal: %s\n", journals::quoted(why).c_str());
            return 2;
        }
        url = *configured;
    }
    if (a.error_mask) {
        // A work unit that ended without a canonical result: --error MASK WU_ID.
        if (a.words.size() != 1 || !all_digits(a.words[0])) {
            std::fputs(usage, stderr);
            return 2;
        }
        return journals::failed_work_unit_command(url, std::stoll(a.words[0]), *a.error_mask);
    }
    journals::Origin origin;
    origin.work_unit = a.wu;
    origin.result = a.result;
    std::vector<std::string> files;
    sort_daemon_words(a.words, origin.work_unit, files);
    if (files.empty() && (origin.work_unit || daemon)) {
        // BOINC's script assimilator names no file when the canonical result lists none; its
        // pass goes on to the next work unit only when this one is done with.
        return journals::missing_output_command(url, origin.work_unit, origin.result);
    }
    if (files.empty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    if (!vouch_for_host(origin)) return 2;
    return journals::import_command(url, files, origin);
}

std::string base_name(const std::string& program) {
    return std::filesystem::path(program).filename().string();
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 0 ? argv[0] : "sondrel-journal";
    std::vector<std::string> args(argv + 1, argv + argc);
    const std::string name = base_name(program);
    if (name.rfind("sondrel_validate", 0) == 0) return validate_command(args);
    if (name.rfind("sondrel_assimilate", 0) == 0) return assimilate_command(program, args, true);

    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(usage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    const std::string command = args[0];
    const std::vector<std::string> rest(args.begin() + 1, args.end());
    if (command == "validate") return validate_command(rest);
    if (command == "assimilate") return assimilate_command(program, rest, false);

    Arguments a;
    a.db = "journals.db";
    if (!parse_options(args, 1, a, false)) return 2;
    if (command == "check" && !a.words.empty()) return check_command(a.words);
    if (command == "import" && !a.words.empty()) {
        journals::Origin origin;
        origin.work_unit = a.wu;
        origin.result = a.result;
        return journals::import_command(a.db, a.words, origin);
    }
    if (command == "report" && !a.out.empty() && a.words.empty())
        return journals::report_command(a.db, a.out, {a.task, a.since, a.until}, a.csv);
    if (command == "prune" && a.before && a.words.empty())
        return journals::prune_command(a.db, *a.before);
    std::fputs(usage, stderr);
    return 2;
}
