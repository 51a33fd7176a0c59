#include "tools/qorctl/line_rate.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

namespace qorctl {

bool ReadLineRate(int fd, uint32_t *baud) {
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) return false;
    *baud = settings.c_ospeed;
    return true;
}

namespace {

// The B constant of a standard rate, so that programs that read the rate
// the old way see it; BOTHER with the number for any other.
tcflag_t SpeedCode(uint32_t baud) {
    static constexpr struct {
        uint32_t baud;
        tcflag_t code;
    } kStandard[] = {{50, B50},     {75, B75},     {110, B110},   {134, B134},     {150, B150},
                     {200, B200},   {300, B300},   {600, B600},   {1200, B1200},   {1800, B1800},
                     {2400, B2400}, {4800, B4800}, {9600, B9600}, {19200, B19200}, {38400, B38400},
                     {57600, B57600}};
    for (const auto &standard : kStandard) {
        if (standard.baud == baud) return standard.code;
    }
    return BOTHER;
}

}  // namespace

bool SetLineRate(int fd, uint32_t baud) {
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) return false;
    const tcflag_t code = SpeedCode(baud);
    if (settings.c_ospeed == baud && settings.c_ispeed == baud && (settings.c_cflag & CBAUD) == code) return true;
    // The input rate follows the output rate (no separate code).
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= code;
    settings.c_ospeed = baud;
    settings.c_ispeed = baud;
    return ioctl(fd, TCSETS2, &settings) == 0;
}

}  // namespace qorctl
