/*
 * Turns the port name a user gives into the device path to open and the shorter name the driver is
 * handed, and later describes that device or checks that it is still there. ResolvePort builds a
 * path (absolute, relative to the current folder, or under /dev/), follows symlinks to the device
 * when the node exists, and uses ShortForm to drop "/dev/" for the driver's name. DescribePort and
 * DeviceGone work from the PortTarget it returns.
 */
#include "tools/qorctl/port_name.h"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "entry/qor_interface.h"

namespace qorctl {

namespace {

constexpr char kDeviceFolder[] = "/dev/";
constexpr char kNullName[] = "NUL";

// The driver's name for a device path.
std::string ShortForm(const std::string &device) {
    const std::string folder = kDeviceFolder;
    // The size test keeps a bare "/dev/" whole. "/dev/NUL" keeps its full path so the driver does
    // not take it for the null device.
    if (device.rfind(folder, 0) == 0 && device.size() > folder.size()) {
        std::string rest = device.substr(folder.size());
        // "NUL" as a bare name is the null device to the driver.
        if (rest != kNullName) return rest;
    }
    return device;
}

}  // namespace

PortTarget ResolvePort(const std::string &given, bool checkLength) {
    PortTarget target;
    target.given = given;
    if (given.empty()) {
        target.error = "no port: give --port NAME or set QORCTL_PORT";
        return target;
    }
    std::error_code error;
    // "NUL" is matched exactly and needs no lookup: it stands for /dev/null and is handed over
    // unchanged.
    if (given == kNullName) {
        target.device = "/dev/null";
        target.driverName = given;
        target.exists = true;
        return target;
    }
    // "./x" and "../x" are paths from the current folder; any other name
    // without a leading "/" is under /dev/, as the driver takes it.
    std::filesystem::path path;
    if (given[0] == '/')
        path = given;
    else if (given.rfind("./", 0) == 0 || given.rfind("../", 0) == 0)
        path = std::filesystem::absolute(given, error);
    else
        path = std::string(kDeviceFolder) + given;
    // canonical fails when the node is missing; with the error_code it does not throw, and the
    // normalised unresolved path is kept instead.
    std::filesystem::path device = std::filesystem::canonical(path, error);
    target.exists = !error;
    target.device = (target.exists ? device : path.lexically_normal()).string();
    target.driverName = ShortForm(target.device);
    // A name of 12 or more characters is refused, such as "serial/by-id/usb-x". The relay's
    // pseudo-terminal name replaces it when tracing, so then the check is skipped.
    if (checkLength && target.driverName.size() > QOR_PORT_NAME_SIZE - 1) {
        // The device is named in the message only when it differs from what was typed.
        if (target.device == given || target.driverName == given) {
            target.error = "port \"" + given + "\": longer than 11 characters, the most a port name may have";
        } else {
            target.error = "port \"" + given + "\": its device " + target.device +
                           " is longer than 11 characters, the most a port name may have";
        }
    }
    return target;
}

std::string DescribePort(const PortTarget &target) {
    if (target.device.empty() || target.device == target.given || target.given == kNullName ||
        "/dev/" + target.given == target.device)
        return target.given;
    return target.given + " (" + target.device + ")";
}

// Any failure of stat, not only a missing node, counts as gone.
bool DeviceGone(const std::string &device) {
    struct stat status {};
    return stat(device.c_str(), &status) != 0;
}

}  // namespace qorctl
