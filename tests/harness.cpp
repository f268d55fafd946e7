/*
 * Gives the tests child processes, temporary directories, a simulator with its port, and the texts
 * and byte streams they expect. run and Sim both start programs through spawn, which puts the
 * child in its own process group; run collects the output through pipes, while Sim sends it to
 * files in a fresh directory that its accessors read back. A Sim has to be built before a Port
 * opens its link, because the constructor waits for that link to appear. Deadlines are all
 * measured with now_seconds. The text builders call one another, so a change of wording in one
 * shows up in its callers.
 */
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#ifndef ISP51_SIM_PATH
#error "ISP51_SIM_PATH must name the simulator binary"
#endif

namespace harness {
namespace {

// Folds a wait status into one number the way a shell does: exit code 3 gives 3, death by SIGKILL
// (9) gives 137. The -1 matches the initial status of RunResult and Sim, so it reads as "no exit
// known".
int decode_status(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

// The pointers borrow the strings of argv, which must outlive the result and stay unchanged. execv
// finds the end of the list by the null pointer pushed last.
std::vector<char*> c_argv(const std::vector<std::string>& argv)
{
    std::vector<char*> v;
    for (const std::string& a : argv)
        v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// Only async-signal-safe calls between fork and exec. The child gets its own
// process group, so that a kill reaches whatever it starts, and dies with us,
// so that a crashed test leaves no simulator behind holding its link.
pid_t spawn(const std::vector<std::string>& argv, int out_fd, int err_fd)
{
    // Built before the fork because it allocates: in the child, another thread's lock on the heap
    // could be held for good.
    std::vector<char*> args = c_argv(argv);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    // Returns in the parent, with the child's pid or with -1 when fork failed; the code below runs
    // in the child alone.
    if (pid != 0)
        return pid;
    setpgid(0, 0);
    // The kernel ties this signal to the thread that forked, so a child started from a short-lived
    // thread is terminated when that thread ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The stop signals at their defaults, whatever the test program got: a
    // suite started as a background job of a shell without job control
    // would otherwise hand every tool an ignored SIGINT, and the cases that
    // stop a run with it would fail for that alone.
    signal(SIGINT, SIG_DFL);
    signal(SIGQUIT, SIG_DFL);
    // If the parent died before prctl took effect, no signal will come; the changed parent pid
    // gives that away.
    if (getppid() != parent)
        _exit(127);
    const int in = open("/dev/null", O_RDONLY);
    // dup2 clears close-on-exec on the copies, so the child keeps 0, 1 and 2 while the callers'
    // O_CLOEXEC originals vanish at the exec.
    if (in < 0 || dup2(in, 0) < 0 || dup2(out_fd, 1) < 0 || dup2(err_fd, 2) < 0)
        _exit(127);
    execv(args[0], args.data());
    // Reached when execv failed. _exit skips the atexit handlers, so the child does not run
    // remove_temp_dirs on directories the parent still uses. A program that cannot be started thus
    // shows up as status 127.
    _exit(127);
}

// Directories to delete at exit; mu guards dirs, since tests may call temp_dir from several
// threads.
struct TempDirs {
    std::mutex mu;
    std::vector<std::string> dirs;
};

TempDirs& temp_dirs()
{
    static TempDirs* t = new TempDirs; // outlives every static destructor
    return *t;
}

void remove_temp_dirs()
{
    if (std::getenv("ISP51_KEEP_TEMP") || ::testing::UnitTest::GetInstance()->Failed())
        return;
    std::lock_guard<std::mutex> lock(temp_dirs().mu);
    for (const std::string& d : temp_dirs().dirs) {
        std::error_code ec;
        // The error_code overload reports a failure instead of throwing, so one stubborn directory
        // neither ends the exit handler nor keeps the others from being removed.
        std::filesystem::remove_all(d, ec);
    }
}

// Uses lstat so that the link itself is examined: a dangling link counts as present, and a link to
// a device is not mistaken for the device.
bool is_symlink(const std::string& path)
{
    struct stat st{};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

} // namespace

double now_seconds()
{
    timespec ts{};
    // The monotonic clock has an arbitrary origin, so only differences between two readings mean
    // anything; in return, setting the system time does not shift a deadline.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Reads both pipes side by side until each reports end of file, then collects the exit status.
// Reading them in turn could deadlock: a child blocked on a full stderr pipe would not finish
// stdout. When a pipe or the fork fails, the test is marked failed and the result keeps status -1.
RunResult run(const std::vector<std::string>& argv, double timeout_s)
{
    RunResult r;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) < 0 || pipe2(err, O_CLOEXEC) < 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    const double start = now_seconds();
    const pid_t pid = spawn(argv, out[1], err[1]);
    // The parent must drop its write ends, or the reads would not see end of file after the child
    // has gone.
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(out[0]);
        close(err[0]);
        return r;
    }
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_pipes = 2;
    const double deadline = start + timeout_s;
    while (open_pipes > 0) {
        const double left = deadline - now_seconds();
        if (left <= 0) {
            r.timed_out = true;
            // The group kill reaches what the child started; the second kill covers a child that
            // has not yet run setpgid and so has no group of its own.
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            break;
        }
        // Rounded up by one millisecond: with 0.4 ms left the product truncates to 0, and poll
        // would spin instead of wait.
        const int n = poll(fds, 2, static_cast<int>(left * 1000) + 1);
        if (n < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; ++i) {
            // A hangup must lead to a read as well, because it can arrive with output still in the
            // pipe; the pipe counts as finished when read returns 0.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            const ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                // poll skips negative descriptors, so the finished pipe stays in the array without
                // waking the loop.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    // Pipes are still open here when the loop ended by timeout or by a poll error.
    for (pollfd& p : fds)
        if (p.fd >= 0)
            close(p.fd);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    r.seconds = now_seconds() - start;
    r.status = decode_status(st);
    return r;
}

// Reads until end of file or an error and returns what it has by then, so a missing, an unreadable
// and an empty file all give "".
std::string read_file(const std::string& path)
{
    std::string s;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        s.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    return s;
}

void write_file(const std::string& path, const std::string& bytes)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create " << path << ": " << std::strerror(errno);
        return;
    }
    size_t done = 0;
    // write may take only part of the data, so done advances by what was accepted and the rest is
    // offered again.
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
}

std::string temp_dir()
{
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/isp51-test.XXXXXX";
    // mkdtemp replaces the XXXXXX in place, which is why it gets the string's own buffer;
    // afterwards tmpl holds the real name.
    if (!mkdtemp(tmpl.data())) {
        ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
        return "/nonexistent";
    }
    std::lock_guard<std::mutex> lock(temp_dirs().mu);
    // A static initializer runs once, so the exit handler is registered with the first directory
    // and not again for later ones.
    static const bool registered = std::atexit(remove_temp_dirs) == 0;
    (void)registered;
    temp_dirs().dirs.push_back(tmpl);
    return tmpl;
}

std::string sim_path() { return ISP51_SIM_PATH; }

// Builds two zero bytes, then the mixed low and high bytes. For 300 (012Ch) the low byte comes
// from 299 (012Bh), giving 00 00 2B 01; for 256 it gives 00 00 FF 01.
std::string size_field(size_t size)
{
    // The loader wants the low byte of size - 1 but the high byte of size.
    const size_t less = size - 1; // wraps for 0: its low byte is still FF
    return std::string{'\0', '\0', static_cast<char>(less & 0xFF), static_cast<char>((size >> 8) & 0xFF)};
}

std::string session_wire(const std::string& image)
{
    // The lengths are given explicitly in these literals because several contain zero bytes, at
    // which a plain C string would end.
    std::string w("\xF6\x01\xF7", 3);
    w += std::string("\x55\x55\x55\x55\x00\xB2\x00\x03\x5E\x00\x00\xC0\x00\x00\x00\xC2", 16);
    w += size_field(image.size());
    w += std::string(1, '\0');
    // Each block is filled up to 128 bytes with FF and followed by one 00. A 130-byte image makes
    // two blocks, the second with 2 image bytes and 126 of padding, 284 bytes on the wire in all;
    // an empty image makes no block and 26 bytes.
    for (size_t at = 0; at < image.size(); at += 128) {
        std::string block = image.substr(at, 128);
        block.resize(128, '\xFF');
        w += block;
        w += std::string(1, '\0');
    }
    w += std::string("\xCA\x00", 2);
    return w;
}

// ---- Sim -----------------------------------------------------------------------

Sim::Sim(const std::string& link, const std::vector<std::string>& options) : dir_(temp_dir())
{
    // A link left by an earlier run would satisfy the wait below at once, before the new simulator
    // is ready. Anything at that path that is not a symbolic link is left alone.
    if (is_symlink(link))
        unlink(link.c_str());
    std::vector<std::string> argv{sim_path(), "--link", link, "--out", dir_ + "/image", "--log", dir_ + "/log",
                                  "--capture", dir_ + "/wire"};
    argv.insert(argv.end(), options.begin(), options.end());
    const int out_fd = open((dir_ + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int err_fd = open((dir_ + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out_fd < 0 || err_fd < 0) {
        ADD_FAILURE() << "cannot create the simulator's output files in " << dir_;
        if (out_fd >= 0)
            close(out_fd);
        if (err_fd >= 0)
            close(err_fd);
        // pid_ is still -1 here, which the other methods take as "no child": running gives false
        // and finish returns -1 without signalling.
        return;
    }
    pid_ = spawn(argv, out_fd, err_fd);
    close(out_fd);
    close(err_fd);
    if (pid_ < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        return;
    }
    const double deadline = now_seconds() + 5.0;
    while (!is_symlink(link)) {
        // Checked on every turn so that a simulator that dies at startup is reported at once with
        // its stderr, not after the full 5 s.
        if (reap(0)) {
            ADD_FAILURE() << "isp51-sim exited with status " << status_ << " before its link appeared:\n" << err();
            return;
        }
        if (now_seconds() > deadline) {
            ADD_FAILURE() << "isp51-sim made no link at " << link << " within 5 s:\n" << err();
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

Sim::~Sim()
{
    // The guard matters: with pid_ at -1 the second kill would address every process the user may
    // signal.
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        reap(5.0);
    }
}

// Polls waitpid without blocking until the child is collected or wait_s has passed. The deadline
// is tested after waitpid, so reap(0) still makes one full check. True also covers a child that
// was collected before or did not start.
bool Sim::reap(double wait_s)
{
    if (pid_ <= 0)
        return true;
    const double deadline = now_seconds() + wait_s;
    for (;;) {
        int st = 0;
        const pid_t r = waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
            status_ = decode_status(st);
            // Once collected, the pid may be given to another process, so it is forgotten before
            // anyone can signal it again.
            pid_ = -1;
            return true;
        }
        // waitpid no longer knows this child, so there is no status to fetch and status_ keeps its
        // previous value.
        if (r < 0 && errno != EINTR) {
            pid_ = -1;
            return true;
        }
        if (now_seconds() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// Not a mere query: when the child has exited this collects it and stores the status, which a
// later finish returns.
bool Sim::running() { return !reap(0); }

// Escalates in steps: wait grace_s, send SIGTERM and wait up to 10 s, then SIGKILL and a test
// failure. Each later step is reached only while reap says the child is still there, so pid_ is
// valid at each kill. A simulator that dies of SIGTERM gives 143.
int Sim::finish(double grace_s)
{
    if (reap(grace_s))
        return status_;
    kill(pid_, SIGTERM);
    if (reap(10.0))
        return status_;
    ADD_FAILURE() << "isp51-sim ignored SIGTERM for 10 s";
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    reap(5.0);
    return status_;
}

// These accessors read the files afresh at each call, so their contents can still grow while the
// simulator runs; call finish first to see the final state.
std::string Sim::image() const { return read_file(dir_ + "/image"); }
std::string Sim::wire() const { return read_file(dir_ + "/wire"); }
std::string Sim::log() const { return read_file(dir_ + "/log"); }
std::string Sim::err() const { return read_file(dir_ + "/stderr"); }
std::string Sim::out() const { return read_file(dir_ + "/stdout"); }

// ---- Port ----------------------------------------------------------------------

Port::Port(const std::string& path)
{
    // O_NONBLOCK lets send and recv keep their own deadlines, and O_NOCTTY keeps the port from
    // becoming the test program's controlling terminal.
    fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
        return;
    }
    termios tio{};
    if (tcgetattr(fd_, &tio) == 0) {
        // Raw mode stops the terminal layer from echoing, translating or holding back bytes of the
        // binary protocol.
        cfmakeraw(&tio);
        // TCSANOW leaves queued input in place, whereas TCSAFLUSH would throw it away.
        tcsetattr(fd_, TCSANOW, &tio);
    }
}

Port::~Port()
{
    if (fd_ >= 0)
        close(fd_);
}

// Writes in pieces as the port accepts them, with 10 s for the whole string. False can therefore
// mean that a part has already gone out. An empty string succeeds on an open port.
bool Port::send(const std::string& bytes)
{
    size_t done = 0;
    const double deadline = now_seconds() + 10.0;
    while (fd_ >= 0 && done < bytes.size()) {
        const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        if (now_seconds() > deadline)
            return false;
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 10);
    }
    return fd_ >= 0;
}

std::string Port::recv(size_t n, double timeout_s)
{
    std::string got;
    const double deadline = now_seconds() + timeout_s;
    // hung_up_ stays set once seen, so later calls return at once with nothing; bytes gathered
    // before the hangup are still returned.
    while (fd_ >= 0 && !hung_up_ && got.size() < n) {
        const double left = deadline - now_seconds();
        if (left <= 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        const int r = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (r <= 0)
            continue;
        char buf[4096];
        // Asks for no more than is still missing, so bytes beyond n stay queued for the next call.
        const ssize_t k = read(fd_, buf, std::min(sizeof buf, n - got.size()));
        if (k > 0)
            got.append(buf, static_cast<size_t>(k));
        else if (k == 0 || (errno != EAGAIN && errno != EINTR))
            hung_up_ = true;
    }
    return got;
}

// Each recv lasts the full quiet_s unless 4096 bytes arrive sooner, and the first empty one ends
// the loop. With quiet_s at 0.5 and a single byte after 0.1 s, the result comes after about 1 s.
std::string Port::recv_all(double quiet_s)
{
    std::string got;
    for (;;) {
        const std::string more = recv(4096, quiet_s);
        if (more.empty())
            return got;
        got += more;
    }
}

bool Port::wait_hangup(double timeout_s)
{
    const double deadline = now_seconds() + timeout_s;
    while (fd_ >= 0 && !hung_up_ && now_seconds() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        poll(&p, 1, 10);
        if (p.revents & (POLLHUP | POLLERR)) {
            hung_up_ = true;
            break;
        }
        // Pending bytes are read and dropped while waiting, so take what a test needs with recv
        // first.
        if (p.revents & POLLIN) {
            char c;
            const ssize_t k = read(fd_, &c, 1);
            if (k == 0 || (k < 0 && errno != EAGAIN && errno != EINTR))
                hung_up_ = true;
        }
    }
    return hung_up_;
}

// Counts the bytes sent block by block, the last block adding just the remainder. For 300 bytes in
// 3 blocks the counts are 128, 256 and 300, which shows 42% and 85%; 100% is left out. size must
// not be 0 when blocks is above 0.
std::string progress(int size, int blocks)
{
    std::string e = "(3) Programming ...\t\t\t\t[ % ]";
    int count = 0;
    for (int b = 0; b < blocks; ++b) {
        count += size - count < 128 ? size - count : 128;
        if (count * 100 / size < 100) {
            char pct[32];
            // Five backspaces step back over the previous field, since "[ % ]" and "[42%]" are
            // both five characters wide.
            std::snprintf(pct, sizeof pct, "\b\b\b\b\b[%02d%%]", count * 100 / size);
            e += pct;
        }
    }
    return e;
}

std::string lost_loader_stderr(int size, int answered, const std::string& port)
{
    const int blocks = (size + 127) / 128;
    // Up to two blocks go unanswered, fewer at the end of the image. With 1000 bytes (8 blocks)
    // and 3 answered, the run ends at block 5, percentages show for 4 blocks (12, 25, 38, 51), and
    // the message names block 4.
    const int last = std::min(answered + 2, blocks);
    // The block that ends the run shows no percentage.
    return progress(size, last - 1) + " \b\b\b\b\b\b[ NG ]\n" + "isp51: the loader stopped answering at block " +
           std::to_string(answered + 1) + " of " + std::to_string(blocks) + "\n" + next_step(Next::Lost, port);
}

std::string step1_refused(const std::string& path)
{
    return "(1) Load F/W [" + path + "] \t\t\t[ NG ]\n";
}

std::string shell_word(const std::string& path)
{
    const std::string plain = "%+,-./:=@_";
    bool quote = path.empty();
    for (char c : path) {
        const auto u = static_cast<unsigned char>(c);
        // Limiting isalnum to values below 128 makes bytes outside ASCII quoted whatever the
        // locale; the unsigned cast is needed because isalnum is undefined for negative values.
        quote = quote || (!(u < 128 && std::isalnum(u)) && plain.find(c) == std::string::npos);
    }
    // A leading '-' would be taken for an option and '@' for an argument file by some programs;
    // the ./ names the same file without that risk.
    const std::string name = path.starts_with("-") || path.starts_with("@") ? "./" + path : path;
    if (!quote)
        return name;
    std::string word = "'";
    for (char c : name)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

namespace {

struct KindText {
    const char* what;
    const char* suffix;   // of a compressed file
    const char* program;  // its unpacker, given the file alone
    bool safe;            // so given, it replaces nothing and leaves nothing when it fails
};

// Kinds without an unpacker carry empty suffix and program strings. Text leaves the switch and
// takes the return below it, so a value outside the enum would be described as text too.
KindText kind_text(ObjectFile kind)
{
    switch (kind) {
    case ObjectFile::ElfForNone:
    case ObjectFile::ElfOther:
        return {"an ELF file", "", "", false};
    case ObjectFile::Omf:
        return {"an OMF-51 object file", "", "", false};
    case ObjectFile::Library:
        return {"an ar library of object files", "", "", false};
    case ObjectFile::Gzip:
        return {"a gzip file", ".gz", "gunzip", true};
    case ObjectFile::Bzip2:
        return {"a bzip2 file", ".bz2", "bunzip2", true};
    case ObjectFile::Xz:
        return {"an xz file", ".xz", "unxz", true};
    case ObjectFile::Zstd:
        return {"a zstd file", ".zst", "unzstd", true};
    case ObjectFile::Lz4:
        return {"an lz4 file", ".lz4", "unlz4", false};
    case ObjectFile::Compress:
        return {"a compress file", ".Z", "uncompress", true};
    case ObjectFile::Lzip:
        return {"an lzip file", ".lz", "lzip -d", true};
    case ObjectFile::Lzma:
        return {"an lzma file", ".lzma", "unlzma", false};
    case ObjectFile::Zip:
        return {"a zip archive", "", "", false};
    case ObjectFile::SevenZip:
        return {"a 7z archive", "", "", false};
    case ObjectFile::Rar:
        return {"a RAR archive", "", "", false};
    case ObjectFile::Tar:
        return {"a tar archive", "", "", false};
    case ObjectFile::Text:
        break;
    }
    return {"a text file", "", "", false};
}

bool has_controls(const std::string& path)
{
    // The cast keeps bytes from 80h up from counting as control characters where char is signed.
    return std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

// "make it Intel HEX ...", from objcopy with `options`. The output's word
// is the image's with ".hex" after it, inside its quotes or not.
std::string intel_hex_made(const std::string& path, const std::string& options)
{
    std::string line = "make it Intel HEX where it was built, and give isp51 " + path + ".hex";
    if (has_controls(path))
        return line + "; rename it without its control characters first\n";
    const std::string hex = shell_word(path) + ".hex";
    // In the advised command, set -C makes the redirection fail if the output file already exists,
    // so objcopy runs only on a file just created. If objcopy fails, that file is removed again,
    // and false keeps the whole command's status a failure.
    return line + ": (set -C; : > " + hex + ") && { objcopy " + options + " " + shell_word(path) + " " + hex +
           " || { rm -f " + hex + "; false; }; }\n";
}

} // namespace

std::string binary_after_all(const std::string& path)
{
    return "isp51: if " + path + " is a firmware's binary after all, " + intel_hex_made(path, "-I binary -O ihex");
}

// Cuts by length without looking at the characters, so the caller must know that path ends in the
// suffix: fw.ihx.gz becomes fw.ihx. A kind with an empty suffix returns path unchanged.
std::string unpacked_name(const std::string& path, ObjectFile kind)
{
    const std::string suffix = kind_text(kind).suffix;
    return path.substr(0, path.size() - suffix.size());
}

std::string object_file_lines(const std::string& path, ObjectFile kind)
{
    const std::string head = "isp51: " + path + " is ";
    const KindText text = kind_text(kind);
    switch (kind) {
    case ObjectFile::Text:
        return head + "a text file, not firmware (a source file, a map, a script?)\n" + binary_after_all(path);
    case ObjectFile::ElfForNone:
        return head + "an ELF file; " + intel_hex_made(path, "-O ihex");
    case ObjectFile::ElfOther:
        return head + "an ELF file for another machine, not 8051 firmware; give isp51 the firmware's .ihx\n";
    case ObjectFile::Omf:
        return head + "an OMF-51 object file; give isp51 the .ihx beside it" +
               (path.ends_with(".omf") ? ", " + path.substr(0, path.size() - 4) + ".ihx" : "") + "\n";
    case ObjectFile::Library:
        return head + "an ar library of object files; link the firmware with it, and give isp51 the .ihx\n";
    case ObjectFile::Zip:
    case ObjectFile::SevenZip:
    case ObjectFile::Tar:
        return head + text.what + "; unpack it, then give isp51 the firmware it holds\n";
    case ObjectFile::Rar:
        return head + text.what + "; unpack it, then give isp51 the firmware it holds\n";
    default:
        break;
    }
    const std::string suffix = text.suffix;
    // A ready command is given only if the unpacker qualifies, the name ends in its suffix with
    // something before it, and no control character is in it. fw.ihx.gz gets "gunzip fw.ihx.gz";
    // otherwise the fallback below names just the program, and advised_command finds nothing in
    // it.
    if (text.safe && path.size() > suffix.size() && path.ends_with(suffix) && !has_controls(path))
        return head + text.what + "; unpack it, then give isp51 " + unpacked_name(path, kind) + ": " + text.program +
               " " + shell_word(path) + "\n";
    return head + text.what + "; unpack it (" + text.program + "), then give isp51 what it holds\n";
}

std::string advised_command(const std::string& lines)
{
    std::string command;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line);) {
        const size_t give = line.find(" give isp51 ");
        // The search for ": " starts at the phrase, so the "isp51: " that opens the line is not
        // taken for the command's start. A missing phrase is passed on as npos.
        const size_t at = give == std::string::npos ? give : line.find(": ", give);
        if (at != std::string::npos)
            command = line.substr(at + 2);
    }
    return command;
}

std::string too_large_lines(const std::string& path, unsigned long long size, int fill, int before)
{
    std::string lines = "isp51: " + path + " is " + std::to_string(size) + " bytes; the loader takes at most 65535\n";
    if (before > 0) {
        // Room for two digits and the terminator, so fill is expected to be a byte value from 0 to
        // 255.
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", fill);
        lines += "isp51: " + path + " is all " + hex + " from offset " + std::to_string(before) +
                 " on, padding to the size of a ROM?: make the binary where the firmware is built with makebin -p -s 65536\n";
    }
    return lines;
}

std::string records_read_line(const std::string& path, bool intel, unsigned low, unsigned high)
{
    // For low 0100h and high 01FFh this reads "0100h to 01FFh" and the note on FF follows; an
    // image that starts at 0 has no gap to mention.
    char range[64];
    std::snprintf(range, sizeof range, "%04Xh to %04Xh", low, high);
    return "isp51: " + path + " holds " + (intel ? "Intel HEX" : "S-records") + " for " + range +
           (low ? ", sent with FF from 0000h" : "") + "\n";
}

std::string damage_lines(const std::string& path, Damage damage, bool intel, int line, unsigned a, unsigned b)
{
    // The reason comes from damage_text; records that begin after text also get the binary advice,
    // on a line of its own.
    return damage_text::line_of(path, damage, intel, line, a, b) +
           (damage == Damage::AfterText ? binary_after_all(path) : "");
}

std::string where_line(const std::string& verb, Stage stage, int block, int blocks)
{
    const std::string head = "isp51: " + verb;
    // Shared by the stages in which the loader has answered and no reset has gone out; the other
    // stages must not promise this state.
    const std::string stays = "; no reset was sent, so the 8051 stays in its loader for the next run\n";
    switch (stage) {
    case Stage::Start:
        return head + " before anything was sent to the 8051\n";
    case Stage::Check:
        return head + " in step (2), checking the loader" + stays;
    case Stage::CheckSilent:
        return head + " in step (2), checking the loader; nothing has answered yet, so the 8051 may not be in its "
                      "loader\n";
    case Stage::Blocks:
        return head + " in step (3) at block " + std::to_string(block) + " of " + std::to_string(blocks) + stays;
    case Stage::Reset:
        return head + " during the reset exchange; the 8051 may not have been reset\n";
    }
    return "";
}

// Any signal other than SIGINT is worded as "terminated".
std::string stopped_line(int sig, Stage stage, int block, int blocks)
{
    return where_line(sig == SIGINT ? "interrupted" : "terminated", stage, block, blocks);
}

// Image, Quiet, Version and Removed do not mention port, so its value has no effect on their text.
std::string next_step(Next cause, const std::string& port)
{
    switch (cause) {
    case Next::Image:
        return "isp51: run again once the image is whole and readable (not while it is being copied)\n";
    case Next::Late:
        return "isp51: run again; if the answers stay late, check the cable on " + port + " and the 8051's crystal\n";
    case Next::NoAnswer:
        return "isp51: check that the 8051 is in its boot loader, wired to " + port + ", at 9600 baud; then run again\n";
    case Next::Quiet:
        return "isp51: the 8051 may have reset or crashed during the handshake, or its loader does not know the "
               "version request: check which loader it has, put the 8051 back into its loader and run again\n";
    case Next::Version:
        return "isp51: the 8051 runs another loader, or another version of it: check which loader it has\n";
    case Next::Lost:
        return "isp51: the 8051 may have reset or lost power, or the cable on " + port +
               " come loose: check them, put the 8051 back into its loader and run again\n";
    case Next::Echo:
        return "isp51: put the 8051 into its boot loader (or remove the loopback on " + port + "), then run again\n";
    case Next::LineErrors:
        return "isp51: check the 8051's crystal and that its loader talks 9600 baud 8N1 on " + port +
               "; then run again\n";
    case Next::OtherProcess:
        return "isp51: stop the other process that has " + port +
               " open (a getty in /etc/inittab, a daemon), then run again\n";
    case Next::HungUp:
        return "isp51: stop the process that hangs up " + port +
               " (a getty in /etc/inittab, a daemon), or, for a USB adapter, check that it stays plugged in; then "
               "run again\n";
    case Next::Removed:
        return "isp51: plug the adapter back in and check its cable; then run again\n";
    }
    return "";
}

std::string hung_up_line(const std::string& port)
{
    return "isp51: " + port + " was hung up (by another process, such as a getty on it, or the adapter was removed)\n";
}

// Takes ints so that values such as 0xF6 can be listed without a narrowing error, and keeps zero
// bytes, which a string literal would end at. Just the low 8 bits of each value are used.
std::string bytes(std::initializer_list<int> values)
{
    std::string s;
    for (int b : values)
        s.push_back(static_cast<char>(b));
    return s;
}

} // namespace harness
