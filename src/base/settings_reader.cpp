/*
 * Turns INI-style text into a flat list of records and answers look-ups by scanning that list. The
 * file and text entry points both feed parseStream, which carries two things from line to line:
 * the section last opened and the comment lines not yet attached to a record. The look-ups build
 * on each other, getValue and recordExists on getRecord and that on load, so each call reads the
 * whole file.
 */
#include "base/settings_reader.h"

#include <fstream>
#include <istream>
#include <sstream>

namespace tracker::settings {

std::string trim(const std::string& s) {
  static const char* kBlank = " \t\n\r";
  const auto first = s.find_first_not_of(kBlank);
  // Only blanks, or nothing at all: stop here, since s.substr would throw on a start of npos.
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(kBlank);
  return s.substr(first, last - first + 1);
}

namespace {

void parseStream(std::istream& in, std::vector<SettingsRecord>& records) {
  records.clear();
  std::string pendingComments;
  std::string currentSection;
  std::string raw;
  while (std::getline(in, raw)) {
    std::string line = trim(raw);
    if (line.empty()) continue;
    if (line[0] == '#' || line[0] == ';') {
      pendingComments += line;
      pendingComments += '\n';
      continue;
    }
    SettingsRecord record;
    if (line.find('[') != std::string::npos) {
      // Header: drop the first character and everything from the first ']' on.
      line.erase(0, 1);
      const auto close = line.find(']');
      if (close != std::string::npos) line.erase(close);
      record.comments = pendingComments;
      // Clearing here gives the comments to this header alone; the keys below it start with none.
      pendingComments.clear();
      record.section = line;
      // Later pairs inherit this name. Blanks inside the brackets are kept, so "[ main ]" opens "
      // main " and a look-up must pass the same text.
      currentSection = line;
    }
    const auto eq = line.find('=');
    if (eq != std::string::npos) {
      record.comments = pendingComments;
      pendingComments.clear();
      record.section = currentSection;
      // The split is at the first '=', so "url=a=b" gives key "url" and value "a=b".
      record.key = trim(line.substr(0, eq));
      record.value = trim(line.substr(eq + 1));
    }
    if (pendingComments.empty()) records.push_back(std::move(record));
  }
}

}  // namespace

bool load(const std::string& fileName, std::vector<SettingsRecord>& records) {
  std::ifstream in(fileName, std::ios::binary);
  if (!in.is_open()) return false;
  parseStream(in, records);
  return true;
}

std::vector<SettingsRecord> parse(const std::string& text) {
  std::istringstream in(text);
  std::vector<SettingsRecord> records;
  parseStream(in, records);
  return records;
}

std::vector<SettingsRecord> getRecord(const std::string& key, const std::string& section,
                                      const std::string& fileName) {
  std::vector<SettingsRecord> records;
  if (!load(fileName, records)) return {};
  for (const auto& r : records) {
    // The first match in file order wins, so a later duplicate of a key in the same section has no
    // effect.
    if (r.section == section && r.key == key) return {r};
  }
  return {};
}

bool recordExists(const std::string& key, const std::string& section, const std::string& fileName) {
  return !getRecord(key, section, fileName).empty();
}

std::string getValue(const std::string& key, const std::string& section, const std::string& fileName) {
  auto found = getRecord(key, section, fileName);
  // A missing key, an unreadable file and a key with an empty value all give the empty string;
  // recordExists tells the last from the others.
  return found.empty() ? std::string() : found.front().value;
}

}  // namespace tracker::settings
