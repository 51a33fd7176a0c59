// The driver library as a tool loads it: dlopen, then QorMain by name,
// as any host does. Shared by the tools that host the driver.
#pragma once

#include <string>
#include <vector>

#include "entry/qor_interface.h"

namespace doved_tools {

// Loads the library at path and finds QorMain; nullptr with the reason in
// *error. The library stays loaded for the life of the process.
QorMainFunction LoadQorMain(const std::string &path, std::string *error);

// Where libdoved.so is looked for when no path is given: beside the
// program, then relativeLibdir (from the program's folder, e.g. "../lib").
std::vector<std::string> LibraryCandidates(const std::string &relativeLibdir);

}  // namespace doved_tools
