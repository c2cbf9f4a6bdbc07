// What every program of the tracker answers to --help and --version, the same way.
#pragma once

#include <optional>
#include <string>

namespace tracker {

// The version the package and the metrics carry.
const char* trackerVersion();

// When an argument is --help (the usage text on standard output) or --version ("PROGRAM
// VERSION"), prints the answer and returns the exit status 0 to end with; otherwise nothing.
std::optional<int> answerHelpOrVersion(int argc, char** argv, const std::string& program, const std::string& usage);

}  // namespace tracker
