// The exact layout of each journal record that the task writes, as one set of format strings.
// The record descriptions (records.cpp) take their formats from here, and each writer holds its
// own format string against the same one at compile time (same_layout), so a writer cannot
// drift from what the reader expects.
#pragma once

namespace record_formats {

inline constexpr char method[] = "%s method 3;%d\n";
inline constexpr char longueur_wu[] = "Longueur_wu;%d\n";
inline constexpr char credit_cycle[] = "Credit_cycle;%f;%d\n";
inline constexpr char cycle[] = "%s cycle%d\n";
inline constexpr char hostid[] = "hostid;%d\n";
inline constexpr char p_model[] = "p_model;%s;%d;%d\n";
inline constexpr char edd[] = "edd;%s;%s\n";
inline constexpr char gpu[] = "GPU;%s;%d;%s;%d;%d;%d\n";
inline constexpr char delai[] = "%d;delai;%s;%s|%s;;%s;%s\n";
inline constexpr char resources[] = "%d;resources;%s;%s;%s\n";
inline constexpr char active_project[] = "%d;active_project;%s;%s;%d;%d;%s\n";
inline constexpr char projet[] = "projet;%s;%s\n";
inline constexpr char upload[] = "%d;upload;%s\n";
inline constexpr char download[] = "%d;download;%s\n";
inline constexpr char conso[] = "%d;conso|%s;%s\n";
inline constexpr char check[] = "%d;check|%s;%s\n";
inline constexpr char occupation[] = "%d;occupation;%s\n";
inline constexpr char duree[] = "%d;duree|%s;%s;\n";
inline constexpr char run_finished[] = "%d;run;%s;%s;%d;%s;\n";
inline constexpr char run_finished_bare[] = "%d;run;%s;%s;%d;\n";
inline constexpr char new_wu[] = "%d;New_wu;%s;%d\n";
inline constexpr char dl_app[] = "%d;Dl_app;%s;\n";
inline constexpr char run_end[] = "%d;run;%s;%d;%s\n";
inline constexpr char run_end_bare[] = "%d;run;%s;%d\n";
inline constexpr char activetask[] = "Activetask\t%s\n";
inline constexpr char cache_wait[] = "%s attente cache;%s;%d\n";
inline constexpr char cache_unlocked[] = "%s cache sans verrou;%s\n";

// Whether a writer's format string gives the same line as a record's format: the same text and
// the same conversions, where an integer conversion of any width ("%d", "%lld") counts as one.
constexpr bool same_layout(const char* writer, const char* record) {
    auto integer_length = [](const char* p) -> int {
        if (p[0] != '%') return 0;
        if (p[1] == 'd') return 2;
        if (p[1] == 'l' && p[2] == 'd') return 3;
        if (p[1] == 'l' && p[2] == 'l' && p[3] == 'd') return 4;
        return 0;
    };
    while (*writer != '\0' && *record != '\0') {
        const int w = integer_length(writer);
        const int r = integer_length(record);
        if (w != 0 && r != 0) {
            writer += w;
            record += r;
        } else if (*writer == *record) {
            ++writer;
            ++record;
        } else {
            return false;
        }
    }
    return *writer == *record;
}

}  // namespace record_formats
