"""What a programming session looks like: the exact bytes on the wire and on
the console for an image, shared by the Python lanes (tools/soak, the
emulated board in board/) and the benchmark (bench/)."""

BLOCK = 128
VERSION = "20030919"

PREAMBLE = bytes([0xF6, 0x01, 0xF7])
# Requests 0 to 9, then the size field, then request 11.
HANDSHAKE_HEAD = bytes([0x55, 0x55, 0x55, 0x55, 0x00, 0xB2, 0x00, 0x03, 0x5E, 0x00,
                        0x00, 0xC0, 0x00, 0x00, 0x00, 0xC2])
VERSION_END = 13      # bytes on the wire up to and including the version request
HANDSHAKE_LEN = 24    # preamble, requests 0 to 11 with the size field


def size_field(size):
    # Low byte of size-1, but high byte of size itself: what the loader reads.
    return bytes([0, 0, (size - 1) & 0xFF, (size >> 8) & 0xFF])


def session_wire(image):
    w = bytearray(PREAMBLE + HANDSHAKE_HEAD + size_field(len(image)) + b"\x00")
    for at in range(0, len(image), BLOCK):
        w += image[at:at + BLOCK].ljust(BLOCK, b"\xFF") + b"\x00"
    w += b"\xCA\x00"
    return bytes(w)


def blocks_of(size):
    return (size + BLOCK - 1) // BLOCK


def block_end(i):
    """Wire length once block i (from 1) and its trailer have gone out."""
    return HANDSHAKE_LEN + (BLOCK + 1) * i


def wire_len(size):
    return block_end(blocks_of(size)) + 2


# The loader's side: one answer byte to each handshake request but the
# version's eight and the size field's three, two a block (after its data and
# after its trailer), the end answer and the reset's echo.
HANDSHAKE_ANSWERS_LEN = 21


def answers_len(size):
    """Bytes from the loader in a whole session."""
    return HANDSHAKE_ANSWERS_LEN + 2 * blocks_of(size) + 2


def step1_line(path, size):
    return "(1) Load F/W [%s], size [%05d] Bytes \t[ OK ]\n" % (path, size)


STEP2_HEAD = "(2) Checking 8051 loader \t\t\t"


def programmed_stdout(path, size):
    return step1_line(path, size) + STEP2_HEAD + "[ OK ]\n"


def progress(size, blocks):
    """The progress field once `blocks` blocks of the image went out."""
    e = "(3) Programming ...\t\t\t\t[ % ]"
    count = 0
    for _ in range(blocks):
        count += min(BLOCK, size - count)
        if count * 100 // size < 100:
            e += "\b\b\b\b\b[%02d%%]" % (count * 100 // size)
    return e


def programmed_stderr(size):
    return progress(size, blocks_of(size)) + " \b\b\b\b\b\b[ OK ]\n(4) Done.\n"


STAYS = "; no reset was sent, so the 8051 stays in its loader for the next run\n"


def where_blocks(verb, block, blocks):
    """Where a run stopped in step (3), and what the 8051 is left in."""
    return "isp51: %s in step (3) at block %d of %d" % (verb, block, blocks) + STAYS


# The advice that ends a failed run, by what was blamed; %s is the port.
NEXT_STEP = {
    "no-answer": "isp51: check that the 8051 is in its boot loader, wired to %s, at 9600 baud; then run again\n",
    "quiet": "isp51: the 8051 may have reset or crashed during the handshake, or its loader does not know the "
             "version request: check which loader it has, put the 8051 back into its loader and run again\n",
    "version": "isp51: the 8051 runs another loader, or another version of it: check which loader it has\n",
    "lost": "isp51: the 8051 may have reset or lost power, or the cable on %s come loose: check them, "
            "put the 8051 back into its loader and run again\n",
    "echo": "isp51: put the 8051 into its boot loader (or remove the loopback on %s), then run again\n",
    "line-errors": "isp51: check the 8051's crystal and that its loader talks 9600 baud 8N1 on %s; then run again\n",
    "other-process": "isp51: stop the other process that has %s open (a getty in /etc/inittab, a daemon), "
                     "then run again\n",
    "hung-up": "isp51: stop the process that hangs up %s (a getty in /etc/inittab, a daemon), or, for a USB "
               "adapter, check that it stays plugged in; then run again\n",
    "removed": "isp51: plug the adapter back in and check its cable; then run again\n",
}


def next_step(cause, port):
    text = NEXT_STEP[cause]
    return text % port if "%s" in text else text


def lost_loader_stderr(size, answered, port, advice=True, quiet_from=None):
    """A loader that answered `answered` blocks and then went quiet: two
    silent blocks (or the last one, the wait after it and 2 s more) end the
    run, and the line names the first of them, or `quiet_from` when the
    silence began earlier, at the trailer of a block whose own wait heard
    something; the advice follows."""
    last = min(answered + 2, blocks_of(size))
    # The block that ends the run shows no percentage.
    return (progress(size, last - 1) + " \b\b\b\b\b\b[ NG ]\n"
            + "isp51: the loader stopped answering at block %d of %d\n"
            % (quiet_from or answered + 1, blocks_of(size))
            + (next_step("lost", port) if advice else ""))
