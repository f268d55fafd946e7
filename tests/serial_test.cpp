// The serial layer against a fresh pseudo-terminal per test: the test holds
// the master (the loader's end), the code under test reads and writes the
// slave through sfd.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "serial.h"

namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed on the steady clock, so a change of the system time cannot upset the bounds
// checked below.
double since(Clock::time_point t0)
{
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// read_byte and get_comm take no descriptor, so the fixture points the shared sfd at the slave
// before each test and sets it back to -1 afterwards.
class SerialTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        // O_NONBLOCK leaves any waiting to the code under test, and O_NOCTTY keeps the
        // pseudo-terminal from becoming the test's controlling terminal.
        slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(slave, 0);
        struct termios t;
        tcgetattr(slave, &t);
        // Without raw mode the line discipline would hold input back until a newline and echo it
        // to the master.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        sfd = slave;
    }
    void TearDown() override
    {
        // A test that closes the master itself must set it to -1, or the number would be closed
        // twice.
        if (master >= 0)
            close(master);
        if (slave >= 0)
            close(slave);
        sfd = -1;
    }
    void send(std::vector<uint8_t> bytes) { ASSERT_EQ(write(master, bytes.data(), bytes.size()), (ssize_t)bytes.size()); }
    // Sends bytes from the loader's end after a delay, while the test waits.
    std::thread send_later(double seconds, std::vector<uint8_t> bytes)
    {
        // The bytes are copied into the thread, but master is read through this, so the caller has
        // to join before the test ends.
        return std::thread([this, seconds, bytes] {
            // Signals are for the thread under test.
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            (void)!write(master, bytes.data(), bytes.size());
        });
    }
    int master = -1;
    int slave = -1;
};

TEST_F(SerialTest, NoAttemptsMeansNoWait)
{
    send({0x42});
    const auto t0 = Clock::now();
    EXPECT_EQ(read_byte(0), -1);
    EXPECT_LT(since(t0), 0.1);
    EXPECT_EQ(read_byte(1), 0x42);  // and the byte was left in place
}

TEST_F(SerialTest, ByteInTheLastAttemptIsReturned)
{
    // 1.5 s falls inside the second one-second attempt. The upper bound of 1.9 s shows that the
    // byte is returned on arrival, not when the attempt runs out.
    auto late = send_later(1.5, {0xA5});
    const auto t0 = Clock::now();
    EXPECT_EQ(read_byte(2), 0xA5);
    EXPECT_GT(since(t0), 1.3);
    EXPECT_LT(since(t0), 1.9);
    late.join();
}

TEST_F(SerialTest, SilenceCostsTheWholeAllowance)
{
    const auto t0 = Clock::now();
    EXPECT_EQ(read_byte(2), -1);
    EXPECT_GT(since(t0), 1.9);
    EXPECT_LT(since(t0), 2.6);
}

TEST_F(SerialTest, ShortAnswerLeavesTheRestOfTheBufferAlone)
{
    send({1, 2, 3});
    std::array<uint8_t, 8> buf;
    buf.fill(0xEE);
    const auto t0 = Clock::now();
    // Three of eight bytes arrive at once, so the call returns the count 3 only after a further
    // second of silence.
    EXPECT_EQ(get_comm(buf, 1), 3);
    EXPECT_GT(since(t0), 0.9);
    EXPECT_LT(since(t0), 1.5);
    EXPECT_EQ(buf, (std::array<uint8_t, 8>{1, 2, 3, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
}

TEST_F(SerialTest, BytesBeyondTheCountStayQueued)
{
    send({0x10, 0x11, 0x12, 0x13});
    std::array<uint8_t, 2> buf{};
    EXPECT_EQ(get_comm(buf, 1), 2);
    EXPECT_EQ(buf, (std::array<uint8_t, 2>{0x10, 0x11}));
    EXPECT_EQ(read_byte(1), 0x12);
    EXPECT_EQ(read_byte(1), 0x13);
}

TEST_F(SerialTest, VanishedPortEndsReceptionAtOnce)
{
    // Closing the master hangs up the slave. The two receptions below would be allowed about six
    // seconds in silence, so finishing within 0.5 s shows that no attempt is waited out.
    close(master);
    master = -1;
    const auto t0 = Clock::now();
    EXPECT_EQ(read_byte(3), -1);
    std::array<uint8_t, 4> buf{};
    EXPECT_EQ(get_comm(buf, 3), 0);
    EXPECT_LT(since(t0), 0.5);
    EXPECT_EQ(write_all(sfd, std::array<uint8_t, 1>{0}), -1);
}

TEST_F(SerialTest, LineSettingsAreRawNineSixHundredEightNOne)
{
    // Start from a cooked, echoing, 7E2 line with flow control, as a getty
    // might leave it.
    struct termios t;
    tcgetattr(slave, &t);
    // Each setting made here contradicts one that is checked after serial_init, so none of the
    // checks can pass on what was there before.
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7 | PARENB | CSTOPB | CRTSCTS | HUPCL;
    t.c_iflag |= IXON | ICRNL | ISTRIP;
    t.c_oflag |= OPOST | ONLCR;
    t.c_lflag |= ICANON | ECHO | ISIG;
    tcsetattr(slave, TCSANOW, &t);

    serial_init(slave);
    tcgetattr(slave, &t);
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS | HUPCL), 0u);
    EXPECT_EQ(t.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_EQ(t.c_iflag, static_cast<tcflag_t>(IGNPAR));
    EXPECT_EQ(t.c_oflag, 0u);
    EXPECT_EQ(t.c_lflag, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
    EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B9600));
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST_F(SerialTest, InitDiscardsWhatWasQueuedBefore)
{
    send({0xDE, 0xAD, 0xBE, 0xEF});
    const auto t0 = Clock::now();
    serial_init(slave);
    EXPECT_GT(since(t0), 0.35);  // the line settles before the input is dropped
    EXPECT_EQ(read_byte(1), -1);
}

TEST_F(SerialTest, PortAboveFdSetSizeIsServed)
{
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < 1200)
        GTEST_SKIP() << "cannot open descriptors above FD_SETSIZE here";
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    // An fd_set has no room for descriptors from FD_SETSIZE up. F_DUPFD takes the lowest free
    // number from 1100 on (1024 + 76), which is why a limit of 1200 is asked for above.
    const int high = fcntl(slave, F_DUPFD, FD_SETSIZE + 76);
    ASSERT_GE(high, FD_SETSIZE);
    // slave stays open beside its duplicate: TearDown closes the one, the test itself the other.
    sfd = high;
    auto late = send_later(0.3, {0x5A});
    EXPECT_EQ(read_byte(2), 0x5A);
    EXPECT_EQ(write_all(high, std::array<uint8_t, 2>{1, 2}), 0);
    late.join();
    std::array<uint8_t, 2> got{};
    EXPECT_EQ(read(master, got.data(), 2), 2);
    EXPECT_EQ(got, (std::array<uint8_t, 2>{1, 2}));
    close(high);
}

// Signals that interrupt waits and writes: the handler does nothing, and no
// SA_RESTART, so every blocking call in reach sees EINTR.
class Interrupted : public SerialTest {
protected:
    void SetUp() override
    {
        SerialTest::SetUp();
        struct sigaction sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sa_handler = [](int) {};
        sigaction(SIGALRM, &sa, &old);
        // First expiry and interval are both 50000 microseconds, about 20 signals a second.
        struct itimerval every = {{0, 50000}, {0, 50000}};
        setitimer(ITIMER_REAL, &every, nullptr);
    }
    void TearDown() override
    {
        // The timer stops before the old action returns, since a late SIGALRM under the default
        // action would kill the process.
        struct itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        sigaction(SIGALRM, &old, nullptr);
        SerialTest::TearDown();
    }
    struct sigaction old;
};

TEST_F(Interrupted, WaitKeepsItsFullLength)
{
    auto late = send_later(0.7, {0x77});
    EXPECT_EQ(read_byte(1), 0x77);
    late.join();
    // Both bounds matter: taking EINTR for a timeout would end the wait after some 50 ms, and
    // starting the full second anew at each signal would never end it.
    const auto t0 = Clock::now();
    EXPECT_EQ(read_byte(1), -1);
    EXPECT_GT(since(t0), 0.9);
    EXPECT_LT(since(t0), 1.5);
}

TEST_F(Interrupted, WritesCompleteWholeThroughAFullQueue)
{
    // A socket with a tiny send buffer and a slow reader: the writer sees
    // short writes, EAGAIN and EINTR, and must still deliver every byte in
    // order.
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    int small = 4096;
    setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    std::vector<uint8_t> data(200000);
    // i * 7 alone repeats every 256 bytes. The slow term i / 251 shifts each repeat (index 0 gives
    // 0, index 256 gives 1), so a lost or doubled stretch of 256 shows as well.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<uint8_t>(i * 7 + i / 251);
    std::vector<uint8_t> got;
    std::thread reader([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        uint8_t buf[700];
        ssize_t n;
        while ((n = read(sv[1], buf, sizeof buf)) > 0) {
            got.insert(got.end(), buf, buf + n);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    EXPECT_EQ(write_all(sv[0], data), 0);
    // The reader's loop ends only at end of file, so the writing end has to be closed before the
    // join.
    close(sv[0]);
    reader.join();
    close(sv[1]);
    EXPECT_TRUE(got == data);
}

TEST(SerialWrite, StalledPortFailsWithinTheBound)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    fcntl(sv[0], F_SETFL, O_NONBLOCK);
    // Nobody reads sv[1], so the queue fills and stays full, and write_all must give up by itself
    // after about WRITE_STALL_MS.
    std::vector<uint8_t> data(4 << 20);  // more than any socket buffer
    const auto t0 = Clock::now();
    // Cleared so that ETIMEDOUT below can only come from this call.
    errno = 0;
    EXPECT_EQ(write_all(sv[0], data), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_GT(since(t0), WRITE_STALL_MS / 1000.0 - 0.2);
    EXPECT_LT(since(t0), WRITE_STALL_MS / 1000.0 + 2.0);
    close(sv[0]);
    close(sv[1]);
}

}  // namespace
