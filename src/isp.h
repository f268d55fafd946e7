// The 8051 boot loader's protocol and the programming run.
//
//   init_8051_loader(fd, size_field, reply)  handshake, version check, size
//   check_loader_version(answer)             the version answer against LD_VERSION
//   program_image(image, loaded, size, step) blocks with progress, then reset
//   send_reset()                             the reset exchange
//   fill_size_field(size_field, size)        the size announcement, quirk included
//   isp_help(prog)                           the usage text
//   isp_program(path)                        one run on the open, configured sfd
//   isp_main(argc, argv, device)             the whole tool
//
// Every exchange is one request written whole, then a fixed number of answer
// bytes awaited with a fixed allowance. The answers are stored, not checked,
// except the version: the loader's other answers vary between boards and
// the dialogue must go on regardless.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

using Bytes = std::span<const uint8_t>;

inline constexpr int BLOCK_SIZE = 128;
inline constexpr int MAX_IMAGE_SIZE = 65535;

// Sent ahead of the handshake, unanswered.
inline constexpr std::array<uint8_t, 3> cmd{0xF6, 0x01, 0xF7};

inline constexpr std::array<uint8_t, 4> str0_r{0x55, 0x55, 0x55, 0x55};
inline constexpr std::array<uint8_t, 1> str0_a{0x55};
inline constexpr std::array<uint8_t, 2> str1_r{0x00, 0xB2};
inline constexpr std::array<uint8_t, 1> str1_a{0xB2};
inline constexpr std::array<uint8_t, 1> str2_r{0x00};
inline constexpr std::array<uint8_t, 1> str2_a{0x03};
inline constexpr std::array<uint8_t, 1> str3_r{0x03};
inline constexpr std::array<uint8_t, 1> str3_a{0x00};
inline constexpr std::array<uint8_t, 1> str4_r{0x5E};
inline constexpr std::array<uint8_t, 1> str4_a{0x5E};
inline constexpr std::array<uint8_t, 1> str5_r{0x00};
// The only answer ever compared: eight ASCII digits, no terminator.
inline constexpr std::array<uint8_t, 8> LD_VERSION{'2', '0', '0', '3', '0', '9', '1', '9'};
inline constexpr std::array<uint8_t, 2> str6_r{0x00, 0xC0};
inline constexpr std::array<uint8_t, 1> str6_a{0xC0};
inline constexpr std::array<uint8_t, 2> str7_r{0x00, 0x00};
inline constexpr std::array<uint8_t, 1> str7_a{0x00};
inline constexpr std::array<uint8_t, 1> str8_r{0x00};
inline constexpr std::array<uint8_t, 1> str8_a{0x00};
inline constexpr std::array<uint8_t, 1> str9_r{0xC2};
inline constexpr std::array<uint8_t, 1> str9_a{0xC2};
inline constexpr std::array<uint8_t, 3> str10_a{0x00, 0x00, 0x00};
inline constexpr std::array<uint8_t, 1> str11_r{0x00};
inline constexpr std::array<uint8_t, 1> str11_a{0x00};
inline constexpr std::array<uint8_t, 1> reset_r{0xCA};
inline constexpr std::array<uint8_t, 1> reset_a{0xCA};

// Block trailer, and the byte that ends the reset exchange.
inline constexpr std::array<uint8_t, 1> TRAILER{0x00};
inline constexpr std::array<uint8_t, 1> RESET_END{0x00};
// Fill of the last block past the end of the image: erased flash.
inline constexpr uint8_t BLOCK_FILL = 0xFF;

struct Exchange {
    Bytes request;   // empty: the size field goes out here
    int answer_len;  // answer bytes awaited
    int attempts;    // allowance per answer byte, in 1 s attempts
    Bytes answer;    // what the loader is expected to say
};

inline constexpr int VERSION_EXCHANGE = 5;
inline constexpr int SIZE_EXCHANGE = 10;

inline constexpr std::array<Exchange, 12> EXCHANGES{{
    {str0_r, 1, 3, str0_a},
    {str1_r, 1, 1, str1_a},
    {str2_r, 1, 1, str2_a},
    {str3_r, 1, 1, str3_a},
    {str4_r, 1, 1, str4_a},
    {str5_r, 8, 1, LD_VERSION},
    {str6_r, 1, 1, str6_a},
    {str7_r, 1, 1, str7_a},
    {str8_r, 1, 1, str8_a},
    {str9_r, 1, 1, str9_a},
    {{}, 3, 1, str10_a},
    {str11_r, 1, 1, str11_a},
}};

// The size announcement, held for the whole run.
extern std::array<uint8_t, 4> AP_SIZE;
// The image's path as given, for the messages of the transfer.
extern const char* image_name;

// What the handshake heard, for the driver's verdict.
struct LoaderReply {
    std::array<uint8_t, 8> version{};  // the version answer, zero past `got`
    int got = 0;                       // version bytes that came
    int answered = 0;                  // requests before the version that got an answer
    int last_answered = -1;            // the last of them
};

void fill_size_field(std::array<uint8_t, 4>& size_field, int size);
int check_loader_version(Bytes answer);
int init_8051_loader(int fd, const std::array<uint8_t, 4>& size_field, LoaderReply* reply);
// The blocks come from `loaded` when it is given (the image read from
// records), else from the open image file.
int program_image(int image, const Bytes* loaded, int size, int& step);
int send_reset();
void isp_help(const char* prog);
int isp_program(const char* path);
int isp_main(int argc, char** argv, const char* device);
