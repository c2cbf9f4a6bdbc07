/*
 * Checks how settings text becomes records, and how readConfig turns those records into a
 * TrackerConfig. The first tests write a small settings.ini into a temporary directory and look up
 * keys by section, comparing the file reader with the text reader. The later ones run readConfig
 * on such files and check the values used, then the two lists it fills: warnings, where a value is
 * replaced or read oddly but the configuration stays usable, and errors, where it can't serve
 * peers. The parameterised suites keep one rule per row, so a new rule usually means a new row.
 * Files and directories aren't shared between tests, but the environment variable for the default
 * DSN is process-wide and has to be cleared.
 */
#include "base/settings_reader.h"

#include <gtest/gtest.h>

#include "base/config.h"
#include "support/test_util.h"

using namespace tracker;

namespace {

// One lookup in one file text. When exists is false, value is "", because getValue gives an empty
// string for a record that isn't found.
struct LookupCase {
  const char* name;
  const char* file;
  const char* key;
  const char* section;
  bool exists;
  const char* value;
};

class SettingsLookup : public ::testing::TestWithParam<LookupCase> {};

// Runs each row through both lookup functions, then parses the same text directly from memory and
// compares record by record, so the two readers can't drift apart in comments, section, key or
// value.
TEST_P(SettingsLookup, FindsValue) {
  const auto& c = GetParam();
  testutil::TempDir dir;
  const std::string path = dir.file("settings.ini");
  testutil::writeFile(path, c.file);
  EXPECT_EQ(settings::recordExists(c.key, c.section, path), c.exists);
  EXPECT_EQ(settings::getValue(c.key, c.section, path), c.value);
  // The text reader gives exactly the records of the file reader.
  std::vector<SettingsRecord> fromFile;
  ASSERT_TRUE(settings::load(path, fromFile));
  const std::vector<SettingsRecord> fromText = settings::parse(c.file);
  // The sizes must match before the loop, which indexes both vectors by the length of the first.
  ASSERT_EQ(fromText.size(), fromFile.size());
  for (size_t i = 0; i < fromText.size(); ++i) {
    EXPECT_EQ(fromText[i].comments, fromFile[i].comments);
    EXPECT_EQ(fromText[i].section, fromFile[i].section);
    EXPECT_EQ(fromText[i].key, fromFile[i].key);
    EXPECT_EQ(fromText[i].value, fromFile[i].value);
  }
}

// Blanks inside a header's brackets belong to the section name, while blanks around a key's "="
// and at the end of a value are dropped. Only the first "=" splits a line, so a DSN keeps its own.
// In the bracket row, "X=a[b]c" loses its first character and everything from "]" on, leaving
// "=a[b" as the section under which Y is then found.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLookup,
    ::testing::Values(
        LookupCase{"HeaderThenKeyWithTrailingBlank", "[DAEMON]\nDAEMON_PORT = 4000 \n", "DAEMON_PORT", "DAEMON",
                   true, "4000"},
        LookupCase{"PaddedHeaderDoesNotMatch", "[ DAEMON ]\nDAEMON_PORT=4000\n", "DAEMON_PORT", "DAEMON", false, ""},
        LookupCase{"PaddedHeaderKeepsBlanks", "[ DAEMON ]\nDAEMON_PORT=4000\n", "DAEMON_PORT", " DAEMON ", true,
                   "4000"},
        LookupCase{"KeyBeforeAnySection", "NUM_THREADS=3\n[ADVANCED]\n", "NUM_THREADS", "", true, "3"},
        LookupCase{"ValueKeepsLaterEquals", "[DAEMON]\nDATABASE_DSN=Driver=x;Server=y\n", "DATABASE_DSN", "DAEMON",
                   true, "Driver=x;Server=y"},
        LookupCase{"CrLfLines", "[DAEMON]\r\nDAEMON_PORT=5\r\n", "DAEMON_PORT", "DAEMON", true, "5"},
        LookupCase{"FirstOccurrenceWins", "[DAEMON]\nDEBUG_LEVEL=1\nDEBUG_LEVEL=2\n", "DEBUG_LEVEL", "DAEMON", true,
                   "1"},
        LookupCase{"CaseSensitiveKey", "[DAEMON]\ndaemon_port=5\n", "DAEMON_PORT", "DAEMON", false, ""},
        // A '[' in a value makes the line a header first: the section becomes the cut text.
        LookupCase{"BracketInValueChangesSection", "[DAEMON]\nX=a[b]c\nY=1\n", "Y", "=a[b", true, "1"},
        LookupCase{"CommentLinesSkipped", "[DAEMON]\n# note\n; other\nDAEMON_PORT=7\n", "DAEMON_PORT", "DAEMON",
                   true, "7"}),
    [](const auto& info) { return std::string(info.param.name); });

// A comment is stored with its line break in the record that follows it, so it can be kept
// together with its key.
TEST(SettingsReader, CommentsAttachToNextRecord) {
  testutil::TempDir dir;
  const std::string path = dir.file("s.ini");
  testutil::writeFile(path, "[ADVANCED]\n; threads\nNUM_THREADS=8\n");
  auto r = settings::getRecord("NUM_THREADS", "ADVANCED", path);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].comments, "; threads\n");
  EXPECT_EQ(r[0].value, "8");

  std::vector<SettingsRecord> all;
  ASSERT_TRUE(settings::load(path, all));
  // The header is a record of its own with an empty key, which is why one section with one key
  // gives two records.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].section, "ADVANCED");
  EXPECT_EQ(all[0].key, "");
}

// The line without "=" vanishes, but the pending comment survives it and goes to K. That leaves a
// single record with the comment "# c" and its line break.
TEST(SettingsReader, LineWithoutKeyWhileCommentsPendingIsLost) {
  testutil::TempDir dir;
  const std::string path = dir.file("s.ini");
  testutil::writeFile(path, "# c\nnonsense\nK=V\n");
  std::vector<SettingsRecord> all;
  ASSERT_TRUE(settings::load(path, all));
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].key, "K");
  EXPECT_EQ(all[0].comments, "# c\n");
}

// The vector starts with one element to show that a failed load leaves the caller's records as
// they were instead of clearing them. Lookups in a missing file simply find nothing.
TEST(SettingsReader, MissingFile) {
  std::vector<SettingsRecord> keep(1);
  EXPECT_FALSE(settings::load("/nonexistent/settings.ini", keep));
  EXPECT_EQ(keep.size(), 1u);
  EXPECT_FALSE(settings::recordExists("A", "B", "/nonexistent/settings.ini"));
  EXPECT_TRUE(settings::getRecord("A", "B", "/nonexistent/settings.ini").empty());
}

// Nothing is cached between calls, so an edited file takes effect at the next lookup.
TEST(SettingsReader, FileIsReadAgainOnEveryLookup) {
  testutil::TempDir dir;
  const std::string path = dir.file("s.ini");
  testutil::writeFile(path, "[DAEMON]\nDAEMON_PORT=1\n");
  EXPECT_EQ(settings::getValue("DAEMON_PORT", "DAEMON", path), "1");
  testutil::writeFile(path, "[DAEMON]\nDAEMON_PORT=2\n");
  EXPECT_EQ(settings::getValue("DAEMON_PORT", "DAEMON", path), "2");
}

// The expected ports and matching algorithm after all rules have run. In algo, 0 is RANDOM, 1 is
// NETWORK and 2 is the default, which an unrecognised name also gets.
struct ConfigCase {
  const char* name;
  const char* file;  // nullptr: no settings.ini at all
  int daemonPort;
  int monitorPort;
  int algo;
};

class ConfigRules : public ::testing::TestWithParam<ConfigCase> {};

TEST_P(ConfigRules, AppliesPortAndAlgoRules) {
  const auto& c = GetParam();
  testutil::TempDir dir;
  const std::string path = dir.file("settings.ini");
  if (c.file) testutil::writeFile(path, c.file);
  TrackerConfig cfg = readConfig(path);
  EXPECT_EQ(cfg.daemonPort, c.daemonPort);
  EXPECT_EQ(cfg.monitorPort, c.monitorPort);
  EXPECT_EQ(cfg.peerMatchAlgo, c.algo);
}

// A collision resets both ports, even when only one was written: DAEMON_PORT=1515 meets the
// default monitor port, so the pair returns to 12345 and 1515. A port above 65535 resets only
// itself, as the row with 70000 and 4000 shows. Negative numbers and text without digits are not
// replaced: they stay as -5 and 0. Names are compared with exact case, and a key in the wrong
// section has no effect.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRules,
    ::testing::Values(ConfigCase{"NoFile", nullptr, 12345, 1515, 2},
                      ConfigCase{"PortsCollide", "[DAEMON]\nDAEMON_PORT=1515\n", 12345, 1515, 2},
                      ConfigCase{"DaemonPortTooBig", "[DAEMON]\nDAEMON_PORT=65536\n", 12345, 1515, 2},
                      ConfigCase{"DaemonPortMax", "[DAEMON]\nDAEMON_PORT=65535\n", 65535, 1515, 2},
                      ConfigCase{"NegativePortStays", "[DAEMON]\nDAEMON_PORT=-5\n", -5, 1515, 2},
                      ConfigCase{"MonitorTooBig", "[DAEMON]\nMONITOR_PORT=70000\nDAEMON_PORT=4000\n", 4000, 1515, 2},
                      ConfigCase{"MonitorEqualsDaemon", "[DAEMON]\nMONITOR_PORT=4000\nDAEMON_PORT=4000\n", 12345,
                                 1515, 2},
                      ConfigCase{"AtoiStopsAtJunk", "[DAEMON]\nDAEMON_PORT= 4000abc\n", 4000, 1515, 2},
                      ConfigCase{"AtoiNoDigits", "[DAEMON]\nDAEMON_PORT=abc\n", 0, 1515, 2},
                      ConfigCase{"Random", "[ADVANCED]\nPEER_MATCH_ALGO=RANDOM\n", 12345, 1515, 0},
                      ConfigCase{"Network", "[ADVANCED]\nPEER_MATCH_ALGO=NETWORK\n", 12345, 1515, 1},
                      ConfigCase{"LowerCaseNetworkIsGeo", "[ADVANCED]\nPEER_MATCH_ALGO=network\n", 12345, 1515, 2},
                      ConfigCase{"WrongSection", "[ADVANCED]\nDAEMON_PORT=4000\n", 12345, 1515, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// The variable is cleared first because it would otherwise override the built-in DSN that is
// compared below. That DSN must not carry a password.
TEST(Config, DefaultsWithoutFile) {
  testutil::TempDir dir;
  unsetenv("TRACKER_DEFAULT_DSN");
  TrackerConfig cfg = readConfig(dir.file("settings.ini"));
  EXPECT_EQ(cfg.numThreads, 32);
  EXPECT_EQ(cfg.backlog, 128);
  EXPECT_EQ(cfg.logFileName, "server.log");
  EXPECT_EQ(cfg.trackerHeartbeat, 10000);
  EXPECT_EQ(cfg.squidInterval, 86400000);
  EXPECT_EQ(cfg.squidMaxLogs, 7);
  EXPECT_EQ(cfg.hbgTimeout, 10800000);
  EXPECT_EQ(cfg.contentBackupInterval, 300000);
  EXPECT_EQ(cfg.debugLevel, 5);
  EXPECT_FALSE(cfg.trackerListUrl.has_value());
  EXPECT_EQ(cfg.probeRate, 1000);
  EXPECT_EQ(cfg.databaseDsn, "Driver={MariaDB Unicode};Server=localhost;Database=rivu;User=root;");
  EXPECT_EQ(cfg.databaseDsn.find("Password"), std::string::npos);
}

TEST(Config, DefaultDsnFromEnvironment) {
  testutil::TempDir dir;
  setenv("TRACKER_DEFAULT_DSN", "Driver={X};Socket=/tmp/s;", 1);
  TrackerConfig cfg = readConfig(dir.file("settings.ini"));
  // Cleared before the check, so the override can't reach later tests in the same process.
  unsetenv("TRACKER_DEFAULT_DSN");
  EXPECT_EQ(cfg.databaseDsn, "Driver={X};Socket=/tmp/s;");
}

// Each value written differs from its default, so a key that readConfig stopped reading would show
// up here. The zeros for DEBUG_LEVEL and PROBE_RATE also prove that 0 is taken as a setting in its
// own right and not as "absent". A new key should be added with a value that isn't its default.
TEST(Config, EveryKeyRead) {
  testutil::TempDir dir;
  const std::string path = dir.file("settings.ini");
  testutil::writeFile(path,
                      "[DAEMON]\nDAEMON_PORT=4000\nMONITOR_PORT=4001\nDATABASE_DSN=dsn\nLOG_FILENAME=t.log\n"
                      "TRACKER_HEARTBEAT=11\nSQUID_INTERVAL=12\nSQUID_MAX_LOGS=3\nHBG_TIMEOUT=14\n"
                      "CONTENT_BACKUP_INTERVAL=15\nDEBUG_LEVEL=0\nTRACKERLIST_URL=file:///x\nQUIET_CONSOLE=1\n"
                      "[ADVANCED]\nNUM_THREADS=4\nBACKLOG=9\nPEER_MATCH_ALGO=NETWORK\nPROBE_RATE=0\n"
                      "RUNNING_HANDLERS=3\nHANDLE_IN_RECEIVERS=1\n");
  TrackerConfig c = readConfig(path);
  EXPECT_EQ(c.daemonPort, 4000);
  EXPECT_EQ(c.monitorPort, 4001);
  EXPECT_EQ(c.databaseDsn, "dsn");
  EXPECT_EQ(c.logFileName, "t.log");
  EXPECT_EQ(c.trackerHeartbeat, 11);
  EXPECT_EQ(c.squidInterval, 12);
  EXPECT_EQ(c.squidMaxLogs, 3);
  EXPECT_EQ(c.hbgTimeout, 14);
  EXPECT_EQ(c.contentBackupInterval, 15);
  EXPECT_EQ(c.debugLevel, 0);
  EXPECT_TRUE(c.quietConsole);
  EXPECT_FALSE(readConfig(dir.file("none.ini")).quietConsole);
  EXPECT_EQ(c.trackerListUrl.value_or(""), "file:///x");
  EXPECT_EQ(c.numThreads, 4);
  EXPECT_EQ(c.backlog, 9);
  EXPECT_EQ(c.peerMatchAlgo, 1);
  EXPECT_EQ(c.probeRate, 0);
  EXPECT_EQ(c.runningHandlers, 3);
  EXPECT_TRUE(c.handleInReceivers);
  // This replaces the whole file, so HANDLE_IN_RECEIVERS is now absent and falls back to false.
  testutil::writeFile(path, "[ADVANCED]\nRUNNING_HANDLERS=-2\n");
  EXPECT_EQ(readConfig(path).runningHandlers, 0);  // a negative count means the default
  EXPECT_FALSE(readConfig(path).handleInReceivers);
}

// An empty address is the default, and it stays empty when the key is written under [ADVANCED],
// while the two limits are read from that section.
TEST(Config, MonitorBounds) {
  testutil::TempDir dir;
  const std::string path = dir.file("settings.ini");
  struct Row {
    const char* file;
    std::string address;
    int queueLimit, maxClients;
  } rows[] = {
      {"", "", 100000, 64},
      {"[DAEMON]\nMONITOR_ADDRESS=127.0.0.1\n[ADVANCED]\nMONITOR_QUEUE_LIMIT=50\nMONITOR_MAX_CLIENTS=3\n", "127.0.0.1",
       50, 3},
      // A bound below 1 would shut every client out: it takes the default.
      {"[ADVANCED]\nMONITOR_QUEUE_LIMIT=0\nMONITOR_MAX_CLIENTS=-2\n", "", 100000, 64},
      {"[ADVANCED]\nMONITOR_ADDRESS=127.0.0.1\n", "", 100000, 64},  // wrong section
  };
  for (const Row& r : rows) {
    testutil::writeFile(path, r.file);
    const TrackerConfig c = readConfig(path);
    EXPECT_EQ(c.monitorAddress, r.address) << r.file;
    EXPECT_EQ(c.monitorQueueLimit, r.queueLimit) << r.file;
    EXPECT_EQ(c.monitorMaxClients, r.maxClients) << r.file;
  }
}

// A period of zero or less would make its thread spin: each falls back to its key's default,
// with exactly one warning that names the key. Text without digits reads as 0 (atoi rules).
TEST(Config, NonPositivePeriodsFallBackToDefaultWithOneWarning) {
  struct Case {
    const char* key;
    const char* value;
    // A pointer to member lets one loop read a different field of the configuration for each row.
    int TrackerConfig::*field;
    int fallback;
  };
  const Case cases[] = {
      {"HBG_TIMEOUT", "0", &TrackerConfig::hbgTimeout, 10800000},
      {"HBG_TIMEOUT", "-1", &TrackerConfig::hbgTimeout, 10800000},
      {"CONTENT_BACKUP_INTERVAL", "-300000", &TrackerConfig::contentBackupInterval, 300000},
      {"TRACKER_HEARTBEAT", "0", &TrackerConfig::trackerHeartbeat, 10000},
      {"SQUID_INTERVAL", "never", &TrackerConfig::squidInterval, 86400000},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    const std::string path = dir.file("settings.ini");
    testutil::writeFile(path, std::string("[DAEMON]\n") + c.key + "=" + c.value + "\n");
    const TrackerConfig cfg = readConfig(path);
    EXPECT_EQ(cfg.*c.field, c.fallback) << c.key << "=" << c.value;
    // An assertion rather than an expectation, since the next lines index the first warning and
    // would read past an empty vector.
    ASSERT_EQ(cfg.warnings.size(), 1u) << c.key << "=" << c.value;
    EXPECT_NE(cfg.warnings[0].find(std::string("Setting ") + c.key + "="), std::string::npos) << cfg.warnings[0];
    EXPECT_NE(cfg.warnings[0].find("using the default " + std::to_string(c.fallback)), std::string::npos)
        << cfg.warnings[0];
  }
}

// 1 is the smallest period accepted, and a missing file is not a mistake: defaults taken for
// absent keys stay silent.
TEST(Config, PositiveAndAbsentPeriodsGiveNoWarning) {
  testutil::TempDir dir;
  const std::string path = dir.file("settings.ini");
  EXPECT_TRUE(readConfig(path).warnings.empty());
  testutil::writeFile(path, "[DAEMON]\nHBG_TIMEOUT=1\nCONTENT_BACKUP_INTERVAL=1\nTRACKER_HEARTBEAT=1\nSQUID_INTERVAL=1\n");
  const TrackerConfig cfg = readConfig(path);
  EXPECT_TRUE(cfg.warnings.empty());
  EXPECT_EQ(cfg.hbgTimeout, 1);
  EXPECT_EQ(cfg.squidInterval, 1);
}


// Each mistake gives exactly one warning that names the key, the value written and what is
// used instead; the value used is what the plain reading rules give.
struct WarningCase {
  const char* name;
  const char* file;
  const char* warning;  // the one warning, in full
};

class ConfigWarnings : public ::testing::TestWithParam<WarningCase> {};

// The full text is compared, so a change of wording in readConfig must be made in the rows as
// well. The errors list has to stay empty, because a warning alone doesn't stop the configuration
// from being used.
TEST_P(ConfigWarnings, OneWarningNamesKeyValueAndWhatIsUsed) {
  const auto& c = GetParam();
  testutil::TempDir dir;
  const std::string path = dir.file("settings.ini");
  testutil::writeFile(path, c.file);
  const TrackerConfig cfg = readConfig(path);
  ASSERT_EQ(cfg.warnings.size(), 1u) << testing::PrintToString(cfg.warnings);
  EXPECT_EQ(cfg.warnings[0], c.warning);
  EXPECT_TRUE(cfg.errors.empty());
}

// The numbers shown are what is really used. 99999999999 keeps its low 32 bits: less 23 times
// 4294967296 it is 1215752191. A port of -5 stays -5 in the configuration, but its low 16 bits are
// 65536 - 5 = 65531. When text is both malformed and out of range, as with 70000x, only the range
// warning remains, since it names the final value. A known key in the wrong section is told where
// it belongs.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigWarnings,
    ::testing::Values(
        WarningCase{"TrailingCharacters", "[DAEMON]\nDAEMON_PORT=23457x\n",
                    "Setting DAEMON_PORT=23457x is not a number; using 23457"},
        WarningCase{"NoDigits", "[DAEMON]\nSQUID_MAX_LOGS=many\n", "Setting SQUID_MAX_LOGS=many is not a number; using 0"},
        WarningCase{"BeyondInt", "[ADVANCED]\nMAX_PEERS=99999999999\n",
                    "Setting MAX_PEERS=99999999999 is not a number; using 1215752191"},
        WarningCase{"PortAboveRange", "[DAEMON]\nDAEMON_PORT=65536\n",
                    "Setting DAEMON_PORT=65536 is above 65535; using 12345"},
        // A range rule says what is finally used: one line, not two.
        WarningCase{"JunkAndAboveRange", "[DAEMON]\nMONITOR_PORT=70000x\n",
                    "Setting MONITOR_PORT=70000x is above 65535; using 1515"},
        WarningCase{"NegativePort", "[DAEMON]\nDAEMON_PORT=-5\n",
                    "Setting DAEMON_PORT=-5 is negative; using port 65531 (its low 16 bits)"},
        WarningCase{"PortsCollide", "[DAEMON]\nDAEMON_PORT=4000\nMONITOR_PORT=4000\n",
                    "Setting MONITOR_PORT=4000 is the same port as DAEMON_PORT; using DAEMON_PORT=12345 and "
                    "MONITOR_PORT=1515"},
        WarningCase{"UnknownAlgorithm", "[ADVANCED]\nPEER_MATCH_ALGO=network\n",
                    "Setting PEER_MATCH_ALGO=network is not RANDOM, NETWORK or GEOLOCATION (exact case); using "
                    "GEOLOCATION"},
        WarningCase{"UnknownKey", "[ADVANCED]\nRECEIVE_THREAD=4\n",
                    "Setting RECEIVE_THREAD=4 in [ADVANCED] is not a known key; ignored, the default is used"},
        WarningCase{"KeyInTheOtherSection", "[ADVANCED]\nDAEMON_PORT=4000\n",
                    "Setting DAEMON_PORT=4000 in [ADVANCED] is not a known key (it belongs in [DAEMON]); ignored, "
                    "the default is used"},
        WarningCase{"NotPositive", "[ADVANCED]\nMONITOR_MAX_CLIENTS=0\n",
                    "Setting MONITOR_MAX_CLIENTS=0 is not positive; using the default 64"},
        WarningCase{"NegativeLogCount", "[DAEMON]\nLOG_MAX_FILES=-1\n",
                    "Setting LOG_MAX_FILES=-1 is negative; using the default 10"}),
    [](const auto& info) { return std::string(info.param.name); });

// A leading sign is part of a well-formed number, so "+4000" and "-0" pass. The zero handler
// threads are no error only because HANDLE_IN_RECEIVERS=1 is set too. LOG_MAX_FILES=0 is also
// valid, unlike -1, and keys in a section other than the two known ones are not checked.
TEST(Config, WellFormedSettingsAndOtherSectionsGiveNoWarning) {
  testutil::TempDir dir;
  const std::string path = dir.file("settings.ini");
  testutil::writeFile(path,
                      "[DAEMON]\nDAEMON_PORT=+4000\nMONITOR_PORT=4001\nLOG_MAX_FILES=0\nOWN_ADDRESS=10.0.0.1\n"
                      "[ADVANCED]\nNUM_THREADS=-0\nHANDLE_IN_RECEIVERS=1\nPEER_MATCH_ALGO=GEOLOCATION\n"
                      "[LOCAL]\nANYTHING=x\n");
  const TrackerConfig cfg = readConfig(path);
  EXPECT_TRUE(cfg.warnings.empty()) << testing::PrintToString(cfg.warnings);
  EXPECT_TRUE(cfg.errors.empty()) << testing::PrintToString(cfg.errors);
  EXPECT_EQ(cfg.daemonPort, 4000);
  EXPECT_EQ(cfg.logMaxFiles, 0);
  EXPECT_EQ(cfg.ownAddress, "10.0.0.1");
}

// Settings with which no peer would ever get an answer are refused, not replaced.
TEST(Config, NoHandlerOrReceiverIsAnError) {
  struct Case {
    const char* advanced;
    const char* error;  // empty: accepted
  };
  // Text without digits reads as 0, so "none" is refused just like "0". Handling in the receivers
  // lifts the need for handler threads and backlog, but makes the receivers indispensable, so
  // RECEIVE_THREADS=0 remains an error with it. Each refused row must give exactly one error.
  const Case cases[] = {
      {"NUM_THREADS=0\n", "Setting NUM_THREADS=0 leaves no handler thread to answer peers"},
      {"NUM_THREADS=none\n", "Setting NUM_THREADS=none leaves no handler thread"},
      {"BACKLOG=0\n", "Setting BACKLOG=0 leaves no room for a datagram to wait for a handler"},
      {"RECEIVE_THREADS=0\n", "Setting RECEIVE_THREADS=0 leaves no socket to receive datagrams on"},
      {"RECEIVE_THREADS=0\nHANDLE_IN_RECEIVERS=1\n", "Setting RECEIVE_THREADS=0 leaves no socket"},
      // The receivers handle what they read: no handler threads are needed.
      {"NUM_THREADS=0\nBACKLOG=0\nHANDLE_IN_RECEIVERS=1\n", ""},
  };
  for (const Case& c : cases) {
    testutil::TempDir dir;
    const std::string path = dir.file("settings.ini");
    testutil::writeFile(path, std::string("[ADVANCED]\n") + c.advanced);
    const TrackerConfig cfg = readConfig(path);
    if (*c.error == '\0') {
      EXPECT_TRUE(cfg.errors.empty()) << c.advanced << testing::PrintToString(cfg.errors);
      continue;
    }
    ASSERT_EQ(cfg.errors.size(), 1u) << c.advanced << testing::PrintToString(cfg.errors);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test: the message may go on after the expected text.
    EXPECT_EQ(cfg.errors[0].rfind(c.error, 0), 0u) << cfg.errors[0];
  }
}

}  // namespace
