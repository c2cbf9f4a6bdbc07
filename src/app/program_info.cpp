/*
 * Scans the arguments from left to right and lets the first help or version option decide, so
 * "--version --help" prints the version alone.
 */
#include "app/program_info.h"

#include <cstdio>
#include <string_view>

namespace tracker {

std::optional<int> answerHelpOrVersion(int argc, char** argv, const std::string& program, const std::string& usage) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;  // what follows is an operand, whatever it looks like
    if (arg == "--help" || arg == "-h") {
      std::fputs(usage.c_str(), stdout);
      if (!usage.empty() && usage.back() != '\n') std::fputc('\n', stdout);
      return 0;
    }
    if (arg == "--version") {
      std::printf("%s %s\n", program.c_str(), trackerVersion());
      return 0;
    }
  }
  // Callers test for a value, not for non-zero: an answered 0 still ends the program.
  return std::nullopt;
}

}  // namespace tracker
