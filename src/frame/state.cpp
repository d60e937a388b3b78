#include "frame/state.h"

CollectionState collection;
TaskProgress progress;
TaskFiles task_files;

std::string cache_text(const CollectionState&) { return {}; }
int write_cache() { return 1; }
void load_cache(FILE*) {}
int write_checkpoint() { return 1; }
int64_t read_checkpoint_line(FILE*) { return 0; }
void clear_task_tables() {}
