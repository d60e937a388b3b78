// sondrel-journal: checks, imports and reports on the journals that hosts upload.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "journal/check.h"
#include "journal/import.h"
#include "journal/report.h"

namespace {

constexpr char usage[] =
    "usage: sondrel-journal check FILE...\n"
    "       sondrel-journal import [--db URL] FILE...\n"
    "       sondrel-journal report [--db URL] --out report.html [--task NAME]\n"
    "URL: a SQLite file path (default journals.db) or postgresql://...\n"
    "Exit status: 0 all valid (imported, written), 1 a journal is invalid, 2 a file cannot be\n"
    "read or the database cannot be used.\n";

int check_command(const std::vector<std::string>& files) {
    int status = 0;
    for (const std::string& file : files) {
        journals::CheckResult result = journals::check_file(file);
        std::fputs(journals::format_problems(file, result).c_str(), stdout);
        if (result.status > status) status = result.status;
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs(usage, args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    const std::string command = args[0];
    std::string db = "journals.db", out, task;
    std::vector<std::string> files;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--db" || a == "--out" || a == "--task") && i + 1 < args.size()) {
            (a == "--db" ? db : a == "--out" ? out : task) = args[++i];
        } else if (a.rfind("--db=", 0) == 0) {
            db = a.substr(5);
        } else if (a.rfind("--out=", 0) == 0) {
            out = a.substr(6);
        } else if (a.rfind("--task=", 0) == 0) {
            task = a.substr(7);
        } else if (a.rfind("--", 0) == 0 && a != "--") {
            std::fprintf(stderr, "sondrel-journal: unknown option %s\n%s", a.c_str(), usage);
            return 2;
        } else if (a != "--") {
            files.push_back(a);
        }
    }
    if (command == "check" && !files.empty()) return check_command(files);
    if (command == "import" && !files.empty()) return journals::import_command(db, files);
    if (command == "report" && !out.empty() && files.empty())
        return journals::report_command(db, out, task);
    std::fputs(usage, stderr);
    return 2;
}
