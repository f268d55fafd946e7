/*
 * Follows the protocol one byte at a time: feed compares each byte with expected_byte, gathers it
 * in segment_, and lets finish_segment act when segment_length is reached. That step alone moves
 * the phase on: preamble, twelve requests, then block and trailer in turn, reset, final, done. The
 * answers are only handed back in the Step, for the caller to send. A strict loader stops for good
 * at the first wrong byte, while a lenient one counts it and goes on.
 */
#include "loader.h"

#include <array>
#include <utility>

namespace sim {
namespace {

constexpr std::array<uint8_t, 3> kPreamble{0xF6, 0x01, 0xF7};
constexpr uint8_t kReset = 0xCA;
constexpr uint8_t kFinal = 0x00;
constexpr uint8_t kTrailer = 0x00;
constexpr uint8_t kFill = 0xFF;
// This index and the next count from 0, as exchange_ and the labels do; Answer::request counts
// from 1, so exchange 5 is request 6.
constexpr unsigned kSizeExchange = 10;
constexpr unsigned kVersionExchange = 5;
constexpr unsigned kExchanges = 12;

struct Exchange {
    std::vector<uint8_t> request; // for the size field only bytes 0 and 1 are fixed
    std::vector<uint8_t> answer;
};

// Fewer rows than kExchanges would still compile and leave empty requests at the end, for which
// expected_byte would read past the vector.
const std::array<Exchange, kExchanges>& exchanges()
{
    static const std::array<Exchange, kExchanges> table{{
        {{0x55, 0x55, 0x55, 0x55}, {0x55}},
        {{0x00, 0xB2}, {0xB2}},
        {{0x00}, {0x03}},
        {{0x03}, {0x00}},
        {{0x5E}, {0x5E}},
        {{0x00}, {}}, // answered with the version string
        {{0x00, 0xC0}, {0xC0}},
        {{0x00, 0x00}, {0x00}},
        {{0x00}, {0x00}},
        {{0xC2}, {0xC2}},
        {{0x00, 0x00, 0x00, 0x00}, {0x00, 0x00, 0x00}},
        {{0x00}, {0x00}},
    }};
    return table;
}

} // namespace

Loader::Loader(std::string version, bool lenient) : version_(std::move(version)), lenient_(lenient) {}

unsigned Loader::decode_size(uint8_t ll, uint8_t hh)
{
    // Size 300 comes as LL 2B, HH 01: 256 + 43 + 1. Size 512 comes as LL FF, HH 02, where adding
    // LL + 1 would give 768. FF 00 is an empty image.
    if (ll == 0xFF)
        return hh * 256u;
    return hh * 256u + ll + 1u;
}

size_t Loader::segment_length() const
{
    switch (phase_) {
    case Phase::Preamble: return kPreamble.size();
    case Phase::Request: return exchanges()[exchange_].request.size();
    case Phase::Block: return kBlockSize;
    default: return 1;
    }
}

int Loader::expected_byte() const
{
    // Asked before the new byte is stored, so pos is the index of the byte now due. It stays below
    // segment_length because a full segment is emptied at once.
    const size_t pos = segment_.size();
    switch (phase_) {
    case Phase::Preamble: return kPreamble[pos];
    case Phase::Request:
        if (exchange_ == kSizeExchange && pos >= 2)
            return -1; // LL and HH: every value is a size
        return exchanges()[exchange_].request[pos];
    case Phase::Block: {
        // With size 300, block 3 takes any byte up to pos 43 (at = 299); from pos 44 on it must be
        // fill.
        const unsigned at = (block_ - 1) * kBlockSize + static_cast<unsigned>(pos);
        return at < size_ ? -1 : kFill;
    }
    case Phase::Trailer: return kTrailer;
    case Phase::Reset: return kReset;
    case Phase::Final: return kFinal;
    case Phase::Done: return -2;
    }
    return -2;
}

int Loader::transfer_blocks() const
{
    if (phase_ == Phase::Preamble || phase_ == Phase::Request)
        return -1;
    return static_cast<int>(blocks_done_);
}

std::string Loader::current_label() const
{
    switch (phase_) {
    case Phase::Preamble: return "preamble";
    case Phase::Request: return "exchange " + std::to_string(exchange_);
    case Phase::Block: return "block " + std::to_string(block_);
    case Phase::Trailer: return "trailer " + std::to_string(block_);
    case Phase::Reset: return "reset";
    case Phase::Final: return "final";
    case Phase::Done: return "after end";
    }
    return "?";
}

Step Loader::feed(uint8_t byte)
{
    Step step;
    const uint64_t at = offset_++;
    if (lenient_ && phase_ == Phase::Done) {
        // Past the final byte there is no segment left to count them into.
        slip(at, -1, byte);
        step.kind = Step::Ignored;
        return step;
    }
    const int want = failed_ ? -2 : expected_byte();
    const bool fits = want == -1 || want == byte;
    // Stored before the verdict, so the bytes reported with an error end with the wrong one. After
    // a failure the segment stays frozen.
    if (!failed_)
        segment_.push_back(byte);
    if (!fits && lenient_) {
        slip(at, want, byte);
        ++segment_slips_;
    } else if (!fits) {
        step.kind = Step::Error;
        step.offset = at;
        step.expected = want < 0 ? -1 : want;
        step.actual = byte;
        // Only the first error carries the label and bytes; later ones give just offset and value.
        if (!failed_) {
            step.label = current_label();
            step.received = segment_;
        }
        failed_ = true;
        return step;
    }
    if (phase_ == Phase::Block) {
        const unsigned pos = (block_ - 1) * kBlockSize + static_cast<unsigned>(segment_.size() - 1);
        if (pos < size_)
            image_.push_back(byte);
    }
    if (segment_.size() == segment_length())
        finish_segment(step);
    return step;
}

void Loader::slip(uint64_t at, int expected, uint8_t byte)
{
    // current_label depends on the phase, so this has to run before finish_segment changes it.
    if (slips_++ == 0)
        first_slip_ = {at, current_label(), expected < 0 ? -1 : expected, byte};
}

void Loader::finish_segment(Step& step)
{
    step.kind = Step::Segment;
    step.label = current_label();
    step.received = std::move(segment_);
    // A moved-from vector has no guaranteed content, hence the clear.
    segment_.clear();
    step.slips = segment_slips_;
    segment_slips_ = 0;
    const auto after_image = [&] {
        // The programmer waits for one more byte once the image is through.
        step.answers.push_back({"end", {kEndAck}, 0, false, static_cast<int>(blocks_done_), false, true});
        phase_ = Phase::Reset;
    };

    switch (phase_) {
    case Phase::Preamble:
        phase_ = Phase::Request;
        exchange_ = 0;
        break;
    case Phase::Request: {
        const Exchange& ex = exchanges()[exchange_];
        const bool version = exchange_ == kVersionExchange;
        step.answers.push_back({step.label, version ? std::vector<uint8_t>(version_.begin(), version_.end()) : ex.answer,
                                0, false, -1, version, false, exchange_ + 1});
        if (exchange_ == kSizeExchange) {
            size_ = decode_size(step.received[2], step.received[3]);
            size_known_ = true;
        }
        if (++exchange_ < kExchanges)
            break;
        // An empty image has no blocks or trailers: the end answer directly follows that of the
        // last request.
        if (blocks_total() == 0) {
            after_image();
        } else {
            phase_ = Phase::Block;
            block_ = 1;
        }
        break;
    }
    case Phase::Block:
        step.answers.push_back({step.label, {kBlockAck}, 0, true, static_cast<int>(blocks_done_)});
        phase_ = Phase::Trailer;
        break;
    case Phase::Trailer:
        // Queued before blocks_done_ rises: the answer to trailer 3 says 2 blocks came before it,
        // the end answer after it says 3.
        step.answers.push_back({step.label, {kTrailerAck}, block_, false, static_cast<int>(blocks_done_)});
        blocks_done_ = block_;
        if (block_ == blocks_total()) {
            after_image();
        } else {
            phase_ = Phase::Block;
            ++block_;
        }
        break;
    case Phase::Reset:
        // A loader dispatches on the command byte: only CA resets, whatever
        // byte a lenient one took in its place.
        reset_seen_ = step.received[0] == kReset;
        step.answers.push_back({step.label, {kReset}, 0, false, static_cast<int>(blocks_done_)});
        phase_ = Phase::Final;
        break;
    case Phase::Final:
        phase_ = Phase::Done;
        break;
    case Phase::Done:
        break;
    }
}

} // namespace sim
