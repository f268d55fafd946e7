// The command run against the loader once it is ready (isp51-sim ... -- COMMAND):
// the programmer never opens the port before its link exists.
#pragma once

#include <string>
#include <vector>

namespace sim {

// Starts argv with this process's standard streams. Dies when it cannot.
void start_command(const std::vector<std::string>& argv);
// Readable once the command has ended; -1 when there is none.
int command_fd();
// True once the command has ended (it is reaped then).
bool command_ended();
// Waits for the command to end, passing on to it the stop signal that ended
// the session and any that come meanwhile, and says how it ended. Does
// nothing when there is no command.
void end_command();
// What isp51-sim exits with: the command's status when it is not 0 (128 + N
// for a command killed by signal N), otherwise the session's.
int exit_status(int session_status);

} // namespace sim
