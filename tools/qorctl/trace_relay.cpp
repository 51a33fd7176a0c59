#include "tools/qorctl/trace_relay.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/qorctl/line_rate.h"

namespace qorctl {

namespace {

// How long the relay waits for a device that takes no characters before it
// counts the port as lost.
constexpr int kStuckWriteMs = 2000;
// How often the relay looks at the driver's hold on the port when the line
// is quiet.
constexpr int kIdleLookMs = 20;

std::string Failed(const std::string &what) {
    return what + ": " + std::strerror(errno);
}

tcflag_t CharacterSize(uint16_t dataBits) {
    switch (dataBits & 0xFF) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
    }
}

// The platform's parity codes: 0 none, 1 odd, 2 even, 3 mark, 4 space.
tcflag_t ParityBits(uint16_t parity) {
    switch (parity & 0xFF) {
    case 1: return PARENB | PARODD;
    case 2: return PARENB;
    case 3: return PARENB | CMSPAR | PARODD;
    case 4: return PARENB | CMSPAR;
    default: return 0;
    }
}

// Writes everything to a non-blocking descriptor; false when it failed or
// took nothing for kStuckWriteMs.
bool WriteAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        pollfd ready{fd, POLLOUT, 0};
        int got = poll(&ready, 1, kStuckWriteMs);
        if (got == 0) return false;
        if (got > 0 && (ready.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(ready.revents & POLLOUT)) return false;
    }
    return true;
}

}  // namespace

std::unique_ptr<TraceRelay> TraceRelay::Start(const std::string &device, const LineSettings &line, WireTrace &trace,
                                              std::string *error) {
    std::unique_ptr<TraceRelay> relay(new TraceRelay(trace, line));
    relay->master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (relay->master_ < 0) return *error = Failed("posix_openpt"), nullptr;
    char slave[128] = {};
    if (grantpt(relay->master_) != 0 || unlockpt(relay->master_) != 0 ||
        ptsname_r(relay->master_, slave, sizeof slave) != 0)
        return *error = Failed("pseudo-terminal"), nullptr;
    // Held open for the whole run: the driver's settings are read through
    // it, and the master never sees a hang-up between the driver's opens.
    relay->hold_ = open(slave, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (relay->hold_ < 0) return *error = Failed(std::string("open ") + slave), nullptr;
    termios raw{};
    if (tcgetattr(relay->hold_, &raw) != 0) return *error = Failed("tcgetattr"), nullptr;
    cfmakeraw(&raw);
    if (tcsetattr(relay->hold_, TCSANOW, &raw) != 0) return *error = Failed("tcsetattr"), nullptr;
    relay->driverName_ = std::string(slave).substr(std::strlen("/dev/"));
    if (pipe2(relay->wake_, O_CLOEXEC | O_NONBLOCK) != 0) return *error = Failed("pipe"), nullptr;
    {
        std::lock_guard<std::mutex> lock(relay->mutex_);
        if (!relay->OpenDevice(device, error)) return nullptr;
    }
    relay->thread_ = std::thread(&TraceRelay::Run, relay.get());
    return relay;
}

TraceRelay::~TraceRelay() {
    stopping_ = true;
    if (wake_[1] >= 0) {
        char c = 0;
        (void)!write(wake_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    trace_.Flush(WireDirection::kToStations);
    trace_.Flush(WireDirection::kFromStations);
    CloseDevice();
    for (int fd : {master_, hold_, wake_[0], wake_[1]}) {
        if (fd >= 0) close(fd);
    }
}

bool TraceRelay::OpenDevice(const std::string &device, std::string *error) {
    const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return *error = Failed(device), false;
    // The same exclusive use as the driver's own open.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        *error = device + ": in use by another program";
        close(fd);
        return false;
    }
    termios settings{};
    if (tcgetattr(fd, &settings) != 0) {
        *error = device + ": not a serial port";
        close(fd);
        return false;
    }
    ioctl(fd, TIOCEXCL);
    cfmakeraw(&settings);
    settings.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    settings.c_cflag |= CharacterSize(line_.dataBits) | ParityBits(line_.parity) | CREAD | CLOCAL;
    // Before the driver has set anything, the settings qorctl gave it;
    // afterwards, what the driver set last.
    const uint32_t rate = appliedRate_ != 0 ? appliedRate_ : line_.baud;
    const bool twoStopBits = appliedRate_ != 0 ? appliedTwoStopBits_ : (line_.stopBits & 0xFF) != 0;
    if (twoStopBits) settings.c_cflag |= CSTOPB;
    // Non-blocking reads then answer "nothing yet" with EAGAIN, and end of
    // file only after a hang-up.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(fd, TCSANOW, &settings) != 0 || !SetLineRate(fd, rate)) {
        *error = device + ": refuses the line settings";
        close(fd);
        return false;
    }
    appliedRate_ = rate;
    appliedTwoStopBits_ = twoStopBits;
    linesUp_ = false;
    tcflush(fd, TCIOFLUSH);
    device_ = fd;
    ++generation_;
    lost_ = false;
    return true;
}

void TraceRelay::CloseDevice() {
    if (device_ < 0) return;
    ioctl(device_, TIOCNXCL);
    close(device_);
    device_ = -1;
    ++generation_;
}

void TraceRelay::MarkLost(const char *why) {
    CloseDevice();
    lost_ = true;
    trace_.Note(std::string("port lost (") + why + ")");
}

bool TraceRelay::Reopen(const std::string &device, std::string *error) {
    bool opened;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        CloseDevice();
        opened = OpenDevice(device, error);
        if (!opened) lost_ = true;
    }
    char c = 0;
    (void)!write(wake_[1], &c, 1);
    if (opened) trace_.Note("port back (" + device + ")");
    return opened;
}

// What the driver set on the pseudo-terminal goes to the real port: its
// rate and stop bits, and DTR and RTS up while it holds the port (its open
// makes the port exclusive, its close ends that).
void TraceRelay::MirrorSettings() {
    if (device_ < 0) return;
    int held = 0;
    if (ioctl(hold_, TIOCGEXCL, &held) != 0) held = 0;
    termios driver{};
    uint32_t rate = 0;
    // Until the driver has opened the port, the pseudo-terminal's settings
    // are nobody's.
    if (held != 0 && tcgetattr(hold_, &driver) == 0 && ReadLineRate(hold_, &rate) && rate != 0) {
        const bool twoStopBits = (driver.c_cflag & CSTOPB) != 0;
        if (rate != appliedRate_ || twoStopBits != appliedTwoStopBits_) {
            termios settings{};
            if (tcgetattr(device_, &settings) == 0) {
                settings.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
                if (twoStopBits) settings.c_cflag |= CSTOPB;
                tcdrain(device_);
                tcsetattr(device_, TCSANOW, &settings);
                SetLineRate(device_, rate);
            }
            appliedRate_ = rate;
            appliedTwoStopBits_ = twoStopBits;
        }
    }
    if ((held != 0) != linesUp_) {
        int lines = TIOCM_DTR | TIOCM_RTS;
        // A device without modem lines (a pseudo-terminal) refuses; no matter.
        ioctl(device_, held != 0 ? TIOCMBIS : TIOCMBIC, &lines);
        linesUp_ = held != 0;
    }
}

void TraceRelay::Forward(int from, int to, WireDirection direction) {
    char buffer[512];
    const ssize_t n = read(from, buffer, sizeof buffer);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        if (from == device_) MarkLost(n == 0 ? "hang-up" : std::strerror(errno));
        return;
    }
    const auto at = std::chrono::steady_clock::now();
    if (direction == WireDirection::kToStations) MirrorSettings();
    // Passed on first, shown afterwards: writing the trace must not delay
    // the line.
    // A lost real port takes nothing: the driver's characters go nowhere.
    if (to >= 0 && !WriteAll(to, buffer, static_cast<size_t>(n)) && to == device_) MarkLost("does not take characters");
    trace_.Add(direction, buffer, static_cast<size_t>(n), at);
}

void TraceRelay::Run() {
    while (!stopping_) {
        pollfd ready[3] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}, {-1, POLLIN, 0}};
        unsigned generation;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ready[2].fd = device_;
            generation = generation_;
            MirrorSettings();
        }
        if (poll(ready, 3, kIdleLookMs) < 0 && errno != EINTR) break;
        if (ready[0].revents & POLLIN) {
            char discard[16];
            while (read(wake_[0], discard, sizeof discard) > 0) {
            }
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (generation != generation_) continue;  // the real port changed meanwhile
        if (ready[1].revents & POLLIN) Forward(master_, device_, WireDirection::kToStations);
        if (ready[2].fd >= 0 && ready[2].revents != 0) {
            if (ready[2].revents & POLLIN) {
                Forward(device_, master_, WireDirection::kFromStations);
            } else if (ready[2].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                MarkLost("hang-up");
            }
        }
    }
}

}  // namespace qorctl
