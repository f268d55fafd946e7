// Programs as a person writes them in assembly for a first test of a board:
// from address 0, no vector table, a few set-up moves, a main loop of port
// writes, bit operations, delay loops, waits on a flag, serial output and
// calls, and strings or tables after the code. Such a binary may hold no
// control byte at all, and bytes such as 0A or 0D as counts or offsets; it
// must be programmed like any other.
//
//   hand_written::program(seed, length)   one program of exactly `length`
//                                          bytes (8 or more), the same for
//                                          the same seed on every host
//   hand_written::once_taken_for_text(p)  whether it has what once made
//                                          such a program text
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace hand_written {

// A linear congruential generator: the same programs on every host and C++
// library.
class Random {
public:
    explicit Random(uint32_t seed) : state_(seed * 2654435761u + 1) {}
    unsigned below(unsigned n)
    {
        state_ = state_ * 1664525u + 1013904223u;
        return static_cast<unsigned>((static_cast<uint64_t>(state_ >> 8) * n) >> 24);
    }
    bool percent(unsigned p) { return below(100) < p; }
    template <class T, size_t N>
    T pick(const T (&from)[N])
    {
        return from[below(N)];
    }

private:
    uint32_t state_;
};

// A small 8051 assembler: bytes, labels, and the jumps and calls to them,
// resolved at the end.
class Assembler {
public:
    int label()
    {
        at_.push_back(-1);
        return static_cast<int>(at_.size()) - 1;
    }
    void place(int label) { at_[static_cast<size_t>(label)] = static_cast<int>(code_.size()); }
    int here() { return place_new(); }
    void emit(std::initializer_list<int> b)
    {
        for (int v : b)
            code_ += static_cast<char>(v);
    }
    // An instruction whose last byte is a relative offset to `label`.
    void relative(std::initializer_list<int> b, int label)
    {
        emit(b);
        fixups_.push_back({code_.size(), label, Kind::Relative});
        code_ += '\0';
    }
    // LJMP, LCALL or MOV DPTR,#label: two address bytes.
    void absolute(int opcode, int label)
    {
        emit({opcode});
        fixups_.push_back({code_.size(), label, Kind::Absolute});
        code_ += std::string(2, '\0');
    }
    // AJMP (01) or ACALL (11): the address's top 3 bits in the opcode.
    void within_page(int opcode, int label)
    {
        fixups_.push_back({code_.size(), label, opcode == 0x01 ? Kind::Ajmp : Kind::Acall});
        code_ += std::string(2, '\0');
    }
    size_t size() const { return code_.size(); }
    std::string finish()
    {
        for (const Fixup& f : fixups_) {
            const int target = at_[static_cast<size_t>(f.label)];
            switch (f.kind) {
            case Kind::Relative:
                code_[f.at] = static_cast<char>(target - static_cast<int>(f.at) - 1);
                break;
            case Kind::Absolute:
                code_[f.at] = static_cast<char>(target >> 8);
                code_[f.at + 1] = static_cast<char>(target);
                break;
            case Kind::Ajmp:
            case Kind::Acall:
                code_[f.at] = static_cast<char>((target >> 3 & 0xE0) | (f.kind == Kind::Ajmp ? 0x01 : 0x11));
                code_[f.at + 1] = static_cast<char>(target);
                break;
            }
        }
        return code_;
    }

private:
    enum class Kind { Relative, Absolute, Ajmp, Acall };
    struct Fixup {
        size_t at;
        int label;
        Kind kind;
    };
    int place_new()
    {
        const int l = label();
        place(l);
        return l;
    }
    std::string code_;
    std::vector<int> at_;
    std::vector<Fixup> fixups_;
};

// Registers, addresses and values that such programs use.
inline constexpr int PORTS[] = {0x90, 0x90, 0x90, 0x80, 0xA0, 0xB0};  // P1 most
inline constexpr int SFRS[] = {0x90, 0x80, 0xA0, 0xB0, 0x98, 0x99, 0x89, 0x88, 0x8C, 0x8A, 0x8D, 0x8B,
                               0xA8, 0xB8, 0xD0, 0x81, 0x82, 0x83, 0x87, 0xE0, 0xF0};
inline constexpr int RAM[] = {0x20, 0x21, 0x30, 0x31, 0x32, 0x40, 0x50, 0x60, 0x7F, 0x08, 0x10, 0x18};
inline constexpr int BITS[] = {0x90, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0xB0, 0xB1, 0xB2, 0xB3,
                               0xB4, 0xB5, 0xB7, 0x80, 0xA0, 0xA7, 0x99, 0x98, 0x8C, 0x8E, 0x8D, 0x8F,
                               0xAF, 0xA9, 0xA8, 0xAC, 0x88, 0x00, 0x01, 0x07, 0x08, 0x20};
inline constexpr int FLAGS[] = {0x99, 0x98, 0x8D, 0x8F, 0xB2, 0xB3, 0x89};  // TI, RI, TF0, TF1, INT0, INT1, IE0
inline constexpr int COUNTS[] = {10, 13, 20, 50, 100, 200, 250, 255, 0, 1, 2, 3, 5, 8, 12, 16, 25, 40, 64, 128};
inline constexpr int PATTERNS[] = {0xFE, 0x7F, 0x55, 0xAA, 0x0F, 0xF0, 0x01, 0x80, 0xFF, 0x00, 0xC0, 0x3C};
inline constexpr int SEGMENTS[] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07, 0x7F, 0x6F};
inline constexpr int SET_UP[][3] = {
    {0x75, 0x98, 0x50}, {0x75, 0x89, 0x20}, {0x75, 0x89, 0x21}, {0x75, 0x89, 0x01}, {0x75, 0x8D, 0xFD},
    {0x75, 0x8D, 0xF4}, {0x75, 0x8D, 0xE8}, {0x75, 0x81, 0x60}, {0x75, 0xA8, 0x82}, {0x75, 0x90, 0xFF},
    {0x75, 0x87, 0x80}, {0x75, 0x8C, 0x3C}, {0x75, 0x8A, 0xB0}};
inline constexpr const char* STRINGS[] = {"Hello, world!", "Hello", "OK", "8051 ready", "Test", "ABCDEFGHIJ",
                                          "0123456789", "Press a key", "LED on", "Counter: ", "*", "Hi!"};

class Writer {
public:
    Writer(uint32_t seed) : random_(seed) {}

    std::string program(size_t length)
    {
        // What follows the main loop: strings or tables, and a subroutine.
        std::string data;
        if (length >= 24 && random_.percent(40))
            data = some_data();
        const int loop = asm_.label();
        const int sub = asm_.label();
        const int text = asm_.label();
        const bool subroutine = length >= 20 && random_.percent(35);
        const size_t sub_size = subroutine ? 5 : 0;
        const size_t tail = sub_size + data.size();
        const size_t closing = 2;
        if (tail + closing + 6 > length) {
            data.clear();
            return program_without(length, loop, sub, text, false);
        }
        return program_with(length, loop, sub, text, subroutine, data);
    }

private:
    std::string program_without(size_t length, int loop, int sub, int text, bool subroutine)
    {
        return program_with(length, loop, sub, text, subroutine, "");
    }

    std::string program_with(size_t length, int loop, int sub, int text, bool subroutine, const std::string& data)
    {
        const size_t end_of_code = length - data.size() - (subroutine ? 5 : 0);
        const size_t closing = 2;
        // Set-up moves, then the main loop.
        const size_t set_up = random_.below(4);
        for (size_t i = 0; i < set_up && asm_.size() + 3 + closing + 4 <= end_of_code; ++i) {
            const auto& s = SET_UP[random_.below(sizeof SET_UP / sizeof SET_UP[0])];
            asm_.emit({s[0], s[1], s[2]});
        }
        if (!data.empty() && asm_.size() + 3 + closing + 2 <= end_of_code && random_.percent(60))
            asm_.absolute(0x90, text);  // MOV DPTR,#text
        asm_.place(loop);
        while (asm_.size() + closing < end_of_code) {
            const size_t room = end_of_code - closing - asm_.size();
            statement(room, sub, subroutine, !data.empty());
        }
        // Back to the loop: SJMP mostly, else AJMP or LJMP; or stay.
        const unsigned how = random_.below(10);
        if (how < 7)
            asm_.relative({0x80}, loop);
        else if (how < 9 && asm_.size() < 2048)
            asm_.within_page(0x01, loop);
        else
            asm_.relative({0x80}, asm_.here());  // SJMP $
        if (subroutine) {
            asm_.place(sub);
            // MOV Rn,#k; DJNZ Rn,$; RET
            const int r = static_cast<int>(random_.below(8));
            asm_.emit({0x78 + r, count()});
            asm_.relative({0xD8 + r}, asm_.here());
            asm_.emit({0x22});
        }
        asm_.place(text);
        std::string code = asm_.finish() + data;
        code.resize(length);
        return code;
    }

    int count() { return random_.pick(COUNTS) == 0 ? static_cast<int>(random_.below(256)) : random_.pick(COUNTS); }
    int reg() { return static_cast<int>(random_.below(8)); }

    // One statement of the main loop, of at most `room` bytes.
    void statement(size_t room, int sub, bool subroutine, bool data)
    {
        if (room < 2) {
            one_byte();
            return;
        }
        const unsigned what = random_.below(100);
        if (what < 22 && room >= 4) {
            delay(room);
        } else if (what < 40) {
            port(room);
        } else if (what < 58) {
            accumulator(room);
        } else if (what < 64 && room >= 3) {
            // Wait for a flag, then clear it: JNB bit,$ (CLR bit).
            const int flag = random_.pick(FLAGS);
            asm_.relative({random_.percent(70) ? 0x30 : 0x20, flag}, asm_.here());
            if (room >= 5 && flag < 0xA0)
                asm_.emit({0xC2, flag});
        } else if (what < 70 && room >= 7) {
            // Send A: MOV SBUF,A; JNB TI,$; CLR TI.
            asm_.emit({0xF5, 0x99});
            asm_.relative({0x30, 0x99}, asm_.here());
            asm_.emit({0xC2, 0x99});
        } else if (what < 76 && room >= 4) {
            skip(room);
        } else if (what < 82 && subroutine && room >= 3) {
            if (random_.percent(50))
                asm_.absolute(0x12, sub);  // LCALL
            else
                asm_.within_page(0x11, sub);  // ACALL
        } else if (what < 88 && data && room >= 2) {
            // A byte of the table: CLR A / MOV A,Rn; MOVC A,@A+DPTR; or an
            // offset into it after the code: MOVC A,@A+PC.
            if (room >= 3 && random_.percent(50))
                asm_.emit({random_.percent(50) ? 0xE4 : 0xE8 + reg()});
            asm_.emit({random_.percent(70) ? 0x93 : 0x83});
            if (room >= 4 && random_.percent(50))
                asm_.emit({0xA3});  // INC DPTR
        } else if (what < 93 && room >= 2) {
            // A counter in RAM or a register.
            if (random_.percent(50))
                asm_.emit({random_.percent(70) ? 0x05 : 0x15, random_.pick(RAM)});  // INC/DEC dir
            else
                asm_.emit({0x78 + reg(), count()});
        } else if (room >= 3) {
            asm_.emit({0x75, random_.pick(SFRS), random_.pick(PATTERNS)});  // MOV dir,#
        } else {
            one_byte();
        }
    }

    // Delay loops, one to three deep: MOV Rn,#k ... DJNZ Rn,back.
    void delay(size_t room)
    {
        const int depth = room >= 10 && random_.percent(50) ? (room >= 12 && random_.percent(40) ? 3 : 2) : 1;
        int regs[3];
        int starts[3];
        for (int d = 0; d < depth; ++d) {
            regs[d] = (random_.percent(60) ? 7 - reg() / 2 : reg());
            for (int e = 0; e < d; ++e)
                if (regs[e] == regs[d])
                    regs[d] = (regs[d] + 1) % 8;
            asm_.emit({0x78 + regs[d], count()});
            starts[d] = asm_.here();
        }
        for (int d = depth - 1; d >= 0; --d)
            asm_.relative({0xD8 + regs[d]}, d == depth - 1 ? asm_.here() : starts[d]);
        // DJNZ Rn,$ for the innermost, to its own line for the others.
    }

    void port(size_t room)
    {
        const int p = random_.pick(PORTS);
        const unsigned how = random_.below(9);
        const int bit = p + static_cast<int>(random_.below(8));
        if (how < 3)
            asm_.emit({0xB2, bit});  // CPL bit
        else if (how == 3)
            asm_.emit({0xD2, bit});  // SETB bit
        else if (how == 4)
            asm_.emit({0xC2, bit});  // CLR bit
        else if (how == 5)
            asm_.emit({0xF5, p});  // MOV P,A
        else if (how == 6 && room >= 3)
            asm_.emit({0x75, p, random_.pick(PATTERNS)});  // MOV P,#
        else if (how == 7 && room >= 3)
            asm_.emit({0x43 + 0x10 * static_cast<int>(random_.below(3)), p, random_.pick(PATTERNS)});  // ORL/ANL/XRL P,#
        else
            asm_.emit({0xE5, p});  // MOV A,P
    }

    void accumulator(size_t room)
    {
        const unsigned how = random_.below(10);
        if (how < 4 || room < 2)
            one_byte();
        else if (how < 7)
            asm_.emit({random_.pick(IMMEDIATE_OPS), random_.percent(50) ? random_.pick(PATTERNS) : count()});
        else if (how < 9)
            asm_.emit({random_.percent(50) ? 0xE5 : 0xF5, random_.pick(RAM)});  // MOV A,dir / MOV dir,A
        else
            asm_.emit({0x74, ' ' + static_cast<int>(random_.below(95))});  // MOV A,#'c'
    }

    // Skips over the next statement: JB/JNB bit, JZ/JNZ/JC/JNC, CJNE A,#k.
    void skip(size_t room)
    {
        const int over = asm_.label();
        const unsigned how = random_.below(3);
        size_t used = 0;
        if (how == 0 && room >= 5) {
            asm_.relative({random_.percent(50) ? 0x20 : 0x30, random_.pick(BITS)}, over);
            used = 3;
        } else if (how == 1 && room >= 5) {
            asm_.relative({0xB4, count()}, over);  // CJNE A,#k,over
            used = 3;
        } else {
            asm_.relative({random_.pick(CONDITIONS)}, over);
            used = 2;
        }
        if (room - used >= 2 && random_.percent(70))
            asm_.emit({0xB2 + 0x10 * static_cast<int>(random_.below(3)), random_.pick(BITS)});  // CPL CLR SETB bit
        else
            one_byte();
        asm_.place(over);
    }

    // An instruction of one byte.
    void one_byte() { asm_.emit({random_.pick(ONE_BYTE)}); }

    // A string (ended by 0, or CR LF and 0) or a table after the code.
    std::string some_data()
    {
        std::string d;
        if (random_.percent(60)) {
            d = STRINGS[random_.below(sizeof STRINGS / sizeof STRINGS[0])];
            if (random_.percent(50))
                d += "\r\n";
            d += '\0';
        } else if (random_.percent(50)) {
            for (int s : SEGMENTS)
                d += static_cast<char>(s);
        } else {
            for (int i = 0; i < 8; ++i)
                d += static_cast<char>(~(1 << i));
        }
        return d;
    }

    static constexpr int IMMEDIATE_OPS[] = {0x74, 0x24, 0x34, 0x44, 0x54, 0x64, 0x94};  // MOV ADD ADDC ORL ANL XRL SUBB A,#
    static constexpr int CONDITIONS[] = {0x60, 0x70, 0x40, 0x50};  // JZ JNZ JC JNC
    // RL RR RLC RRC A, INC DEC CPL CLR SWAP A, CLR SETB CPL C, MOV A,Rn,
    // MOV Rn,A, INC Rn, DEC Rn, ADD A,Rn.
    static constexpr int ONE_BYTE[] = {0x23, 0x03, 0x33, 0x13, 0x04, 0x14, 0xF4, 0xE4, 0xC4, 0xC3, 0xD3, 0xB3,
                                       0xE8, 0xE9, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF, 0xF8, 0xF9, 0xFA, 0xFB,
                                       0xFC, 0xFD, 0xFE, 0xFF, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
                                       0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E, 0x1F, 0x28, 0x2A, 0x2C, 0x2F};

    Random random_;
    Assembler asm_;
};

inline std::string program(uint32_t seed, size_t length)
{
    return Writer(seed).program(length);
}

// Whether a program was once taken for text, while any byte above 7F
// counted as text: 16 bytes or more, no control byte but tab, LF, FF and
// CR, and a line break.
inline bool once_taken_for_text(const std::string& p)
{
    bool lines = false;
    for (unsigned char c : p) {
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7F)
            return false;
        lines = lines || c == '\n' || c == '\r';
    }
    return p.size() >= 16 && lines;
}

}  // namespace hand_written
