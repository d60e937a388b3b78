// Collection state (the `cache` file) and task progress (the `checkpoint` file).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "frame/table.h"

using TextTable = KeyedTable<std::string>;
using RealTable = KeyedTable<double>;
using CountTable = KeyedTable<int>;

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

// What the cache carries about the task that wrote it, after the tables. The cache is written
// before the checkpoint, so a restart that finds its own mark here knows the cycle the tables
// describe even when the checkpoint lags behind, and can finish an interrupted end of task.
// Old readers skip these lines; a cache without them loads as before.
struct TaskMark {
    std::string task;  // who wrote the cache; empty: no mark
    int cycle_counter = 0;
    int64_t cycle_start = 0;
    std::vector<std::string> active_tasks;         // the last survey's active task list
    std::map<std::string, std::string> resources;  // resources text by Run key
    // The length the task's journal had reached when the cache was written; -1 when the cache
    // does not say. A journal shorter than this, or missing, belongs to another task.
    int64_t journal_size = -1;
    // The digest of the journal's first bytes (journal_head_digest of journal_size): a journal
    // that starts otherwise belongs to another task, however long it is. Absent from caches
    // written before it was kept, which are matched by the length alone.
    std::optional<uint64_t> journal_digest;
    // Set once the end-of-task block is decided: the journal's length before it, and its lines.
    bool ending = false;
    int64_t journal_length = 0;
    std::vector<std::string> end_block;
};

// The task start-up data from the client (all-zero in test mode); boinc_api.h defines it.
struct APP_INIT_DATA;
extern APP_INIT_DATA init_data;

extern CollectionState collection;
extern TaskProgress progress;
// The mark written with the cache at each checkpoint, and the one found in the cache at start-up.
extern TaskMark task_mark;
extern TaskMark found_mark;
// The cycle that the cache on disk describes for this task: the one restored at start-up, then
// the one of each cache written. The checkpoint never goes beyond it.
extern TaskProgress cache_progress;

// Paths of the task's files, set at start-up.
struct TaskFiles {
    std::string output_path;
    std::string checkpoint_path;
    std::string cache_path;
    std::string task;  // the task's own name in the cache's mark
    // The system's error number for a cache that exists and could not be read at start-up: it
    // is then never replaced in this process run, so its data stays for a run that can read it.
    int cache_unreadable = 0;
};
extern TaskFiles task_files;

// The whole cache text, exactly as it is written to the file.
std::string cache_text(const CollectionState& state);
// The mark's lines, as they follow the tables in the cache; empty without a task name.
std::string mark_text(const TaskMark& mark);
// Writes `collection` and `task_mark` to task_files.cache_path, atomically: 0 on success, 1 on
// failure (the previous file is then left untouched).
int write_cache();
// Adds the tables to `collection` and puts the file's mark in `found_mark`. False on a read
// error.
bool load_cache(FILE* stream);
// Removes the cache's temporary files left by processes killed while writing them; those of
// running processes (another task sharing the cache) stay.
void remove_stale_cache_temps();
// Removes the checkpoint's temporary file that a killed run of this task left in its slot.
void remove_stale_checkpoint_temp();
// Writes the cache, then, only when the cache is in place, `progress` to the checkpoint:
// 0, 1, or errno of a failed replacement of the checkpoint.
int write_checkpoint();
int64_t read_checkpoint_line(FILE* stream);
// Empties the tables that belong to one task of this program.
void clear_task_tables();
