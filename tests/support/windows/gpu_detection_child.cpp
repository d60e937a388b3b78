// What sondrel.exe does when started as a GPU detection child, for the Windows test build, which
// has no BOINC library to link the whole program with.
#include "host/gpu/child.h"

int main(int argc, char** argv) {
    if (is_gpu_detection_child(argc, argv)) run_gpu_detection_child(argc, argv);
    return 1;
}
