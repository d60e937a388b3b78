#include "accounting/run_accounting.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "accounting/correction.h"
#include "frame/clock.h"
#include "frame/state.h"
#include "frame/text.h"
#include "host/host.h"
#include "platform/platform.h"

namespace {

// Appends one element to a task's list; the first element comes after the description.
void append_reading(TextTable& table, const std::string& name, const std::string& description,
                    const std::string& element) {
    auto found = table.find(name);
    if (found != table.end()) {
        found->second += ";" + element;
    } else {
        table[name] = description + ";" + element;
    }
}

}  // namespace

// The slot directories lie beside our own slot, the working directory. The path is built at
// whatever length the data directory needs.
std::string slots_directory() {
    std::string cwd = platform::current_dir();
    std::replace(cwd.begin(), cwd.end(), '\\', '/');
    size_t last_slash = cwd.rfind('/');
    if (last_slash == std::string::npos) return {};
    return cwd.substr(0, last_slash + 1);
}

void account_executing_task(const RESULT& result, const std::string& name,
                            const std::string& description, const std::string& slot_path) {
    collection.Run[name + ";" + description] += correction_factor;

    // Each table is searched once per task: the survey runs this for every executing task.
    auto interval = collection.Ecart_releve.find(name);
    auto next = collection.Prochain_releve.find(name);
    if (interval == collection.Ecart_releve.end()) {
        interval =
            collection.Ecart_releve
                .emplace(name, (result.elapsed_time + result.estimated_cpu_time_remaining) / 1000)
                .first;
        next = collection.Prochain_releve.insert_or_assign(name, 0.0).first;
    }

    double due = next != collection.Prochain_releve.end() ? next->second : 0.0;
    if (static_cast<double>(now) > due) {
        const double next_time = static_cast<double>(now) + interval->second;
        if (next != collection.Prochain_releve.end()) {
            next->second = next_time;
        } else {
            collection.Prochain_releve.emplace(name, next_time);
        }
        take_reading(result, name, description, slot_path);
    }
}

void take_reading(const RESULT& result, const std::string& name, const std::string& description,
                  const std::string& slot_path) {
    if (!slot_path.empty()) {
        // A slot that cannot be measured whole reads 0, as one that cannot be read at all.
        double bytes = 0.0;
        platform::directory_size(slot_path, bytes);
        char size_text[64];
        std::snprintf(size_text, sizeof size_text, "%g", bytes * (1.0 / 1024));
        append_reading(collection.Occupation, name, description, size_text);
    }

    append_reading(collection.Conso, name, description,
                   truncated_text(result.working_set_size_smoothed));

    const std::string cpu_times =
        truncated_text(result.current_cpu_time) + "|" + truncated_text(result.checkpoint_cpu_time);
    // An empty model text begins no Check list; a later reading taken with the model does.
    auto check = collection.Check.find(name);
    if (check != collection.Check.end()) {
        check->second += ";" + cpu_times;
    } else if (!host.model.empty()) {
        collection.Check.emplace(name, description + ";" + cpu_times);
    }
}
