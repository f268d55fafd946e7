// The line settings this run applied, and another process changing them.
//
//   settings_keep(fd, asked)   right after they are applied: whether the port
//                              took them (if not, says so: -1), and what later
//                              readings are compared with
//   settings_changed()         whether the port's settings now differ from those
//   report_settings_change()   says so, once, naming what changed; true if they did
//
// Termios belongs to the port, not to a descriptor: a daemon that opens the
// port and sets its own speed or CR/NL mapping changes this run's line as
// well, and every byte after that leaves wrong (at a speed the loader does
// not listen at, or with a CR before each LF), while the tool's own counts
// and the loader's answers may look as if nothing happened. Compared are the
// fields that shape the bytes: speed and the control, input, output and
// local flags, VMIN and VTIME. A port whose settings cannot be read (no
// terminal, hung up) is never found changed: the check can only stay silent,
// not accuse.
//
// A call that applies settings can succeed and not do its job: a port whose
// settings root has locked (TIOCSLCKTRMIOS: a console, a board's own init
// scripts) keeps the locked bits, and a driver keeps what it cannot do. At
// any other speed, size, parity or processing the loader hears nothing it
// can take, so such a run can only fail, 8 s later, blaming the loader.
#pragma once

struct termios;

int settings_keep(int fd, const struct termios& asked);
bool settings_changed();
bool report_settings_change();
