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

bool SetLineRate(int fd, uint32_t baud) {
    termios2 settings{};
    if (ioctl(fd, TCGETS2, &settings) != 0) return false;
    if (settings.c_ospeed == baud && settings.c_ispeed == baud) return true;
    settings.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
    settings.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
    settings.c_ospeed = baud;
    settings.c_ispeed = baud;
    return ioctl(fd, TCSETS2, &settings) == 0;
}

}  // namespace qorctl
