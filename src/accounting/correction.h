// Correction factor: scales a cycle's run count down when the executing tasks oversubscribe.
#pragma once

extern double correction_factor;

void compute_correction_factor();
