// The paced session: the loader on the line, its wire log, capture and image.
#pragma once

#include "options.h"

namespace sim {

// Runs one session and returns the process's exit status.
int run_session(const Options& opt);

} // namespace sim
