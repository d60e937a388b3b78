#include "frame/startup.h"

APP_INIT_DATA init_data;

void start_task(int, char**) {}
