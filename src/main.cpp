#include "frame/driver.h"
#include "frame/startup.h"

int main(int argc, char** argv) {
    start_task(argc, argv);
    run_cycles();
}
