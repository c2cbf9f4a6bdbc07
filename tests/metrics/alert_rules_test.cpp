// The example alert rules of the README are a rule file Prometheus accepts, and name only
// metrics the tracker exports.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "support/test_util.h"

namespace {

// The README's yaml block that holds the rules.
std::string readmeRules() {
  const std::string readme = testutil::readFile(std::string(TRACKER_SOURCE_DIR) + "/README.md");
  const size_t start = readme.find("```yaml\ngroups:");
  if (start == std::string::npos) return "";
  const size_t body = start + 8;
  const size_t end = readme.find("```", body);
  return end == std::string::npos ? "" : readme.substr(body, end - body);
}

TEST(AlertRules, ReadmeRulesPassPromtoolAndUseDocumentedMetrics) {
  const std::string rules = readmeRules();
  ASSERT_FALSE(rules.empty()) << "no ```yaml block of rules in README.md";
  testutil::TempDir dir;
  testutil::writeFile(dir.file("rules.yml"), rules);
  const std::string cmd = "promtool check rules " + dir.file("rules.yml") + " > " + dir.file("out.txt") + " 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << testutil::readFile(dir.file("out.txt"));

  // Every metric a rule reads has a row in the README's metric table.
  const std::string readme = testutil::readFile(std::string(TRACKER_SOURCE_DIR) + "/README.md");
  const std::regex metric(R"(\b((?:tracker|process)_[a-z_]+))");
  int used = 0;
  for (auto it = std::sregex_iterator(rules.begin(), rules.end(), metric); it != std::sregex_iterator(); ++it) {
    ++used;
    const std::string name = (*it)[1];
    EXPECT_TRUE(readme.find("| `" + name) != std::string::npos || readme.find("`, `" + name + "`") != std::string::npos)
        << name << " is not in the metric table";
  }
  EXPECT_GE(used, 4);
  for (const char* alert : {"TrackerCatalogueTooOld", "TrackerDatabaseDown", "TrackerDatagramsDropped",
                            "TrackerMemoryNearLimit"}) {
    EXPECT_NE(rules.find(std::string("alert: ") + alert), std::string::npos) << alert;
  }
}

}  // namespace
