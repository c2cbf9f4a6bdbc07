// Reader of INI-style settings files. Stateless: every look-up opens and parses the
// file again, so an edited file is seen by the next look-up. There is no writer.
#pragma once

#include <string>
#include <vector>

namespace tracker {

struct SettingsRecord {
  std::string comments;  // comment lines that preceded the record, each followed by '\n'
  std::string section;
  std::string key;       // empty for a section header
  std::string value;     // empty for a section header
};

namespace settings {

// Trims blanks, tabs, line feeds and carriage returns from both ends.
std::string trim(const std::string& s);

// Parses the file into records. False when it cannot be opened (records left untouched).
bool load(const std::string& fileName, std::vector<SettingsRecord>& records);
// The records of a file's text, as load would give them.
std::vector<SettingsRecord> parse(const std::string& text);
bool recordExists(const std::string& key, const std::string& section, const std::string& fileName);
std::vector<SettingsRecord> getRecord(const std::string& key, const std::string& section,
                                      const std::string& fileName);
std::string getValue(const std::string& key, const std::string& section, const std::string& fileName);

}  // namespace settings
}  // namespace tracker
