// Loading the cache and the checkpoint: the input is the cache file, a NUL byte, then the
// checkpoint file. What is loaded must also write out and load back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/state.h"

namespace {

void load_cache_text(const std::string& text) {
    collection = CollectionState{};
    if (text.empty()) return;
    FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!stream) std::abort();
    load_cache(stream);
    std::fclose(stream);
}

void load_checkpoint_text(const std::string& text) {
    progress = TaskProgress{};
    if (text.empty()) return;
    FILE* stream = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (!stream) std::abort();
    progress.cycle_counter = static_cast<int>(read_checkpoint_line(stream));
    progress.cycle_start = read_checkpoint_line(stream);
    progress.run_start = read_checkpoint_line(stream);
    std::fclose(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\0');
    load_cache_text(input.substr(0, split));
    load_checkpoint_text(split == std::string::npos ? "" : input.substr(split + 1));

    const std::string written = cache_text(collection);
    load_cache_text(written);
    if (cache_text(collection) != written) {
        std::fprintf(stderr, "the cache does not load back to what was written:\n%s\n",
                     written.c_str());
        std::abort();
    }
    clear_task_tables();
    cache_text(collection);
    return 0;
}
