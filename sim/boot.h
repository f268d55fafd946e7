// Booting a received image in the 8051 simulator s51.
#pragma once
#include <cstdint>
#include <span>

// Runs the image in s51 and copies what the firmware sends on its UART to
// out_fd until the UART has been idle for idle_ms or max_ms have passed.
// Returns 0 when s51 ran, -1 (with a message on stderr) when it could not.
int boot_image(std::span<const uint8_t> image, int idle_ms, int max_ms, int out_fd);
