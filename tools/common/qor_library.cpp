/*
 * Loads the driver library with dlopen and looks up its QorMain entry by name, and lists the
 * places a tool searches for libdoved.so, which are found from the running program's own path.
 */
#include "tools/common/qor_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <filesystem>

namespace doved_tools {

QorMainFunction LoadQorMain(const std::string &path, std::string *error) {
    // RTLD_LOCAL: the driver's symbols stay its own; it resolves err from
    // the host runtime the program carries.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char *reason = dlerror();
        *error = reason != nullptr ? reason : "cannot be loaded";
        return nullptr;
    }
    void *entry = dlsym(handle, "QorMain");
    if (entry == nullptr) {
        *error = "exports no QorMain";
        // Only a library that lacks QorMain is closed; after a successful load the handle stays
        // open, so the returned function pointer remains valid.
        dlclose(handle);
        return nullptr;
    }
    return reinterpret_cast<QorMainFunction>(entry);
}

std::vector<std::string> LibraryCandidates(const std::string &relativeLibdir) {
    std::vector<std::string> candidates;
    char self[PATH_MAX];
    // One byte is held back for the terminator, which readlink does not write; if readlink fails,
    // the list comes back empty.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return candidates;
    self[length] = '\0';
    std::filesystem::path folder = std::filesystem::path(self).parent_path();
    candidates.push_back((folder / "libdoved.so").string());
    candidates.push_back((folder / relativeLibdir / "libdoved.so").lexically_normal().string());
    return candidates;
}

}  // namespace doved_tools
