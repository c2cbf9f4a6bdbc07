/*
 * Gathers script lines in a buffer until one ends with the delimiter in force, then emits the
 * trimmed buffer as one statement. A delimiter counts only at the end of a line, so two statements
 * written on one line stay together.
 */
#include "db/sql_script.h"

#include <cctype>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tracker {

namespace {

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

// Only s is upper-cased, so the prefix must be given in capitals.
bool startsWithNoCase(const std::string& s, const std::string& prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

std::vector<std::string> SqlScript::split(const std::string& script) {
  std::vector<std::string> out;
  std::string delimiter = ";";
  std::string current;
  std::istringstream in(script);
  std::string line;
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    // Applies between statements only; inside one, blank and comment lines stay part of its text.
    if (current.empty() && (t.empty() || t.rfind("--", 0) == 0)) continue;
    if (current.empty() && startsWithNoCase(t, "DELIMITER ")) {
      delimiter = trim(t.substr(10));
      continue;
    }
    if (endsWith(t, delimiter)) {
      const std::string right = line.substr(0, line.find_last_not_of(" \t\r\n") + 1);
      // With delimiter "//", the line "END //  " is first cut to "END //" and then adds "END " to
      // the buffer.
      current += right.substr(0, right.size() - delimiter.size());
      const std::string stmt = trim(current);
      if (!stmt.empty()) out.push_back(stmt);
      current.clear();
    } else {
      current += line;
      current += '\n';
    }
  }
  // A last statement without a delimiter is still returned.
  const std::string rest = trim(current);
  if (!rest.empty()) out.push_back(rest);
  return out;
}

std::vector<std::string> SqlScript::splitFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  return split(ss.str());
}

}  // namespace tracker
