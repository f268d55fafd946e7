// The loader's side of the line: handshake, image blocks, reset.
#include "isp.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "console.h"
#include "image_kind.h"
#include "interrupt.h"
#include "run_state.h"
#include "serial.h"
#include "settings.h"
#include "watch.h"

std::array<uint8_t, 4> AP_SIZE{};
const char* image_name = "";

void fill_size_field(std::array<uint8_t, 4>& size_field, int size)
{
    // The loader reads LL as the low byte of size-1 but HH as the high byte
    // of size itself. Boards in the field rely on this pairing: a multiple
    // of 256 goes out as FF with the unreduced high byte.
    size_field[0] = 0x00;
    size_field[1] = 0x00;
    size_field[2] = static_cast<uint8_t>((size - 1) & 0xFF);
    size_field[3] = static_cast<uint8_t>((size >> 8) & 0xFF);
}

int check_loader_version(Bytes answer)
{
    if (answer.size() < LD_VERSION.size())
        return -1;
    for (size_t i = 0; i < LD_VERSION.size(); ++i)
        if (answer[i] != LD_VERSION[i])
            return -1;
    return 0;
}

// The loader's answers, wait by wait, for telling a loader that went away
// from one that never answers some kind of wait. Only the version is sure
// to come: loaders differ in the other answers (some never answer a
// trailer, or the wait after the last block), and one that is late by a
// second lands in the next wait. Answers carry nothing that says which
// wait they belong to, so a byte that comes right after a silent wait may
// be that wait's late answer: it shows the loader alive, but not that it
// answers the kind of wait it came in. What marks a lost loader is a
// change: silence at a kind of wait that it answers, or silence for longer
// than any punctual loader keeps it.
enum Wait { WAIT_REQUEST, WAIT_BLOCK, WAIT_TRAILER, WAIT_END };
// The 1 s attempts of step (3)'s waits: after a block, after its trailer,
// after the last block. Two whole blocks' waits without an answer byte are
// a loader gone, however the image ends.
constexpr int BLOCK_ATTEMPTS = 1;
constexpr int TRAILER_ATTEMPTS = 2;
constexpr int END_ATTEMPTS = 1;
constexpr int LOST_ATTEMPTS = 2 * (BLOCK_ATTEMPTS + TRAILER_ATTEMPTS);
struct Silence {
    unsigned answers;  // a bit for each kind it answers: a byte came in one right after an answered wait
    unsigned leaves;   // a bit for each kind it left silent and then answered on after
    unsigned kinds;    // the kinds of the unanswered waits in a row up to the last one; 0: it had an answer
    int waits;         // among those waits, the ones of step (3): blocks, trailers, the end
    // Where the loader stopped answering: the first of those waits that is
    // not of a kind it leaves silent while it goes on answering (the
    // trailers of a loader that never answers them), else the first of
    // them; a request of step (2), from 1, or else (0) block `block` of
    // step (3). A wait of a kind silent for the first time in the run is
    // where it began: nothing has shown yet that the loader leaves it
    // silent, and it went quiet there or later.
    int request;
    int block;
    int attempts;  // the attempts of step (3)'s waits from there on: its silence in seconds
};
static Silence silence;

// attempts: the wait's allowance, 0 for a request of step (2), whose
// silence a loader may keep and still answer the blocks.
static void wait_over(Wait kind, bool answered, int attempts, int request = 0)
{
    const unsigned bit = 1u << kind;
    if (answered) {
        run_state.answered = 1;
        if (!silence.kinds)
            silence.answers |= bit;
        silence.leaves |= silence.kinds;
        silence.kinds = 0;
        silence.waits = 0;
        return;
    }
    // The kinds it leaves silent while it goes on answering, never shown
    // to answer them (neither changes while it is silent): where the
    // silence began moves past leading waits of those kinds.
    const unsigned left = silence.leaves & ~silence.answers;
    if (!(silence.kinds & ~left) && (!silence.kinds || !(left & bit))) {
        silence.request = request;
        silence.block = run_state.block;
        silence.attempts = 0;
    }
    silence.kinds |= bit;
    silence.waits += kind != WAIT_REQUEST;
    silence.attempts += attempts;
}

// One wait of step (3) for the loader's answer byte.
static void await_answer(Wait kind, int attempts)
{
    wait_over(kind, read_byte(attempts) >= 0, attempts);
}

// Runs exchanges [first, last): each request written whole, its answer
// awaited into a buffer cleared beforehand, so that a short answer leaves
// zeros rather than the previous exchange's bytes.
static int run_exchanges(int fd, const std::array<uint8_t, 4>& size_field, int first, int last,
                         std::array<uint8_t, 32>& answer, LoaderReply* reply)
{
    for (int i = first; i < last; ++i) {
        const Exchange& x = EXCHANGES[i];
        answer.fill(0);
        const Bytes request = i == SIZE_EXCHANGE ? Bytes(size_field) : x.request;
        if (write_all(fd, request) < 0)
            return -1;
        const int got = get_comm(std::span(answer).first(x.answer_len), x.attempts);
        wait_over(WAIT_REQUEST, got > 0, 0, i + 1);
        if (got > 0 && i < VERSION_EXCHANGE) {
            ++reply->answered;
            reply->last_answered = i;
        }
        if (i == VERSION_EXCHANGE)
            reply->got = got;
        if (port_failed())
            return -1;
    }
    return 0;
}

int init_8051_loader(int fd, const std::array<uint8_t, 4>& size_field, LoaderReply* reply)
{
    std::array<uint8_t, 32> answer{};
    *reply = LoaderReply{};
    silence = Silence{};
    if (run_exchanges(fd, size_field, 0, VERSION_EXCHANGE + 1, answer, reply) < 0)
        return -1;
    std::memcpy(reply->version.data(), answer.data(), reply->version.size());
    if (check_loader_version(answer) < 0)
        return -1;
    return run_exchanges(fd, size_field, VERSION_EXCHANGE + 1, EXCHANGES.size(), answer, reply);
}

int send_reset()
{
    if (write_all(sfd, reset_r) < 0)
        return -1;
    read_byte(1);
    if (port_failed())
        return -1;
    return write_all(sfd, RESET_END);
}

// Ends the transfer early: the progress field shows NG in place of OK; the
// caller then says why.
static void abandon(int image)
{
    const int saved = errno;
    run_state.field = FIELD_NONE;
    put(STDERR_FILENO, " \b\b\b\b\b\b[ NG ]\n");
    close(image);
    errno = saved;
}

// The loader went quiet: unless the answers went to another reader of the
// port, it is gone (unplugged, reset, crashed). The line names where the
// silence began: where whoever looks at the board should look.
static void lost_loader(int image)
{
    abandon(image);
    if (report_foreign_reads())
        return;
    run_state.lost = 1;
    if (silence.request)
        note("the loader stopped answering at request %d of %d in step (2), after its version\n", silence.request,
             static_cast<int>(EXCHANGES.size()));
    else
        note("the loader stopped answering at block %d of %d\n", silence.block, static_cast<int>(run_state.blocks));
    set_cause(CAUSE_LOST);
}

// Bytes of another writer shift every block after them, and a loader that
// counts would end the image early and take the rest of ours for commands;
// bytes of ours that another process discarded shift them the same way.
// The transfer stops as soon as either is seen, unreset, so that the 8051
// stays in its loader for the next run.
static bool other_output_stop(int image, bool with_queue)
{
    int balance = output_balance(with_queue);
    if (balance == 0)
        return false;
    abandon(image);
    // How many went out is counted with what still waits to go.
    const int counted = balance > 0 && !with_queue ? output_balance(true) : 0;
    if (counted > 0)
        balance = counted;
    report_output_balance(balance);
    return true;
}

// Settings another process changed under the transfer make every byte
// after them leave wrong (another speed, a CR before each LF): the transfer
// stops before the next block or the reset, unreset, as for another writer.
static bool settings_stop(int image)
{
    if (!settings_changed())
        return false;
    abandon(image);
    report_settings_change();
    return true;
}

// The next piece of the image, at most want bytes, from memory or from the
// file: a regular file gives them all unless it shrank under us or failed.
static ssize_t read_image(int image, const Bytes* loaded, int from, uint8_t* buf, int want)
{
    if (!loaded)
        return read_up_to(image, buf, static_cast<size_t>(want));
    std::memcpy(buf, loaded->data() + from, static_cast<size_t>(want));
    return want;
}

// One block and its trailer, each followed by its wait. Returns 0, or -1
// when the port would not take the bytes or failed.
static int send_block(Bytes block)
{
    if (write_all(sfd, block) < 0)
        return -1;
    await_answer(WAIT_BLOCK, BLOCK_ATTEMPTS);
    if (port_failed() || write_all(sfd, TRAILER) < 0)
        return -1;
    await_answer(WAIT_TRAILER, TRAILER_ATTEMPTS);
    return port_failed() ? -1 : 0;
}

int program_image(int image, const Bytes* loaded, int size, int& step)
{
    lseek(image, 0, SEEK_SET);
    // Exactly the blocks announced in the size field, even if the file grows
    // meanwhile: a block more would be written past the image by the loader.
    const int blocks = (size + BLOCK_SIZE - 1) / BLOCK_SIZE;
    say(STDERR_FILENO, "(%d) Programming ...\t\t\t\t[ %% ]", step);
    ++step;
    run_state.blocks = blocks;
    run_state.block = blocks > 0 ? 1 : 0;
    run_state.stage = STAGE_BLOCKS;
    run_state.field = FIELD_PROGRESS;
    std::array<uint8_t, BLOCK_SIZE> block;
    int count = 0;
    for (int i = 0; i < blocks; ++i) {
        run_state.block = i + 1;
        // The settings and the UART's count of bytes sent, one call each per
        // block: the loader is then still waiting for image bytes when
        // another process is seen. The settings first: a CR added to each LF
        // shows in the count too, but the settings name the cause.
        if (settings_stop(image) || other_output_stop(image, false))
            return -1;
        const int want = size - count < BLOCK_SIZE ? size - count : BLOCK_SIZE;
        const ssize_t n = read_image(image, loaded, count, block.data(), want);
        if (n != want) {
            // A failed or short read is never sent: the loader would burn
            // whatever the block held.
            abandon(image);
            if (n < 0) {
                say_error("read");
                note("cannot read the image %s\n", image_name);
            } else {
                note("the image ended after %d of its %d bytes\n",
                     count + static_cast<int>(n), size);
            }
            set_cause(CAUSE_IMAGE);
            return -1;
        }
        for (int k = want; k < BLOCK_SIZE; ++k)
            block[k] = BLOCK_FILL;

        if (send_block(block) < 0) {
            abandon(image);
            return -1;
        }
        // One missing answer is a slow loader; the waits of two whole blocks
        // without a single byte, a loader that is gone. Silent requests of
        // step (2) before them do not count: a loader may never answer
        // those and still be slow to erase at the first block.
        if (silence.waits >= 4) {
            lost_loader(image);
            return -1;
        }

        count += want;
        const int percent = count * 100 / size;
        if (percent < 100)
            say(STDERR_FILENO, "\b\b\b\b\b[%02d%%]", percent);
    }
    // The loader answers once more after the last block. Silence here that
    // goes back to a wait of a kind it answers (the last trailer, say, or a
    // request of step (2) after its version), or to the whole last block,
    // may be a loader that went away with the end of the image, or one
    // still writing the last page. It is heard for one more trailer's wait,
    // as if the next block's waits were under way, unless its silence has
    // already lasted the waits of two whole blocks from where it began: a
    // byte then is a loader alive, and it gets its reset; none, and it is
    // gone, with no reset and no success. A loader that never answers this
    // wait, or never a trailer, is heard to the end as before, with no
    // wait more.
    await_answer(WAIT_END, END_ATTEMPTS);
    if (port_failed()) {
        abandon(image);
        return -1;
    }
    if (silence.waits >= 3 || (silence.kinds & silence.answers)) {
        const bool heard = silence.attempts < LOST_ATTEMPTS && read_byte(TRAILER_ATTEMPTS) >= 0;
        if (port_failed()) {
            abandon(image);
            return -1;
        }
        if (!heard) {
            lost_loader(image);
            return -1;
        }
    }
    // The last chance to keep a shifted image from being started; here what
    // waits in the output queue counts too.
    if (settings_stop(image) || other_output_stop(image, true))
        return -1;
    close(image);
    run_state.field = FIELD_NONE;
    put(STDERR_FILENO, " \b\b\b\b\b\b[ OK ]\n");

    run_state.stage = STAGE_RESET;
    if (send_reset() < 0)
        return -1;
    // The reset is out of this run's hands: from here on the run only
    // confirms it left and says so.
    interrupt_hold();
    if (!output_left())
        return -1;
    run_state.stage = STAGE_NONE;
    say(STDERR_FILENO, "(%d) Done.\n", step);
    ++step;
    return 0;
}
