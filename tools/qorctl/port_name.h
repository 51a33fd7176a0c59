// Port names as a user gives them (a bare name under /dev, a device path, a
// symlink such as /dev/serial/by-id/usb-...) and the name the driver is
// handed: its record holds at most 11 characters.
#pragma once

#include <string>

namespace qorctl {

struct PortTarget {
    std::string given;       // as typed
    std::string device;      // the device it leads to, symlinks followed
    std::string driverName;  // what the driver is handed
    bool exists = false;     // the device node is there
    std::string error;       // a usage error: the name cannot be handed over
};

// Resolves a port name. "NUL" stays the null device; "./x" and "../x" are
// paths from the current folder. Any other name that does not begin with
// "/" is taken under /dev/, as the driver takes it.
// Symlinks are followed to the device; the driver gets the short form: a
// device under /dev/ without "/dev/" ("ttyUSB0", "pts/3"), any other device
// as its path. A device that does not exist (yet) keeps the name's own
// path. error is set when the short form exceeds 11 characters and
// checkLength is true.
PortTarget ResolvePort(const std::string &given, bool checkLength = true);

// "GIVEN", or "GIVEN (DEVICE)" when the name led elsewhere.
std::string DescribePort(const PortTarget &target);

// Whether the device node of an open port has gone (an adapter pulled, a
// pseudo-terminal whose other end closed).
bool DeviceGone(const std::string &device);

}  // namespace qorctl
