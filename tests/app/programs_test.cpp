// Every program answers --help and --version, and a usage error names what was wrong.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/program_info.h"
#include "support/process.h"
#include "support/test_util.h"

namespace {

struct Outcome {
  int status;
  std::string out, err;
};

// Each run gets its own temporary directory as a place to work in, and the directory outlives the
// process because it is declared first.
Outcome runProgram(const std::string& name, const std::vector<std::string>& args) {
  testutil::TempDir dir;
  testutil::ChildProcess p(testutil::binaryPath(name), args, dir.path());
  // Output is read only after the wait, so that it is complete.
  const int status = p.wait(20000);
  return {status, p.stdoutText(), p.stderrText()};
}

// Each name serves both as the binary to start and as the text its help and version output must
// begin with.
const char* const kPrograms[] = {"tracker", "peer", "monitor", "trackeradmin", "geoimport"};

TEST(Programs, HelpAndVersion) {
  for (const char* name : kPrograms) {
    const Outcome help = runProgram(name, {"--help"});
    EXPECT_EQ(help.status, 0) << name << help.err;
    // A search with rfind from position 0 can match only at the very start, so this is a prefix
    // check and the rest of the help text may change freely.
    EXPECT_EQ(help.out.rfind("usage: " + std::string(name), 0), 0u) << name << ": " << help.out;
    EXPECT_EQ(help.err, "") << name;
    const Outcome version = runProgram(name, {"--version"});
    EXPECT_EQ(version.status, 0) << name << version.err;
    EXPECT_EQ(version.out, std::string(name) + " " + tracker::trackerVersion() + "\n");
  }
  // The location importer names both layouts it reads.
  const Outcome help = runProgram("geoimport", {"--help"});
  EXPECT_NE(help.out.find("GeoLite2 City"), std::string::npos);
  EXPECT_NE(help.out.find("legacy city CSV"), std::string::npos);
}

// The tracker takes no argument: anything else is refused before it writes a file or binds a port.
TEST(Programs, TrackerRefusesOtherArguments) {
  // The loop variable is a std::string and not a plain pointer, because the expected message is
  // joined with + below.
  for (const std::string arg : {"-d", "start", "--config=x.ini"}) {
    testutil::TempDir dir;
    testutil::ChildProcess p(testutil::binaryPath("tracker"), {arg}, dir.path());
    EXPECT_EQ(p.wait(20000), 2) << arg;
    EXPECT_EQ(p.stderrText().rfind("tracker: unexpected argument \"" + arg + "\"\nusage: tracker", 0), 0u)
        << p.stderrText();
    EXPECT_FALSE(testutil::fileExists(dir.file("server.log"))) << arg;
    EXPECT_FALSE(testutil::fileExists(dir.file("squid_access.log"))) << arg;
  }
}

TEST(Programs, UsageErrorsNameTheValue) {
  // Each message repeats the value that was refused. A missing port and a port above 65535 get the
  // same wording, and all these errors end with status 2.
  const struct {
    const char* program;
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {"peer", {"--tracker"}, "peer: option --tracker needs a value"},
      {"peer", {"--tracker", "127.0.0.1", "heartbeat"},
       "peer: bad --tracker 127.0.0.1: expected HOST:PORT, HOST an IPv4 address or a name of one"},
      {"peer", {"--tracker", "127.0.0.1:99999", "heartbeat"},
       "peer: bad --tracker 127.0.0.1:99999: expected HOST:PORT, HOST an IPv4 address or a name of one"},
      {"peer", {"query", "xyz"}, "peer: bad file id xyz: expected 32 hexadecimal digits"},
      {"peer", {"frob"}, "peer: unknown command frob"},
      {"geoimport", {"a", "b"}, "geoimport: expected 3 arguments, got 2"},
      {"trackeradmin", {"Driver=x;", "frob"}, "trackeradmin: unknown command frob"},
      {"monitor", {"--port", "70000", "status"}, "monitor: --port must be a number from 1 to 65535: 70000"},
  };
  for (const auto& c : cases) {
    const Outcome o = runProgram(c.program, c.args);
    EXPECT_EQ(o.status, 2) << c.program << " " << c.args[0] << ": " << o.err;
    // Only the first line is compared, so usage text may follow it. Without a newline find gives
    // npos, and substr then takes the whole text.
    EXPECT_EQ(o.err.substr(0, o.err.find('\n')), c.firstLine);
  }
}

}  // namespace
