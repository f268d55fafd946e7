// The pseudo-terminal that stands in for the serial port, and its link.
#pragma once

#include <string>

namespace sim {

struct Pty {
    int master = -1; // non-blocking; the loader's end of the line
    int slave = -1;  // our own descriptor of the programmer's end
    std::string slave_name;

    void close(); // hangs up the programmer's end
};

// A raw pseudo-terminal with junk stray bytes queued for its first reader.
// Dies when it cannot make one.
Pty open_pty(unsigned long junk);
// Points a symbolic link at path to the slave; an existing link is replaced,
// anything else is not. Dies when it cannot.
void link_pty(const Pty& pty, const std::string& path);

} // namespace sim
