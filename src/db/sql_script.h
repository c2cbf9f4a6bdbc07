// Splits a SQL script written for the command-line client (with DELIMITER lines around
// stored routines and triggers) into single statements that can be sent one by one.
#pragma once

#include <string>
#include <vector>

namespace tracker {

class SqlScript {
 public:
  // Statements in script order, without their delimiters; comment-only lines are dropped.
  static std::vector<std::string> split(const std::string& script);
  // The same, read from a file; throws std::runtime_error when it cannot be read.
  static std::vector<std::string> splitFile(const std::string& path);
};

}  // namespace tracker
