#pragma once

// A loopback port free at the moment of asking; 0 when none could be found.
int free_port();
