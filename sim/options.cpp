/*
 * Turns the command line into an Options value, or ends the process with a message and the usage
 * text. parse_options walks the words with getopt_long and hands numbers, hex bytes and lists to
 * small parsers that check them. Those parsers do not report failure to their caller: they call
 * usage_error, which exits, so code after a check can rely on it. Words after "--" are not parsed
 * but kept as the command to run.
 */
#include "options.h"

#include "process.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <getopt.h>

namespace sim {
namespace {

// Largest values parse_count lets through for --junk and --chatter-after-version; the limit itself
// is still accepted.
constexpr unsigned long kJunkMax = 4000;
constexpr unsigned long kChatterMax = 1000000;

// Goes to standard output for --help and to vmsg for a usage error. It repeats the answer bytes
// and the default version that loader.h defines, and defaults and limits used elsewhere, so a
// change there has to be made here too.
const char kUsage[] =
    "Usage: isp51-sim --link PATH [options] [-- COMMAND [ARG...]]\n"
    "Plays the 8051 boot loader on a pseudo-terminal whose slave is linked at PATH.\n"
    "\n"
    "  --link PATH              symbolic link to the port (replaces a stale link,\n"
    "                           never a file, directory or device); removed at exit\n"
    "  --out FILE               write the received image, cut to the announced size\n"
    "  --log FILE               wire log: seconds, rx (from the programmer) or tx\n"
    "                           (to it), what, bytes in hex; one line per exchange\n"
    "  --capture FILE           every byte received from the programmer, raw\n"
    "  --version STR            answer this version string (default 20030919)\n"
    "  --silent                 answer nothing\n"
    "  --echo                   echo every received byte instead of answering\n"
    "  --ack-delay MS           send every answer MS milliseconds late\n"
    "  --block-ack-delay MS     send the answers of the transfer MS milliseconds late\n"
    "  --answers-behind N       hold each answer back until N more requests (or\n"
    "                           blocks, trailers) have come in: answers that are\n"
    "                           late by count, the same on any machine's load\n"
    "  --wrong-answers          answer every handshake request but the version with\n"
    "                           the complement of the expected bytes\n"
    "  --no-block-ack           no answer after a block (trailers still answered)\n"
    "  --no-trailer-ack         no answer after a trailer (blocks still answered)\n"
    "  --no-end-ack             no answer once the last trailer is in\n"
    "  --no-request-ack LIST    no answer to these requests of the handshake,\n"
    "                           counted from 1 as isp51 counts them (the version\n"
    "                           request is 6): 7-12, or 2,9\n"
    "  --block-ack-late N:MS    send block N's answer MS milliseconds late, on top\n"
    "                           of the other delays\n"
    "  --block-ack-behind N:K   hold block N's answer back until K more segments\n"
    "                           (its trailer, the next block...) have come in: late\n"
    "                           by count, the same on any machine's load\n"
    "  --silent-after-block N   answer blocks 1..N, then nothing more\n"
    "  --hangup-after-block N   close the port after answering block N's trailer\n"
    "  --silent-after-bytes N   answer nothing once N bytes were received\n"
    "  --hangup-after-bytes N   close the port on the N-th received byte\n"
    "  --vhangup                with --hangup-after-*: hang the port up as another\n"
    "                           process does (TIOCVHANGUP, needs root) and keep it,\n"
    "                           where closing it takes it away as a removed adapter\n"
    "                           does; the session then holds the port until the\n"
    "                           command ends or a stop comes\n"
    "  --junk N                 queue N stray bytes (E0..EF) in the port at start\n"
    "  --stray-after-block N:HEX  right after the answer to block N's trailer send\n"
    "                           the bytes HEX too, two digits each (3:0162)\n"
    "  --chatter-after-version N  after the version answer keep talking: N bytes\n"
    "                           of \"8051 application running\\r\\n\" over and over\n"
    "  --baud RATE              pace both directions at 10 bit times per byte\n"
    "  --timeout S              give up after S seconds without a received byte\n"
    "  --linger S               after a complete session keep the port open for S\n"
    "                           seconds (default 0.3), as a board's port stays\n"
    "  --lenient                take the bytes as they come, counted and unchecked,\n"
    "                           as the loader of a real board does; tell at the end\n"
    "                           what a strict loader would have rejected\n"
    "  --boot                   after a complete session run the image in s51 and\n"
    "                           copy its UART output to standard output\n"
    "  --help                   this text\n"
    "  -- COMMAND [ARG...]      once the loader is ready on PATH, run COMMAND (the\n"
    "                           programmer) with these standard streams; the\n"
    "                           session ends when COMMAND has ended and its bytes\n"
    "                           are in, and isp51-sim waits for COMMAND to end\n"
    "\n"
    "Answers: 06 after each block, 17 after each trailer, 04 after the last one.\n"
    "Exit status: 0 complete session, 1 protocol error (with --lenient: any byte\n"
    "a strict loader would have rejected), 2 incomplete session, 3 boot failed,\n"
    "64 usage error, 71 system error. With a COMMAND: the command's status when it\n"
    "is not 0 (128+N when signal N killed it), otherwise the session's as above,\n"
    "so 0 only when the command succeeded and the session was complete.\n";

// Reads a whole decimal number from 0 to max, both included. opt serves only to name the option in
// the message.
unsigned long long parse_count(const char* opt, const char* text, unsigned long long max)
{
    // strtoull sets errno on overflow but does not clear it on success, so an old error would
    // otherwise spoil a good number.
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // end == text catches an empty value and *end catches a tail, as in "12ms". The minus sign
    // needs its own test because strtoull accepts it and wraps the result into a large positive
    // number.
    if (errno || end == text || *end || text[0] == '-' || v > max)
        usage_error("%s needs a whole number from 0 to %llu, not \"%s\"", opt, max, text);
    return v;
}

std::vector<uint8_t> parse_hex(const char* opt, const char* text)
{
    std::vector<uint8_t> bytes;
    const std::string s = text;
    // With an even count of nothing but hex digits, each pair below is a full byte and std::stoul
    // cannot throw. An empty value is refused as well, so the result holds at least one byte.
    if (s.empty() || s.size() % 2 != 0 || s.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
        usage_error("%s needs bytes in hex, two digits each, not \"%s\"", opt, text);
    // "0162" becomes the two bytes 01 and 62.
    for (size_t i = 0; i < s.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
    return bytes;
}

// N:VALUE, N a block counted from 1; VALUE is left in *value.
unsigned long parse_block_and(const char* opt, const char* form, const char* text, std::string* value)
{
    const std::string arg = text;
    const size_t colon = arg.find(':');
    if (colon == std::string::npos)
        usage_error("%s needs %s, not \"%s\"", opt, form, text);
    // "3:0162" gives 3 and leaves "0162" in *value. An empty N, as in ":5", fails in parse_count;
    // an empty VALUE gets through here and is refused by the parser the caller applies to it.
    const unsigned long n = parse_count(opt, arg.substr(0, colon).c_str(), 65535);
    if (n == 0)
        usage_error("%s counts blocks from 1", opt);
    *value = arg.substr(colon + 1);
    return n;
}

// Requests of the handshake, counted from 1, as ranges and single ones
// apart by commas (7-12, 2,9): bit n set for request n.
unsigned parse_requests(const char* opt, const char* text)
{
    const auto bad = [&] { usage_error("%s needs requests from 1 to 12, such as 7-12 or 2,9, not \"%s\"", opt, text); };
    const auto number = [&](const std::string& s) {
        // The two-digit limit comes before std::stoul, so the conversion can neither throw nor
        // overflow. It also turns away an empty item, such as the one a trailing comma leaves in
        // "2,".
        if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789") != std::string::npos)
            bad();
        const unsigned n = static_cast<unsigned>(std::stoul(s));
        if (n < 1 || n > 12)
            bad();
        return n;
    };
    // "7-12" sets bits 7 to 12 (0x1F80) and "2,9" sets bits 2 and 9 (0x204). Bit 0 is never set,
    // and naming a request twice changes nothing.
    unsigned bits = 0;
    std::string rest = text;
    for (;;) {
        const size_t comma = rest.find(',');
        const std::string item = rest.substr(0, comma);
        const size_t dash = item.find('-');
        // Without a dash, find gives npos and substr takes the whole item, so a single request is
        // a range of one.
        const unsigned from = number(item.substr(0, dash));
        const unsigned to = dash == std::string::npos ? from : number(item.substr(dash + 1));
        // A reversed range such as 12-7 would otherwise set no bits and pass unnoticed.
        if (from > to)
            bad();
        for (unsigned n = from; n <= to; ++n)
            bits |= 1u << n;
        // npos means this was the last item. Testing it before the next cut matters: npos + 1 is
        // 0, which would hand back the same text forever.
        if (comma == std::string::npos)
            return bits;
        rest = rest.substr(comma + 1);
    }
}

// Takes fractions, such as 0.3, up to a million seconds. Zero is refused, so these options cannot
// be used to say "no wait".
double parse_seconds(const char* opt, const char* text)
{
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    // strtod also reads "inf" and "nan". A NaN makes both range comparisons false, so only the
    // isfinite test stops it.
    if (errno || end == text || *end || !std::isfinite(v) || v <= 0 || v > 1e6)
        usage_error("%s needs a positive number, not \"%s\"", opt, text);
    return v;
}

} // namespace

// Never returns, which the parsers above depend on: a bad value does not reach the code after
// their checks. The format and arguments are as for printf.
void usage_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmsg(fmt, ap, kUsage);
    va_end(ap);
    std::exit(kExitUsage);
}

// Options may come in any order. When one is repeated the later value replaces the earlier, also
// for lists: --no-request-ack 2 followed by --no-request-ack 9 leaves only request 9 unanswered.
Options parse_options(int argc, char** argv)
{
    // The values start above any character code because getopt_long leaves the letter of an
    // unknown short option in optopt, and the default case tells that apart by the range kLink to
    // kHelp. Keep kLink first and kHelp last, and add new options between them.
    enum {
        kLink = 1000, kOut, kLog, kCapture, kVersion, kSilent, kEcho, kAckDelay, kNoBlockAck,
        kSilentAfterBlock, kHangupAfterBlock, kSilentAfterBytes, kHangupAfterBytes, kJunk, kBaud,
        kTimeout, kBoot, kStrayAfterBlock, kBlockAckDelay, kWrongAnswers, kLenient,
        kChatterAfterVersion, kAnswersBehind, kVhangup, kNoTrailerAck, kNoEndAck, kLinger, kNoRequestAck,
        kBlockAckLate, kBlockAckBehind, kHelp,
    };
    // With a null flag pointer getopt_long returns the last field of the matching row, which the
    // switch below handles. It also takes any unambiguous abbreviation, such as --cap for
    // --capture, so a new name can make a shortened one ambiguous. The zero row ends the table.
    static const option longopts[] = {
        {"link", required_argument, nullptr, kLink},
        {"out", required_argument, nullptr, kOut},
        {"log", required_argument, nullptr, kLog},
        {"capture", required_argument, nullptr, kCapture},
        {"version", required_argument, nullptr, kVersion},
        {"silent", no_argument, nullptr, kSilent},
        {"echo", no_argument, nullptr, kEcho},
        {"ack-delay", required_argument, nullptr, kAckDelay},
        {"no-block-ack", no_argument, nullptr, kNoBlockAck},
        {"no-trailer-ack", no_argument, nullptr, kNoTrailerAck},
        {"no-end-ack", no_argument, nullptr, kNoEndAck},
        {"no-request-ack", required_argument, nullptr, kNoRequestAck},
        {"block-ack-late", required_argument, nullptr, kBlockAckLate},
        {"block-ack-behind", required_argument, nullptr, kBlockAckBehind},
        {"block-ack-delay", required_argument, nullptr, kBlockAckDelay},
        {"wrong-answers", no_argument, nullptr, kWrongAnswers},
        {"silent-after-block", required_argument, nullptr, kSilentAfterBlock},
        {"hangup-after-block", required_argument, nullptr, kHangupAfterBlock},
        {"silent-after-bytes", required_argument, nullptr, kSilentAfterBytes},
        {"hangup-after-bytes", required_argument, nullptr, kHangupAfterBytes},
        {"junk", required_argument, nullptr, kJunk},
        {"stray-after-block", required_argument, nullptr, kStrayAfterBlock},
        {"chatter-after-version", required_argument, nullptr, kChatterAfterVersion},
        {"answers-behind", required_argument, nullptr, kAnswersBehind},
        {"vhangup", no_argument, nullptr, kVhangup},
        {"baud", required_argument, nullptr, kBaud},
        {"timeout", required_argument, nullptr, kTimeout},
        {"linger", required_argument, nullptr, kLinger},
        {"boot", no_argument, nullptr, kBoot},
        {"lenient", no_argument, nullptr, kLenient},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    Options o;
    // Keeps getopt_long from printing its own messages; errors are worded by usage_error instead.
    opterr = 0;
    bool dashdash = false;
    for (;;) {
        // Kept because getopt_long returns -1 both at "--" and at a plain word, and only the move
        // of optind tells which it was.
        const int at = optind;
        // "+": the command after "--" keeps its own options.
        const int c = getopt_long(argc, argv, "+", longopts, nullptr);
        if (c == -1) {
            // "--" is stepped over, so optind has grown by one; at a plain word or at the end it
            // stays put. The comparison comes first so that argv[at] is not read at the end of the
            // list, where it is null. A "--" taken as the value of an option does not get here.
            dashdash = optind == at + 1 && std::string(argv[at]) == "--";
            break;
        }
        switch (c) {
        case kLink: o.link = optarg; break;
        case kOut: o.out = optarg; break;
        case kLog: o.log = optarg; break;
        case kCapture: o.capture = optarg; break;
        case kVersion: o.version = optarg; break;
        case kSilent: o.silent = true; break;
        case kEcho: o.echo = true; break;
        // Delays are given in whole milliseconds, at most ten minutes, and kept in seconds: 1500
        // becomes 1.5.
        case kAckDelay: o.ack_delay = static_cast<double>(parse_count("--ack-delay", optarg, 600000)) / 1000.0; break;
        case kNoBlockAck: o.no_block_ack = true; break;
        case kNoTrailerAck: o.no_trailer_ack = true; break;
        case kNoEndAck: o.no_end_ack = true; break;
        case kBlockAckDelay:
            o.block_ack_delay = static_cast<double>(parse_count("--block-ack-delay", optarg, 600000)) / 1000.0;
            break;
        case kWrongAnswers: o.wrong_answers = true; break;
        // Zero is allowed here, unlike for --hangup-after-block: it asks for no block to be
        // answered, while a hangup needs a trailer to follow.
        case kSilentAfterBlock: o.silent_after_block = parse_count("--silent-after-block", optarg, 65535); break;
        case kHangupAfterBlock:
            o.hangup_after_block = parse_count("--hangup-after-block", optarg, 65535);
            if (*o.hangup_after_block == 0)
                usage_error("--hangup-after-block counts blocks from 1");
            break;
        // No limit beyond the type itself; a number too large for it is caught in parse_count
        // through errno.
        case kSilentAfterBytes: o.silent_after_bytes = parse_count("--silent-after-bytes", optarg, ULLONG_MAX); break;
        case kHangupAfterBytes:
            o.hangup_after_bytes = parse_count("--hangup-after-bytes", optarg, ULLONG_MAX);
            if (*o.hangup_after_bytes == 0)
                usage_error("--hangup-after-bytes counts bytes from 1");
            break;
        case kJunk: o.junk = parse_count("--junk", optarg, kJunkMax); break;
        case kStrayAfterBlock: {
            std::string hex;
            // The block number and the bytes are stored separately, so a second
            // --stray-after-block replaces both.
            o.stray_after_block = parse_block_and("--stray-after-block", "N:HEX", optarg, &hex);
            o.stray = parse_hex("--stray-after-block", hex.c_str());
            break;
        }
        case kNoRequestAck: o.unanswered_requests = parse_requests("--no-request-ack", optarg); break;
        case kBlockAckLate: {
            std::string ms;
            o.late_block = parse_block_and("--block-ack-late", "N:MS", optarg, &ms);
            // "4:250" makes block 4 late by 0.25 s. The second part goes through parse_count under
            // the same option name, so its message still names what the user typed.
            o.late_block_delay = static_cast<double>(parse_count("--block-ack-late", ms.c_str(), 600000)) / 1000.0;
            break;
        }
        case kBlockAckBehind: {
            std::string k;
            o.behind_block = parse_block_and("--block-ack-behind", "N:K", optarg, &k);
            // K counts segments, not milliseconds, so it is not divided as the delays are.
            o.behind_block_segments = parse_count("--block-ack-behind", k.c_str(), 1000);
            break;
        }
        case kChatterAfterVersion:
            o.chatter_after_version = parse_count("--chatter-after-version", optarg, kChatterMax);
            break;
        case kVhangup: o.vhangup = true; break;
        case kAnswersBehind: o.answers_behind = parse_count("--answers-behind", optarg, 1000); break;
        case kBaud: {
            const auto baud = parse_count("--baud", optarg, 4000000);
            if (baud < 50)
                usage_error("--baud needs a rate of at least 50");
            // Ten bit times per byte: 9600 baud gives about 1.04 ms. The minimum of 50 keeps a
            // byte to 0.2 s at most and rules out a division by zero.
            o.byte_time = 10.0 / static_cast<double>(baud);
            break;
        }
        case kTimeout: o.timeout = parse_seconds("--timeout", optarg); break;
        case kLinger: o.linger = parse_seconds("--linger", optarg); break;
        case kBoot: o.boot = true; break;
        case kLenient: o.lenient = true; break;
        // Acts as soon as it is met: later words are not looked at and a missing --link does not
        // matter, but a mistake before it is still reported.
        case kHelp:
            std::fputs(kUsage, stdout);
            std::exit(kExitOk);
        default:
            if (optopt >= kLink && optopt <= kHelp)
                usage_error("%s needs a value", argv[optind - 1]);
            usage_error("unknown option \"%s\"", argv[optind - 1]);
        }
    }
    if (dashdash) {
        // optind already points past "--", so the command begins with its own name and keeps its
        // options as they are. Nothing after "--" leaves the vector empty, which would give
        // start_command no program to run.
        o.command.assign(argv + optind, argv + argc);
        if (o.command.empty())
            usage_error("-- needs a command to run");
    } else if (optind < argc) {
        usage_error("unexpected argument \"%s\"", argv[optind]);
    }
    // Checked after the loop because the option may stand anywhere before the command. An
    // explicitly empty path is refused in the same way.
    if (o.link.empty())
        usage_error("--link PATH is required");
    return o;
}

} // namespace sim
