#include "frame/driver.h"
#include "frame/startup.h"
#include "host/gpu/child.h"

int main(int argc, char** argv) {
    // A GPU detection child of the program itself does that and nothing else: no BOINC runtime,
    // no cache, no journal.
    if (is_gpu_detection_child(argc, argv)) run_gpu_detection_child(argc, argv);
    start_task(argc, argv);
    run_cycles();
}
