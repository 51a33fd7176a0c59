// The serial port layer and the driver on a real kernel serial driver: a
// 16550 UART (8250) or an FTDI USB adapter (ftdi_sio) of the emulated
// machine that tests/device/serial_devices.sh boots, with the station
// simulator of the host at the other end of the line. Run in that machine
// only; elsewhere every case is skipped.
//
// Environment:
//   DOVED_DEVICE       the device, e.g. /dev/ttyS1 or /dev/ttyUSB0
//   DOVED_DEVICE_KIND  uart or usb
//   DOVED_CONTROL      the host's control line: a line asked ("rate",
//                      "unplug", "replug") gets one line back
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "entry/qor_interface.h"
#include "serial/serial_port.h"
#include "serial/termios2_linux.h"
#include "tests/support/log_capture.h"
#include "tests/support/qor_call.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kDtrRtsOn = QOR_CONTROL_FLAGS_DEFAULT;
constexpr LineSettings kLine9600{9600, 8, 0, 0};

// Station 5 of the simulator's stations file: a data query and its reply.
constexpr char kQueryStation5[] = "s@E@@B@@@MKe";
constexpr char kReplyStation5[] = "s@@@@@@@EABCDEJ@OOBCG@@@@@@@@@@@@@@@@@@@@BCe";

int64_t MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

std::string Env(const char *name) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : "";
}

int DescriptorOf(PortHandle handle) { return (int)handle - 1; }

// Asks the host one line and waits (at most 30 s) for its one-line answer.
std::string AskHost(const std::string &question) {
    const std::string path = Env("DOVED_CONTROL");
    if (path.empty()) return "";
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "";
    const std::string line = question + "\n";
    if (write(fd, line.data(), line.size()) != (ssize_t)line.size()) {
        close(fd);
        return "";
    }
    std::string answer;
    const auto start = Clock::now();
    while (MillisecondsSince(start) < 30000) {
        pollfd request{fd, POLLIN, 0};
        if (poll(&request, 1, 500) <= 0) continue;
        char c = 0;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') break;
        answer += c;
    }
    close(fd);
    return answer;
}

bool WaitForPath(const std::string &path, bool present, int milliseconds) {
    const auto start = Clock::now();
    while (MillisecondsSince(start) < milliseconds) {
        if ((access(path.c_str(), F_OK) == 0) == present) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string ReadFirstLine(const std::string &path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

class DevicePort : public ::testing::Test {
protected:
    void SetUp() override {
        device_ = Env("DOVED_DEVICE");
        kind_ = Env("DOVED_DEVICE_KIND");
        if (device_.empty()) {
            GTEST_SKIP() << "no device: run by tests/device/serial_devices.sh";
        }
    }
    void TearDown() override {
        if (handle_ != 0) {
            EXPECT_EQ(PortClose(handle_), kPortDone);
        }
    }
    int32_t Open(LineSettings line = kLine9600, uint16_t flags = kDtrRtsOn) {
        return PortOpen(device_.c_str(), &line, flags, &handle_);
    }
    void Close() {
        ASSERT_EQ(PortClose(handle_), kPortDone);
        handle_ = 0;
    }
    int ModemLines() {
        int lines = 0;
        EXPECT_EQ(ioctl(DescriptorOf(handle_), TIOCMGET, &lines), 0);
        return lines;
    }
    // Reads one reply up to its closing "e", one character per read.
    std::string ReadReply() {
        std::string reply;
        char c = 0;
        while (PortRead(handle_, &c, 1, nullptr) == kPortDone) {
            reply += c;
            if (c == 'e') break;
        }
        return reply;
    }

    std::string device_;
    std::string kind_;
    PortHandle handle_ = 0;
};

// ---- The serial port layer ---------------------------------------------

// The rate is the kernel's (termios2, both directions) and the line's: the
// emulated device applies the guest's rate to the host's side of the line.
TEST_F(DevicePort, StandardRatesReachTheLine) {
    for (const uint16_t baud : {9600, 19200, 57600}) {
        SCOPED_TRACE(baud);
        ASSERT_EQ(Open({baud, 8, 0, 0}), kPortDone);
        uint32_t output = 0, input = 0;
        ASSERT_EQ(ReadBaudRates(DescriptorOf(handle_), &output, &input), 0);
        EXPECT_EQ(output, baud);
        EXPECT_EQ(input, baud);
        EXPECT_EQ(AskHost("rate " + kind_), std::to_string(baud)) << "the rate the host's end of the line has";
        Close();
    }
}

// The device's clock divided by a whole number: a UART (115200 / n) cannot
// make 12345 (12800), 31250 (28800), 56000 or 65535 (57600), while the
// kernel reports back the rate asked for. An FTDI adapter (24 MHz / n)
// comes within 0.1 % of every rate the baud word can carry. A refused open
// leaves the port free for the next.
TEST_F(DevicePort, RatesTheClockCannotMakeAreRefused) {
    struct Row {
        uint16_t baud;
        int32_t uart;
        int32_t usb;
    };
    const Row rows[] = {{12345, 5, 0}, {31250, 5, 0}, {56000, 5, 0}, {65535, 5, 0},
                        {14400, 0, 0}, {38400, 0, 0}, {300, 0, 0},  {1200, 0, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.baud);
        EXPECT_EQ(Open({row.baud, 8, 0, 0}), kind_ == "usb" ? row.usb : row.uart);
        if (handle_ != 0) Close();
        ASSERT_EQ(Open(), kPortDone) << "the port is free again";
        Close();
    }
}

TEST_F(DevicePort, DtrAndRtsFollowTheControlFlagsWhileOpen) {
    struct Row {
        uint16_t flags;
        int lines;
    };
    const Row rows[] = {{0x0303, TIOCM_DTR | TIOCM_RTS}, {0x0000, 0}, {0x0101, TIOCM_DTR}, {0x0202, TIOCM_RTS}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.flags);
        ASSERT_EQ(Open(kLine9600, row.flags), kPortDone);
        EXPECT_EQ(ModemLines() & (TIOCM_DTR | TIOCM_RTS), row.lines);
        Close();
    }
}

TEST_F(DevicePort, SecondOpenerIsRefusedUntilTheFirstCloses) {
    ASSERT_EQ(Open(), kPortDone);
    PortHandle second = 0;
    EXPECT_EQ(PortOpen(device_.c_str(), &kLine9600, kDtrRtsOn, &second), kPortNotOpened);
    EXPECT_EQ(second, 0u);
    Close();
    EXPECT_EQ(PortOpen(device_.c_str(), &kLine9600, kDtrRtsOn, &second), kPortDone);
    EXPECT_EQ(PortClose(second), kPortDone);
}

// Low-latency mode while the port is open: the flag, and on the FTDI the
// latency timer the driver set from it (1 ms), as sysfs shows it.
TEST_F(DevicePort, LowLatencyWhileOpen) {
    const std::string name = device_.substr(device_.rfind('/') + 1);
    const std::string timer = "/sys/bus/usb-serial/devices/" + name + "/latency_timer";
    ASSERT_EQ(Open(), kPortDone);
    serial_struct serial{};
    ASSERT_EQ(ioctl(DescriptorOf(handle_), TIOCGSERIAL, &serial), 0);
    EXPECT_NE(serial.flags & ASYNC_LOW_LATENCY, 0);
    if (kind_ == "usb") {
        EXPECT_EQ(ReadFirstLine(timer), "1") << timer;
    }
}

TEST_F(DevicePort, SilentLineReadEndsAfterItsTimeout) {
    ASSERT_EQ(Open(), kPortDone);
    EXPECT_EQ(SetReadTimeout(handle_, 20), 100);
    char c = 0;
    uint32_t received = 9;
    const auto start = Clock::now();
    EXPECT_EQ(PortRead(handle_, &c, 1, &received), kPortIoFailed);
    const int64_t elapsed = MillisecondsSince(start);
    EXPECT_EQ(received, 0u);
    EXPECT_GE(elapsed, 190);
    EXPECT_LT(elapsed, 10000) << "the read did not end";
}

TEST_F(DevicePort, QueryAndReplyCrossTheDevice) {
    ASSERT_EQ(Open(), kPortDone);
    SetReadTimeout(handle_, 100);
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(DiscardPending(handle_), kPortDone);
        uint32_t written = 0;
        ASSERT_EQ(PortWrite(handle_, kQueryStation5, 12, &written), kPortDone);
        EXPECT_EQ(written, 12u);
        EXPECT_EQ(WaitSent(handle_), kPortDone);
        EXPECT_EQ(ReadReply(), kReplyStation5) << "round " << round;
    }
}

// A reply left unread is drained: nothing waits afterwards, and the next
// read meets a silent line.
TEST_F(DevicePort, PurgeDrainsAWholeReply) {
    ASSERT_EQ(Open(), kPortDone);
    SetReadTimeout(handle_, 100);
    ASSERT_EQ(PortWrite(handle_, kQueryStation5, 12, nullptr), kPortDone);
    int waiting = 0;
    const auto start = Clock::now();
    while (MillisecondsSince(start) < 5000) {
        ASSERT_EQ(ioctl(DescriptorOf(handle_), FIONREAD, &waiting), 0);
        if (waiting >= (int)std::strlen(kReplyStation5)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(waiting, (int)std::strlen(kReplyStation5));
    EXPECT_EQ(PurgeInput(handle_), kPortDone);
    ASSERT_EQ(ioctl(DescriptorOf(handle_), FIONREAD, &waiting), 0);
    EXPECT_EQ(waiting, 0);
    EXPECT_EQ(SetReadTimeout(handle_, 10), 100) << "the purge put the time-out back";
    char c = 0;
    EXPECT_EQ(PortRead(handle_, &c, 1, nullptr), kPortIoFailed);
}

// ---- The driver through QorMain ------------------------------------------

class DeviceDriver : public DevicePort {
protected:
    void TearDown() override { QorCall(context_, QOR_OP_CLOSE_COM, nullptr); }
    int32_t ColdStart(int32_t replyTimeout) {
        StartParams start{};
        const std::string name = device_.substr(5);  // "ttyUSB0": names fit 11 characters
        std::snprintf(start.portName, sizeof start.portName, "%s", name.c_str());
        start.enabled = 1;
        start.replyTimeout = replyTimeout;
        start.line = kLine9600;
        return QorCall(context_, QOR_OP_COLD_START, &start);
    }
    // Reads the byte gate 05CA; its value, or -1 when the read failed.
    int ReadGate() {
        AddressParseRecord parse{};
        parse.text = "05CA";
        parse.dataType = QOR_TYPE_BYTE;
        EXPECT_EQ(QorCall(nullptr, QOR_OP_SINGLE_ADDRESS_PARSER, &parse), QOR_DONE);
        int16_t values[2] = {-1, -1};
        GateRecord record{};
        record.text = "05CA";
        std::memcpy(record.words, parse.words, sizeof record.words);
        record.elementCount = 1;
        record.values = values;
        const int32_t result = QorCall(context_, QOR_OP_SINGLE_READ, &record);
        return result == QOR_DONE ? values[1] : -1;
    }

    alignas(8) unsigned char context_[QOR_CONTEXT_SIZE] = {};
};

// 50 reads of one gate at 9600: a benchmark figure, printed, not asserted.
TEST_F(DeviceDriver, FiftyReadsAt9600) {
    ASSERT_EQ(ColdStart(50), QOR_DONE);
    std::vector<double> times;
    for (int i = 0; i < 50; ++i) {
        const auto start = Clock::now();
        ASSERT_EQ(ReadGate(), 0x5A) << "read " << i;
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("50 reads of 05CA at 9600 on %s (%s): median %.1f ms, min %.1f ms, max %.1f ms\n",
                device_.c_str(), kind_.c_str(), times[25], times.front(), times.back());
    RecordProperty("median_ms", (int)(times[25] + 0.5));
}

// The adapter pulled while the port is open: every request fails at once,
// each attempt with the send failure in the log; after
// CloseCom the adapter comes back under its own name and ReOpenCom serves
// it again.
TEST_F(DeviceDriver, UnpluggedAdapterFailsAtOnceAndComesBackUnderItsName) {
    if (kind_ != "usb") {
        GTEST_SKIP() << "a UART cannot be unplugged";
    }
    ASSERT_EQ(ColdStart(300), QOR_DONE);
    ASSERT_EQ(ReadGate(), 0x5A);

    ASSERT_EQ(AskHost("unplug"), "ok");
    ASSERT_TRUE(WaitForPath(device_, false, 20000)) << device_ << " did not go";
    LogCapture log;
    const auto start = Clock::now();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadGate(), -1) << "read " << i << " after the unplug";
    const int64_t elapsed = MillisecondsSince(start);
    std::printf("3 reads on the unplugged adapter: %lld ms\n", (long long)elapsed);
    // A silent station would cost 4 x 3.1 s per read at this time-out.
    EXPECT_LT(elapsed, 9000);
    // Every attempt's request failed to go out: no attempt is taken for a
    // silent station's.
    const std::vector<std::string> lines = log.Texts();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "DOVED:SEND(). Unable to send message."), 3 * 4);

    EXPECT_EQ(QorCall(context_, QOR_OP_CLOSE_COM, nullptr), QOR_DONE);
    ASSERT_EQ(AskHost("replug"), "ok");
    ASSERT_TRUE(WaitForPath(device_, true, 20000)) << device_ << " did not come back";
    // The name may appear before the driver has finished with the device.
    int32_t reopened = QOR_FAILED;
    const auto waiting = Clock::now();
    while ((reopened = QorCall(context_, QOR_OP_REOPEN_COM, nullptr)) != QOR_DONE &&
           MillisecondsSince(waiting) < 10000) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(reopened, QOR_DONE);
    EXPECT_EQ(ReadGate(), 0x5A);
}

}  // namespace
