// The Debian package as an operator gets it: what it holds and declares, the default
// settings it installs, its systemd unit, and a real install, upgrade and purge with dpkg in
// a throw-away root. The package is built once per ctest run from this build (fixture
// package_build) into <build>/package-test.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/config.h"
#include "support/test_util.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kPackage = "cdn-tracker";
constexpr const char* kSettings = "/etc/cdn-tracker/settings.ini";
constexpr const char* kUnit = "/lib/systemd/system/cdn-tracker.service";
constexpr const char* kStateDir = "/var/lib/cdn-tracker";
constexpr const char* kSocketDsn =
    "Driver={MariaDB Unicode};Socket=/run/mysqld/mysqld.sock;Database=rivu;User=cdn-tracker;";

struct Shell {
  int status;
  std::string output;  // standard output and error together
};

// Runs a shell command line; its status is -1 when it did not end normally.
Shell shell(const std::string& command) {
  Shell r{-1, ""};
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int status = ::pclose(p);
  if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
  return r;
}

std::string shellQuoted(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::string sourceFile(const std::string& relative) {
  return testutil::readFile(std::string(TRACKER_SOURCE_DIR) + "/" + relative);
}

// The installed name of every tool built from tools/*.cpp.
std::map<std::string, std::string> expectedToolNames() {
  const std::map<std::string, std::string> named = {{"tracker", "cdn-tracker"},
                                                    {"peer", "cdn-tracker-peer"},
                                                    {"trackeradmin", "cdn-tracker-admin"},
                                                    {"geoimport", "cdn-tracker-geoimport"},
                                                    {"monitor", "cdn-tracker-monitor"}};
  std::map<std::string, std::string> names;
  for (const auto& entry : fs::directory_iterator(std::string(TRACKER_SOURCE_DIR) + "/tools")) {
    if (entry.path().extension() != ".cpp") continue;
    const std::string tool = entry.path().stem().string();
    auto known = named.find(tool);
    names[tool] = known != named.end() ? known->second : "cdn-tracker-" + tool;
  }
  return names;
}

// Keys of README's configuration table with their sections: ("DAEMON_PORT", "DAEMON"), ...
std::vector<std::pair<std::string, std::string>> readmeKeys() {
  std::vector<std::pair<std::string, std::string>> keys;
  const std::regex row(R"(^\| `([A-Z_]+)` \| `\[([A-Z]+)\]` \|)");
  for (const std::string& line : lines(sourceFile("README.md"))) {
    std::smatch m;
    if (std::regex_search(line, m, row)) keys.emplace_back(m[1], m[2]);
  }
  return keys;
}

void expectSameSettings(const tracker::TrackerConfig& got, const tracker::TrackerConfig& want) {
  EXPECT_EQ(got.daemonPort, want.daemonPort);
  EXPECT_EQ(got.monitorPort, want.monitorPort);
  EXPECT_EQ(got.numThreads, want.numThreads);
  EXPECT_EQ(got.backlog, want.backlog);
  EXPECT_EQ(got.peerMatchAlgo, want.peerMatchAlgo);
  EXPECT_EQ(got.databaseDsn, want.databaseDsn);
  EXPECT_EQ(got.logFileName, want.logFileName);
  EXPECT_EQ(got.trackerHeartbeat, want.trackerHeartbeat);
  EXPECT_EQ(got.squidInterval, want.squidInterval);
  EXPECT_EQ(got.squidMaxLogs, want.squidMaxLogs);
  EXPECT_EQ(got.hbgTimeout, want.hbgTimeout);
  EXPECT_EQ(got.contentBackupInterval, want.contentBackupInterval);
  EXPECT_EQ(got.debugLevel, want.debugLevel);
  EXPECT_EQ(got.trackerListUrl, want.trackerListUrl);
  EXPECT_EQ(got.quietConsole, want.quietConsole);
  EXPECT_EQ(got.monitorAddress, want.monitorAddress);
  EXPECT_EQ(got.metricsAddress, want.metricsAddress);
}

class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string dir = std::string(TRACKER_BINARY_DIR) + "/package-test";
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().extension() == ".deb") debs_.push_back(entry.path().string());
    }
    if (debs_.size() != 1) return;
    tree_ = new testutil::TempDir();
    extracted_ = shell("dpkg-deb -R " + shellQuoted(debs_.front()) + " " + shellQuoted(tree_->path()));
  }

  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(debs_.size(), 1u) << "expected one .deb in " << TRACKER_BINARY_DIR
                                << "/package-test; the ctest fixture package_build makes it";
    ASSERT_EQ(extracted_.status, 0) << extracted_.output;
  }

  static const std::string& deb() { return debs_.front(); }
  // A path of the package's file tree, extracted.
  static std::string extracted(const std::string& path) { return tree_->path() + path; }

  static inline std::vector<std::string> debs_;
  static inline testutil::TempDir* tree_ = nullptr;
  static inline Shell extracted_;
};

TEST_F(PackageTest, HoldsThePrefixedToolsTheSqlTheUnitAndPrivateSettings) {
  const Shell listing = shell("dpkg-deb -c " + shellQuoted(deb()));
  ASSERT_EQ(listing.status, 0) << listing.output;
  // "-rwxr-xr-x root/root 642704 2026-12-21 03:27 ./usr/bin/cdn-tracker"
  const std::regex entry(R"(^(\S+) (\S+) +\d+ \S+ \S+ \.(/\S*))");
  std::map<std::string, std::pair<std::string, std::string>> files;  // path -> (mode, owner)
  for (const std::string& line : lines(listing.output)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, entry)) << line;
    files[m[3]] = {m[1], m[2]};
  }

  std::map<std::string, std::string> wanted = {
      {"/usr/share/cdn-tracker/schema.sql", "-rw-r--r--"}, {"/usr/share/cdn-tracker/demo.sql", "-rw-r--r--"},
      {kSettings, "-rw-r-----"},                           {kUnit, "-rw-r--r--"},
      {std::string(kStateDir) + "/", "drwxr-x---"},        {"/usr/share/doc/cdn-tracker/README.md", "-rw-r--r--"},
      {"/usr/share/doc/cdn-tracker/copyright", "-rw-r--r--"},
      {"/usr/share/doc/cdn-tracker/changelog.Debian.gz", "-rw-r--r--"},
      {"/usr/share/lintian/overrides/cdn-tracker", "-rw-r--r--"},
      {"/etc/logrotate.d/cdn-tracker", "-rw-r--r--"}};
  std::set<std::string> programs;
  for (const auto& [tool, installed] : expectedToolNames()) {
    wanted["/usr/bin/" + installed] = "-rwxr-xr-x";
    wanted["/usr/share/man/man1/" + installed + ".1.gz"] = "-rw-r--r--";
    programs.insert(installed);
  }
  for (const auto& [path, mode] : wanted) {
    auto found = files.find(path);
    ASSERT_NE(found, files.end()) << path << " is missing from the package";
    EXPECT_EQ(found->second.first, mode) << path;
  }
  for (const auto& [path, info] : files) {
    EXPECT_EQ(info.second, "root/root") << path;
    if (path.starts_with("/usr/bin/") && path != "/usr/bin/") {
      EXPECT_TRUE(programs.count(path.substr(9))) << "unexpected program " << path;
    }
    const bool placed = path.starts_with("/usr/bin/") || path.starts_with("/usr/share/cdn-tracker/") ||
                        path.starts_with("/usr/share/doc/cdn-tracker/") || path.starts_with("/etc/cdn-tracker/") ||
                        path.starts_with("/lib/systemd/system/") || path.starts_with("/var/lib/cdn-tracker/") ||
                        path.starts_with("/usr/share/man/man1/cdn-tracker") ||
                        path == "/usr/share/lintian/overrides/cdn-tracker" || path == "/etc/logrotate.d/cdn-tracker";
    const bool parent = path.back() == '/';
    EXPECT_TRUE(placed || parent) << "file outside the package's places: " << path;
  }

  EXPECT_EQ(testutil::readFile(extracted("/usr/share/cdn-tracker/schema.sql")), sourceFile("sql/schema.sql"));
  EXPECT_EQ(testutil::readFile(extracted("/usr/share/cdn-tracker/demo.sql")), sourceFile("sql/demo.sql"));
  const Shell kind = shell("file -b " + shellQuoted(extracted("/usr/bin/cdn-tracker")));
  EXPECT_NE(kind.output.find("ELF"), std::string::npos) << kind.output;
  EXPECT_NE(kind.output.find(", stripped"), std::string::npos) << kind.output;
}

// Debian's package checker: no error and no warning but those the package overrides itself,
// each override with the reason above it.
TEST_F(PackageTest, LintianFindsNoErrorsAndOnlyOverriddenWarnings) {
  const Shell lintian = shell("lintian --fail-on error,warning " + shellQuoted(deb()));
  EXPECT_EQ(lintian.status, 0) << lintian.output;
  for (const std::string& line : lines(lintian.output)) {
    // "W: cdn-tracker: tag [where]"; overridden ones are not shown.
    EXPECT_FALSE(line.starts_with("E: ") || line.starts_with("W: ")) << line;
  }
  const std::vector<std::string> overrides =
      lines(testutil::readFile(extracted("/usr/share/lintian/overrides/cdn-tracker")));
  for (size_t i = 0; i < overrides.size(); ++i) {
    if (overrides[i].empty() || overrides[i].starts_with("#")) continue;
    EXPECT_TRUE(i > 0 && overrides[i - 1].starts_with("# ")) << "override without its reason: " << overrides[i];
  }
}

// Each program's manual page, made at build time, names the program it documents.
TEST_F(PackageTest, EveryProgramHasItsManualPage) {
  for (const auto& [tool, installed] : expectedToolNames()) {
    const std::string page = extracted("/usr/share/man/man1/" + installed + ".1.gz");
    const Shell text = shell("gzip -dc " + shellQuoted(page));
    ASSERT_EQ(text.status, 0) << installed << ": " << text.output;
    EXPECT_TRUE(std::regex_search(text.output, std::regex("\\.TH \"" + installed + "\" \"1\"")))
        << installed << ":\n" << text.output.substr(0, 400);
    EXPECT_NE(text.output.find(installed + " - "), std::string::npos) << installed;
  }
}

TEST_F(PackageTest, ShipsTheDashboardPageWhereItsSettingPoints) {
  const std::string dir = "/usr/share/cdn-tracker/dashboard";
  for (const char* file : {"index.html", "dashboard.js", "dashboard.css"}) {
    EXPECT_TRUE(testutil::fileExists(extracted(dir + "/" + file))) << file;
  }
  EXPECT_EQ(tracker::readConfig(extracted(kSettings)).dashboardDir, dir);
}

TEST_F(PackageTest, ControlFieldsNameTheRuntimeLibrariesAndTheOdbcDriver) {
  auto field = [&](const std::string& name) {
    Shell r = shell("dpkg-deb -f " + shellQuoted(deb()) + " " + name);
    EXPECT_EQ(r.status, 0) << r.output;
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
  };
  EXPECT_EQ(field("Package"), kPackage);
  EXPECT_TRUE(std::regex_match(field("Version"), std::regex(R"(\d+\.\d+\.\d+-\d+)"))) << field("Version");
  std::string arch = shell("dpkg --print-architecture").output;
  while (!arch.empty() && arch.back() == '\n') arch.pop_back();
  EXPECT_EQ(field("Architecture"), arch);
  EXPECT_FALSE(field("Maintainer").empty());
  EXPECT_FALSE(field("Description").empty());

  // Names only: "libssl3 (>= 3.0.0)" -> "libssl3"; alternatives count as well.
  std::set<std::string> depends;
  const std::string text = field("Depends");
  const std::regex name(R"(([a-z0-9][a-z0-9+.-]+)(\s*\([^)]*\))?)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), name); it != std::sregex_iterator(); ++it) {
    depends.insert((*it)[1]);
  }
  // Library package names carry a suffix on some releases (libssl3t64): a prefix is enough.
  for (const std::string wanted : {"adduser", "odbc-mariadb", "libsoci-core4.0", "libsoci-odbc4.0", "libcurl4",
                                   "libssl3", "libstdc++6", "libc6"}) {
    bool found = false;
    for (const std::string& d : depends) found = found || d.starts_with(wanted);
    EXPECT_TRUE(found) << wanted << " is not in Depends: " << text;
  }

  EXPECT_EQ(testutil::readFile(extracted("/DEBIAN/conffiles")),
            std::string(kSettings) + "\n/etc/logrotate.d/cdn-tracker\n");
  for (const std::string script : {"postinst", "prerm", "postrm"}) {
    struct stat info {};
    ASSERT_EQ(::stat(extracted("/DEBIAN/" + script).c_str(), &info), 0) << script;
    EXPECT_EQ(info.st_mode & 0777, 0755u) << script;
    const Shell syntax = shell("sh -n " + shellQuoted(extracted("/DEBIAN/" + script)));
    EXPECT_EQ(syntax.status, 0) << script << ": " << syntax.output;
  }
}

TEST_F(PackageTest, DefaultSettingsAreTheBuiltInDefaultsAndDocumentEveryKey) {
  const std::string settings = extracted(kSettings);
  tracker::TrackerConfig defaults = tracker::readConfig(extracted("/no-such-settings.ini"));
  // What the package sets on purpose: the local database by socket, both listeners on
  // loopback only, no per-peer lines in the journal, WARNING and up in the server log.
  defaults.databaseDsn = kSocketDsn;
  defaults.monitorAddress = "127.0.0.1";
  defaults.metricsAddress = "127.0.0.1:9469";
  defaults.quietConsole = true;
  defaults.debugLevel = 3;  // the package logs WARNING and up
  {
    SCOPED_TRACE("as installed");
    expectSameSettings(tracker::readConfig(settings), defaults);
  }

  // Every commented-out key shows its default: uncommented, nothing changes but the example URL.
  std::string uncommented;
  const std::regex disabledKey(R"(^#([A-Z_]+=.*)$)");
  for (const std::string& line : lines(testutil::readFile(settings))) {
    uncommented += std::regex_replace(line, disabledKey, "$1") + "\n";
  }
  const std::string uncommentedFile = tree_->path() + "/uncommented.ini";
  testutil::writeFile(uncommentedFile, uncommented);
  tracker::TrackerConfig withExample = defaults;
  withExample.trackerListUrl = "https://lists.example.org/trackers.txt";
  {
    SCOPED_TRACE("every key uncommented");
    expectSameSettings(tracker::readConfig(uncommentedFile), withExample);
  }

  // Notes for the operator only: no placeholders left for developers.
  EXPECT_EQ(testutil::readFile(settings).find("===="), std::string::npos);

  // Each key of README's table stands in its section, right after a comment explaining it.
  const auto keys = readmeKeys();
  ASSERT_GE(keys.size(), 14u) << "README's configuration table was not found";
  const std::vector<std::string> text = lines(testutil::readFile(settings));
  for (const auto& [key, section] : keys) {
    std::string current;
    bool found = false;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i].starts_with("[")) current = text[i].substr(1, text[i].find(']') - 1);
      if (!text[i].starts_with(key + "=") && !text[i].starts_with("#" + key + "=")) continue;
      found = true;
      EXPECT_EQ(current, section) << key;
      EXPECT_TRUE(i > 0 && text[i - 1].starts_with("# ")) << key << " has no comment above it";
    }
    EXPECT_TRUE(found) << key << " (a key in README's table) is missing from the default settings";
  }
}

// logrotate moves the server logs away and tells the tracker with SIGHUP, which it survives;
// the service can be reloaded the same way.
TEST_F(PackageTest, LogrotateRotatesTheServerLogAndSignalsTheTracker) {
  const std::string text = testutil::readFile(extracted("/etc/logrotate.d/cdn-tracker"));
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.find("/var/lib/cdn-tracker/server.log "), std::string::npos) << text;
  EXPECT_NE(text.find("systemctl kill --signal=HUP --kill-whom=main cdn-tracker.service"), std::string::npos) << text;
  EXPECT_NE(text.find("su cdn-tracker cdn-tracker"), std::string::npos) << text;
  EXPECT_EQ(text.find("@"), std::string::npos) << "unreplaced placeholder: " << text;
  EXPECT_NE(testutil::readFile(extracted(kUnit)).find("\nExecReload=/bin/kill -HUP $MAINPID\n"), std::string::npos);
}

TEST_F(PackageTest, UnitIsASandboxedSimpleServiceInItsStateDirectory) {
  const std::string unit = extracted(kUnit);
  std::map<std::string, std::string> settings;
  for (const std::string& line : lines(testutil::readFile(unit))) {
    const auto eq = line.find('=');
    if (line.empty() || line[0] == '#' || eq == std::string::npos) continue;
    settings[line.substr(0, eq)] += (settings.count(line.substr(0, eq)) ? " " : "") + line.substr(eq + 1);
  }
  const std::map<std::string, std::string> required = {
      {"Type", "simple"},
      {"User", "cdn-tracker"},
      {"ExecStart", "/usr/bin/cdn-tracker"},
      {"WorkingDirectory", kStateDir},
      {"StateDirectory", "cdn-tracker"},
      {"Restart", "on-failure"},
      {"AmbientCapabilities", "CAP_NET_RAW"},
      {"CapabilityBoundingSet", "CAP_NET_RAW"},
      {"NoNewPrivileges", "yes"},
      {"ProtectSystem", "strict"},
      {"ProtectHome", "yes"},
      {"PrivateTmp", "yes"},
      {"KillSignal", "SIGTERM"},
      {"TimeoutStopSec", "10s"},
  };
  for (const auto& [key, value] : required) EXPECT_EQ(settings[key], value) << key;

  // systemd's own review of the sandbox: exposure at most 2.0 of 10 ("OK").
  const Shell review = shell("systemd-analyze security --offline=true --threshold=20 " + shellQuoted(unit));
  EXPECT_EQ(review.status, 0) << review.output;
}

// dpkg -i, an upgrade over changed settings, remove and purge, in a root whose /usr, /etc
// and package database are overlays of the host's (tests/package/throwaway_root.sh).
TEST_F(PackageTest, InstallsUpgradesAndPurgesWithDpkgInAThrowAwayRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces and overlays";
  testutil::TempDir dir;
  const std::string helper = std::string(TRACKER_SOURCE_DIR) + "/tests/package/throwaway_root.sh";
  const std::string root = dir.file("root");
  ASSERT_EQ(shell(shellQuoted(helper) + " init " + shellQuoted(dir.path())).status, 0);
  fs::copy_file(deb(), root + "/tmp/package.deb");
  // Runs a command line inside the root (chrooted), with the root's mounts in place.
  auto inRoot = [&](const std::string& command) {
    return shell(shellQuoted(helper) + " run " + shellQuoted(dir.path()) + " chroot " + shellQuoted(root) +
               " env PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c " + shellQuoted(command));
  };
  // Runs a command line on the host side, with the root mounted.
  auto withRoot = [&](const std::string& command) {
    return shell(shellQuoted(helper) + " run " + shellQuoted(dir.path()) + " sh -c " + shellQuoted(command));
  };
  auto ownerAndMode = [&](const std::string& path) { return inRoot("stat -c '%U:%G %a' " + path).output; };

  Shell install = inRoot("dpkg -i /tmp/package.deb");
  ASSERT_EQ(install.status, 0) << install.output;
  EXPECT_EQ(install.output.find("dependency problems"), std::string::npos) << install.output;

  // A system account whose home is the working directory, and no login.
  const Shell account = inRoot("getent passwd cdn-tracker");
  ASSERT_EQ(account.status, 0) << account.output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(account.output, m, std::regex(R"(^cdn-tracker:x:(\d+):\d+:[^:]*:([^:]*):(.*)\n)")))
      << account.output;
  EXPECT_LT(std::stoi(m[1]), 1000) << account.output;
  EXPECT_EQ(m[2], kStateDir);
  EXPECT_EQ(m[3], "/usr/sbin/nologin");
  EXPECT_EQ(inRoot("getent group cdn-tracker").status, 0);

  EXPECT_EQ(ownerAndMode(kStateDir), "cdn-tracker:cdn-tracker 750\n");
  EXPECT_EQ(ownerAndMode(kSettings), "root:cdn-tracker 640\n");
  for (const auto& [tool, installed] : expectedToolNames()) {
    const std::string page = "/usr/share/man/man1/" + installed + ".1.gz";
    EXPECT_EQ(ownerAndMode(page), "root:root 644\n") << page;
    const Shell shown = inRoot("gzip -dc " + page + " | grep -c '^.TH'");
    EXPECT_EQ(shown.output, "1\n") << page;
  }
  EXPECT_EQ(inRoot(std::string("readlink ") + kStateDir + "/settings.ini").output, std::string(kSettings) + "\n");
  EXPECT_EQ(inRoot("dpkg-query -W -f='${Status}' cdn-tracker").output, "install ok installed");
  EXPECT_EQ(inRoot("test -x /usr/bin/cdn-tracker && test -f /usr/share/cdn-tracker/schema.sql").status, 0);

  // The unit as installed, with the root's own units (sysinit.target, ...) around it.
  const Shell verify = withRoot("systemd-analyze verify --root=" + shellQuoted(root) + " " + kUnit);
  EXPECT_EQ(verify.status, 0) << verify.output;
  EXPECT_EQ(verify.output, "");
  // The same check sees a unit whose program is missing, so its silence above means something.
  ASSERT_EQ(inRoot(std::string("sed 's|^ExecStart=.*|ExecStart=/usr/bin/cdn-tracker-missing|' ") + kUnit +
                   " > /lib/systemd/system/broken-tracker.service")
                .status,
            0);
  EXPECT_NE(withRoot("systemd-analyze verify --root=" + shellQuoted(root) + " /lib/systemd/system/broken-tracker.service")
                .status,
            0);

  // An upgrade over edited settings keeps the edits and the private mode.
  ASSERT_EQ(inRoot(std::string("echo 'DEBUG_LEVEL=2' >> ") + kSettings).status, 0);
  Shell upgrade = inRoot("dpkg -i /tmp/package.deb");
  ASSERT_EQ(upgrade.status, 0) << upgrade.output;
  EXPECT_EQ(inRoot(std::string("tail -n 1 ") + kSettings).output, "DEBUG_LEVEL=2\n");
  EXPECT_EQ(ownerAndMode(kSettings), "root:cdn-tracker 640\n");

  // An administrator's enablement (what systemctl enable makes), which purge must take along.
  const std::string wants = "/etc/systemd/system/multi-user.target.wants/cdn-tracker.service";
  ASSERT_EQ(inRoot("systemctl enable cdn-tracker.service").status, 0);
  EXPECT_EQ(inRoot("test -L " + wants).status, 0);

  // Remove keeps the settings and the state; purge takes both and keeps the account.
  ASSERT_EQ(inRoot(std::string("echo state > ") + kStateDir + "/database").status, 0);
  Shell remove = inRoot("dpkg -r cdn-tracker");
  ASSERT_EQ(remove.status, 0) << remove.output;
  EXPECT_EQ(inRoot("test -e /usr/bin/cdn-tracker").status, 1);
  EXPECT_EQ(inRoot(std::string("test -f ") + kSettings + " && test -f " + kStateDir + "/database").status, 0);
  Shell purge = inRoot("dpkg --purge cdn-tracker");
  ASSERT_EQ(purge.status, 0) << purge.output;
  EXPECT_EQ(inRoot(std::string("test -e ") + kStateDir + " || test -e /etc/cdn-tracker").status, 1);
  EXPECT_EQ(inRoot("test -L " + wants).status, 1);
  EXPECT_EQ(inRoot("getent passwd cdn-tracker").output, account.output);

  // A new install after the purge takes the kept account up again.
  Shell again = inRoot("dpkg -i /tmp/package.deb");
  ASSERT_EQ(again.status, 0) << again.output;
  EXPECT_EQ(inRoot("getent passwd cdn-tracker").output, account.output);
  EXPECT_EQ(ownerAndMode(kStateDir), "cdn-tracker:cdn-tracker 750\n");
  EXPECT_EQ(ownerAndMode(kSettings), "root:cdn-tracker 640\n");
}

}  // namespace
