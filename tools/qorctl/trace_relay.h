// The wire trace without the driver's help: qorctl opens the real port
// itself and hands the driver a pseudo-terminal instead. A thread relays
// the characters both ways and shows every frame in the trace. The line
// settings the driver makes on the pseudo-terminal go to the real port
// before the next characters do: the rate and the stop bits as the driver
// set them, and DTR and RTS raised while the driver holds the port. A
// pseudo-terminal keeps neither data bits nor parity (it always reports 8
// and none), so those come from the line settings qorctl gave the driver.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "entry/qor_interface.h"
#include "tools/qorctl/wire_trace.h"

namespace qorctl {

class TraceRelay {
public:
    // Opens device for exclusive use with the given line settings, and a
    // pseudo-terminal for the driver. nullptr with the reason in *error.
    static std::unique_ptr<TraceRelay> Start(const std::string &device, const LineSettings &line, WireTrace &trace,
                                             std::string *error);
    ~TraceRelay();
    TraceRelay(const TraceRelay &) = delete;
    TraceRelay &operator=(const TraceRelay &) = delete;

    // The name the driver opens: "pts/N".
    const std::string &DriverName() const { return driverName_; }

    // The real port failed (hang-up, I/O error) and is closed.
    bool DeviceLost() const { return lost_; }

    // Closes the real port if it is still open and opens device in its
    // place, with the settings last applied. False with the reason.
    bool Reopen(const std::string &device, std::string *error);

private:
    TraceRelay(WireTrace &trace, const LineSettings &line) : trace_(trace), line_(line) {}
    bool OpenDevice(const std::string &device, std::string *error);  // mutex_ held
    void CloseDevice();                                              // mutex_ held
    void Run();
    void MirrorSettings();  // mutex_ held
    void Forward(int from, int to, WireDirection direction);
    void MarkLost(const char *why);  // mutex_ held

    WireTrace &trace_;
    LineSettings line_;
    std::string driverName_;
    int master_ = -1;
    int hold_ = -1;  // our own descriptor of the pseudo-terminal's slave
    int device_ = -1;
    unsigned generation_ = 0;  // counts opens of the real port
    int wake_[2] = {-1, -1};
    std::atomic<bool> lost_{false};
    std::atomic<bool> stopping_{false};
    // What the real port was last given.
    uint32_t appliedRate_ = 0;
    bool appliedTwoStopBits_ = false;
    bool linesUp_ = false;
    std::mutex mutex_;
    std::thread thread_;
};

}  // namespace qorctl
