// A terminal's rate in bits per second, any rate, through the kernel's
// termios2 (kept in a translation unit of its own: <asm/termbits.h>
// collides with <termios.h>).
#pragma once

#include <cstdint>

namespace qorctl {

// False when the call failed.
bool ReadLineRate(int fd, uint32_t *baud);
bool SetLineRate(int fd, uint32_t baud);

}  // namespace qorctl
