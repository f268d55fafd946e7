// The boot loader's side of the wire, as a byte counter: it knows which byte
// the programmer must send next, and what the loader answers once a request,
// a block or a trailer is complete. No I/O and no clock here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// Answers that belong to the transfer phase. The programmer never checks
// them, so the values only have to be recognisable in a wire log.
constexpr uint8_t kBlockAck = 0x06;   // after each 128-byte block (ASCII ACK)
constexpr uint8_t kTrailerAck = 0x17; // after each block trailer (ASCII ETB)
constexpr uint8_t kEndAck = 0x04;     // once after the last trailer (ASCII EOT)

constexpr unsigned kBlockSize = 128;
constexpr const char* kDefaultVersion = "20030919";

// One answer the loader gives at a point of the session.
struct Answer {
    std::string label;          // what it answers, for the wire log
    std::vector<uint8_t> bytes; // may be empty (an empty version string)
    unsigned block = 0;         // n when this answers block n's trailer
    bool block_ack = false;     // answers the 128 bytes of a block
    int after_blocks = -1;      // blocks whose trailers came before it; -1 in the handshake
    bool version = false;       // the version answer, the only one the programmer checks
    bool end = false;           // the answer once the last trailer is in
    unsigned request = 0;       // n when this answers request n (from 1) of the handshake
};

// A byte that is not what the protocol allows where it came.
struct Slip {
    uint64_t offset = 0;
    std::string label; // the segment it landed in
    int expected = -1; // the byte that was due, or -1 when none was due at all
    uint8_t actual = 0;
};

struct Step {
    // Ignored: a lenient loader's byte after the end of the session.
    enum Kind { Pending, Segment, Error, Ignored } kind = Pending;
    // Segment: a request, block or trailer is complete.
    std::string label;
    std::vector<uint8_t> received; // its bytes, for the wire log
    std::vector<Answer> answers;   // in order; the caller may withhold them
    unsigned slips = 0;            // of its bytes, those a strict loader rejects
    // Error: the byte at `offset` is not what the protocol allows there.
    uint64_t offset = 0;
    int expected = -1; // the byte that was due, or -1 when none was due at all
    uint8_t actual = 0;
};

class Loader {
public:
    // A lenient loader is the one on a real board: it counts bytes into
    // segments and never looks at them, so a programmer that slips a byte
    // goes on being answered. It keeps count of what a strict one rejects.
    explicit Loader(std::string version = kDefaultVersion, bool lenient = false);

    // Takes the next byte from the programmer. A strict loader fails at the
    // first byte off the protocol, and after that or after the end of the
    // session every further byte is an error as well. A lenient one takes
    // every byte, and those after the end are ignored.
    Step feed(uint8_t byte);

    uint64_t offset() const { return offset_; } // bytes taken so far
    bool size_known() const { return size_known_; }
    unsigned size() const { return size_; }
    unsigned blocks_total() const { return (size_ + kBlockSize - 1) / kBlockSize; }
    unsigned blocks_done() const { return blocks_done_; } // trailers received
    bool reset_seen() const { return reset_seen_; }
    bool complete() const { return phase_ == Phase::Done && !failed_; }
    bool failed() const { return failed_; }
    // Lenient only: the bytes a strict loader would have rejected, and the
    // first of them (what a strict loader would have reported).
    uint64_t slips() const { return slips_; }
    const Slip& first_slip() const { return first_slip_; }
    // Blocks whose trailers have come, or -1 while the handshake is on.
    int transfer_blocks() const;
    // The image bytes received so far, never past the announced size.
    const std::vector<uint8_t>& image() const { return image_; }
    // The segment in progress (label and bytes so far), for the wire log of
    // a session that stops half way.
    std::string current_label() const;
    const std::vector<uint8_t>& current_bytes() const { return segment_; }
    unsigned current_slips() const { return segment_slips_; }

    // Image size from the size field: LL is the low byte of size - 1 but HH
    // the high byte of size itself, so LL reads FF exactly for multiples of
    // 256 and the pair is then not size - 1.
    static unsigned decode_size(uint8_t ll, uint8_t hh);

private:
    enum class Phase { Preamble, Request, Block, Trailer, Reset, Final, Done };

    int expected_byte() const; // -1: any byte, -2: nothing is due
    size_t segment_length() const;
    void finish_segment(Step& step);
    void slip(uint64_t at, int expected, uint8_t byte);

    std::string version_;
    bool lenient_ = false;
    Phase phase_ = Phase::Preamble;
    unsigned exchange_ = 0; // in Phase::Request
    unsigned block_ = 0;    // 1-based, in Phase::Block and Phase::Trailer
    std::vector<uint8_t> segment_;
    uint64_t offset_ = 0;
    bool failed_ = false;
    bool size_known_ = false;
    unsigned size_ = 0;
    unsigned blocks_done_ = 0;
    bool reset_seen_ = false;
    std::vector<uint8_t> image_;
    uint64_t slips_ = 0;
    unsigned segment_slips_ = 0;
    Slip first_slip_;
};

} // namespace sim
