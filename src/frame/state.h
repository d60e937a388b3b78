// Collection state (the `cache` file) and task progress (the `checkpoint` file).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

using TextTable = std::map<std::string, std::string>;
using RealTable = std::map<std::string, double>;
using CountTable = std::map<std::string, int>;

struct CollectionState {
    TextTable Delai, Check, Conso;
    RealTable File;
    TextTable Upload, Download, Occupation, Result, Duree;
    CountTable Nb_file_result;
    RealTable Size_file_result;
    TextTable Dir, Dl_app, Project;
    RealTable Ecart_releve, Prochain_releve;
    CountTable New_wu;  // key word "New wu" in the cache file
    TextTable App, Platform;
    RealTable Run;
    std::vector<std::string> Active_project;
    int64_t Last_new_wu = 0;
};

struct TaskProgress {
    int cycle_counter = 0;
    int64_t cycle_start = 0;
    int64_t run_start = 0;
};

extern CollectionState collection;
extern TaskProgress progress;

// Paths of the task's files, set at start-up.
struct TaskFiles {
    std::string output_path;
    std::string checkpoint_path;
    std::string cache_path;
};
extern TaskFiles task_files;

// The whole cache text, exactly as it is written to the file.
std::string cache_text(const CollectionState& state);
// Writes `collection` to task_files.cache_path, atomically: 0 on success, 1 on failure
// (the previous file is then left untouched).
int write_cache();
void load_cache(FILE* stream);
// Writes `progress` to the checkpoint, then the cache: 0, 1, or errno of a failed rename.
int write_checkpoint();
int64_t read_checkpoint_line(FILE* stream);
// Empties the tables that belong to one task of this program.
void clear_task_tables();
