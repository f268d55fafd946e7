// Test helpers: running programs, temporary files, and the loader simulator.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <vector>

#include "damage_text.h"

namespace harness {

struct RunResult {
    int status = -1;        // exit code, or 128 + signal number
    std::string out, err;   // the child's stdout and stderr bytes, exact
    double seconds = 0;     // wall time from start to exit
    bool timed_out = false; // killed after timeout_s
};

// Runs argv[0] (a path) with argv, no shell; stdin from /dev/null; the
// environment is inherited unchanged. A child still running after timeout_s
// is killed with its process group.
RunResult run(const std::vector<std::string>& argv, double timeout_s = 60);

std::string read_file(const std::string& path); // "" when missing
void write_file(const std::string& path, const std::string& bytes);

// A fresh private directory per call, under $TMPDIR or /tmp. They are removed
// when the test program ends, unless a test failed (to look at) or
// ISP51_KEEP_TEMP is set.
std::string temp_dir();

// The simulator built with these tests.
std::string sim_path();

// The bytes a correct programmer sends for `image`, preamble to final 00.
std::string session_wire(const std::string& image);
// The 4-byte size field for an image of `size` bytes.
std::string size_field(size_t size);
// A byte string from a list of byte values.
std::string bytes(std::initializer_list<int> values);

// ---- What the tool prints ----------------------------------------------------

// Step (3)'s progress field once `blocks` blocks of an image of `size` bytes
// went out (the head and the percentages below 100).
std::string progress(int size, int blocks);
// stderr of a loader that answered `answered` blocks and then went quiet:
// two silent blocks, or the last one, the wait after it and 2 s more, end
// the run, and the line names the first block without an answer; the advice
// follows.
std::string lost_loader_stderr(int size, int answered, const std::string& port);
// Step line 1 of an image that is refused or cannot be read.
std::string step1_refused(const std::string& path);

// What is refused at step (1) that is no file of records: ElfForNone is
// an ELF file for no machine, or for the 8051 (made Intel HEX with
// objcopy), ElfOther one for another machine.
enum class ObjectFile {
    ElfForNone, ElfOther, Omf, Library, Gzip, Bzip2, Xz, Zstd, Lz4, Compress, Lzip, Lzma, Zip, SevenZip, Rar, Tar,
    Text
};
// The lines after step (1)'s [ NG ] for such a file, with the command that
// makes what isp51 takes, where there is one.
std::string object_file_lines(const std::string& path, ObjectFile kind);
// The line for a file that may be a firmware's binary after all: the
// command that makes it Intel HEX.
std::string binary_after_all(const std::string& path);
// What a compressed file is unpacked into: the name without its suffix.
std::string unpacked_name(const std::string& path, ObjectFile kind);
// The command in such lines: what follows "give isp51 NAME: " in the last
// line that has one, or "" when none has.
std::string advised_command(const std::string& lines);
// path as one word of a POSIX shell command: as it is when it holds only
// letters, digits and %+,-./:=@_, else in single quotes; after ./ when it
// starts with '-' or '@'.
std::string shell_word(const std::string& path);
// The lines after step (1)'s [ NG ] for a flat binary of `size` bytes, too
// large for the loader; `fill` and `before`: the run of padding at its end
// and the bytes before it, when the tool names them (before > 0).
std::string too_large_lines(const std::string& path, unsigned long long size, int fill = 0, int before = 0);

// Of a file of records that is read: the line after step (1)'s OK, for an
// image whose lowest written address is `low` and highest `high`.
std::string records_read_line(const std::string& path, bool intel, unsigned low, unsigned high);
// Of one that is refused: why, with the line (from 1) where it shows. The
// numbers: the address (High, Conflict), the count and the records found
// (Counted), the line the records start at (AfterText).
using damage_text::Damage;
std::string damage_lines(const std::string& path, Damage damage, bool intel = true, int line = 0, unsigned a = 0,
                         unsigned b = 0);

// Where a run was when SIGINT or SIGTERM or a failure stopped it: Check
// once the loader has answered something, CheckSilent before.
enum class Stage { Start, Check, Blocks, Reset, CheckSilent };
// The line that says where a run stopped and what the 8051 is left in, with
// verb "interrupted", "terminated" or (a failure) "stopped"; block and blocks
// only for Stage::Blocks.
std::string where_line(const std::string& verb, Stage stage, int block = 0, int blocks = 0);
// The line a run stopped by sig prints.
std::string stopped_line(int sig, Stage stage, int block = 0, int blocks = 0);

// The advice that ends a failed run whose cause is known.
enum class Next { Image, NoAnswer, Quiet, Version, Late, Lost, Echo, LineErrors, OtherProcess, HungUp, Removed };
std::string next_step(Next cause, const std::string& port);
// The line of a port hung up under the run.
std::string hung_up_line(const std::string& port);

class Sim {
public:
    // Starts `isp51-sim --link link --out D/image --log D/log --capture D/wire`
    // plus options, D a fresh temp dir; removes a stale link first; waits until
    // the link exists (fails the test via ADD_FAILURE and returns if it does
    // not within 5 s).
    Sim(const std::string& link, const std::vector<std::string>& options);
    ~Sim(); // SIGKILLs a still running simulator
    Sim(const Sim&) = delete;
    Sim& operator=(const Sim&) = delete;

    // Waits up to grace_s for the simulator to exit on its own, then SIGTERM;
    // returns its exit status (128 + signal if it died of one). Idempotent.
    int finish(double grace_s = 2.0);
    bool running();               // not exited yet
    std::string image() const;    // --out contents
    std::string wire() const;     // --capture contents: every byte the tool sent
    std::string log() const;      // --log contents
    std::string err() const;      // the simulator's stderr (summary, protocol errors)
    std::string out() const;      // the simulator's stdout (boot output)
    const std::string& dir() const { return dir_; }

private:
    bool reap(double wait_s); // true once the child is reaped
    std::string dir_;
    pid_t pid_ = -1;
    int status_ = -1;
};

// The programmer's end of the simulator's port, opened raw as the tool does
// (without discarding what is queued in it).
class Port {
public:
    explicit Port(const std::string& path); // ADD_FAILURE when it cannot open
    ~Port();
    Port(const Port&) = delete;
    Port& operator=(const Port&) = delete;

    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    bool send(const std::string& bytes); // all of it, false on error
    // Up to n bytes, whatever came by timeout_s.
    std::string recv(size_t n, double timeout_s = 2.0);
    // Everything until nothing came for quiet_s.
    std::string recv_all(double quiet_s);
    // True once the other end has gone (hangup or read error), waiting up to timeout_s.
    bool wait_hangup(double timeout_s);
    bool hung_up() const { return hung_up_; }

private:
    int fd_ = -1;
    bool hung_up_ = false;
};

double now_seconds(); // monotonic

} // namespace harness
