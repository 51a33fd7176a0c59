/*
 * Opens a raw pseudo-terminal pair and gives tests two probes: a count of this process's open
 * descriptors and a poll until enough bytes wait on a descriptor. OpenPtyPair closes its slave at
 * once, so only the code under test holds it, by path; ClosePtyPair releases the master.
 */
#include "tests/support/pty_pair.h"

#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

PtyPair OpenPtyPair() {
    PtyPair pair;
    int master = -1;
    int slave = -1;
    char name[64] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return pair;
    // Raw on both sides so test bytes cross unchanged.
    termios settings{};
    if (tcgetattr(slave, &settings) == 0) {
        cfmakeraw(&settings);
        tcsetattr(slave, TCSANOW, &settings);
    }
    // FD_CLOEXEC keeps the master out of any program the test process executes.
    fcntl(master, F_SETFD, FD_CLOEXEC);
    close(slave);
    pair.master = master;
    pair.slavePath = name;
    return pair;
}

void ClosePtyPair(PtyPair &pair) {
    if (pair.master >= 0) close(pair.master);
    pair.master = -1;
}

int OpenDescriptorCount() {
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    int count = 0;
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
    return count - 3;  // ".", ".." and the directory's own descriptor
}

int WaitForWaitingBytes(int fd, int count) {
    int waiting = 0;
    for (int i = 0; i < 500; ++i) {
        // A failing ioctl answers 0 rather than the last count seen.
        if (ioctl(fd, FIONREAD, &waiting) != 0) return 0;
        if (waiting >= count) break;
        usleep(10 * 1000);
    }
    return waiting;
}
