// Another process on the port, and trouble on the line, from the UART's own
// counts.
//
//   watch_start()               the counts just before the preamble
//   output_balance(with_queue)  bytes sent since then that this run never wrote
//                               (another writer), or, negative, bytes this run
//                               wrote that were neither sent nor queued
//                               (discarded by another process)
//   report_output_balance(n)    says which
//   output_left()               after the reset: whether all of this run's
//                               output left the port, still up and set as it
//                               was, within 1 s; if not, says so (a hang-up is
//                               left to the port's own report)
//
// The counts are used only on a serial-core port (see counts_of_serial_core).
//   report_foreign_reads()      says why answers went missing, if another process
//                               is the reason: it changed the line settings,
//                               stopped the output, or read the answers
//   report_port_trouble()       after a failed run: whatever of the above and
//                               of the line errors has not been said yet; after
//                               a change of settings, that alone
//
// The loader's stream is the port's: any process that has the port open can
// write into it or read the answers out of it, and the lock that keeps two
// runs of this tool apart means nothing to a daemon. A serial-core UART
// counts every byte it sends and receives and every line error (TIOCGICOUNT),
// and tells what its queues hold (TIOCOUTQ, TIOCINQ), to any holder of the
// port. Set against the bytes this run wrote and read (`traffic`), the counts
// show another writer or reader for certain, never by guess: every reading
// is taken in the order whose race can only hide a foreign byte, not invent
// one. Another holder's flush of the output (tcflush) counts nothing: the
// bytes it took from the queue show only as written but neither sent nor
// queued, and the loader, which takes bytes as they come, would take the
// next block's in their place. A port that keeps no counts (a pseudo-terminal, an old driver) is not
// watched, and every check here then finds nothing, without a system call.
#pragma once

void watch_start();
int output_balance(bool with_queue);
void report_output_balance(int balance);
bool output_left();
bool report_foreign_reads();
void report_port_trouble();
