// The administrator's command-line client of the tracker's monitor protocol.
//   monitor [--host HOST] [--port PORT] [--user NAME] [--json] [--timeout S] COMMAND [ARGS]
// Run without arguments for the commands. The login password comes from the environment
// variable TRACKER_MONITOR_PASSWORD or from a prompt on the terminal (without echo), never
// from the command line. Exit status: 0 done, 1 login or request refused (or the tracker
// unreachable), 2 usage error; every failure is one line on standard error.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/program_info.h"
#include "base/thread.h"
#include "monitor/monitor_client.h"
#include "monitor/monitor_connection.h"

namespace {

using tracker::MonitorClient;
using Json = nlohmann::json;

// Printed on standard output for --help and on standard error when no command is given. The levels
// here are only text: the check in runCommand takes them from MonitorConnection::requiredLevel. A
// new command or option has to be added here as well as in commands() or parse.
const char kUsage[] =
    "usage: monitor [options] COMMAND [ARGS]\n"
    "options:\n"
    "  --host HOST        tracker host (default 127.0.0.1)\n"
    "  --port PORT        monitor port (default 1515)\n"
    "  --user NAME        account (default $TRACKER_MONITOR_USER)\n"
    "  --json             machine-readable output of the read commands\n"
    "  --timeout SECONDS  longest wait for an answer (default 10)\n"
    "password: $TRACKER_MONITOR_PASSWORD, else asked on the terminal\n"
    "read (level 1):\n"
    "  status                           the tracker's figures\n"
    "  snapshot                         files and peers now\n"
    "  watch                            changes as they happen, until interrupted\n"
    "  policies                         access policies\n"
    "  media                            media files with their groups\n"
    "content edits (level 2):\n"
    "  add-media CSV [--group N]        rows url,file_length,enc_type,id; group -128..127\n"
    "  link FILEID GROUP                link a file to a group\n"
    "  unlink FILEID                    remove a file's group links and its media row\n"
    "  add-policy NAME [--subnet S] [--geo G] [--start T] [--stop T]\n"
    "  replace-policy GROUP NAME [--subnet S] [--geo G] [--start T] [--stop T]\n"
    "  delete-policy GROUP              the policy, and its group's media and links\n"
    "accounts (level 3):\n"
    "  accounts                         monitor accounts and their levels\n"
    "  add-account USER LEVEL           password from $TRACKER_MONITOR_NEW_PASSWORD or asked\n"
    "  delete-account USER\n"
    "  passwd USER                      new password from $TRACKER_MONITOR_NEW_PASSWORD or asked\n"
    "  set-level USER LEVEL\n";

constexpr int kOk = 0;
// Also the status for any std::exception that reaches main.
constexpr int kRefused = 1;
constexpr int kUsageError = 2;

// A failure that ends the program with its status and one line on standard error.
struct Exit {
  int status;
  // Empty means that nothing is printed, which --help uses to stop with status 0.
  std::string message;
};

// Throws instead of calling exit, so that destructors run on the way to main, the client's among
// them. Being noreturn, it lets callers use a value right after the check without another branch.
[[noreturn]] void usageError(const std::string& message) { throw Exit{kUsageError, message}; }
[[noreturn]] void refused(const std::string& message) { throw Exit{kRefused, message}; }

// Unwraps the answer of a client call. An error becomes an Exit with status 1 and the client's own
// message, so commands can use the value directly and need no error path of their own.
template <typename T>
T need(tracker::Result<T> r) {
  if (!r) refused(r.error());
  return std::move(r).value();
}

// The same for calls that return only success or failure.
void need(const tracker::Status& s) {
  if (!s) refused(s.error());
}

struct Options {
  std::string host = "127.0.0.1";
  int port = 1515;
  std::string user;
  bool json = false;
  // Milliseconds, although --timeout takes seconds: "--timeout 3" is stored as 3000.
  int timeoutMs = 10000;
  std::string command;
  std::vector<std::string> args;           // positional arguments of the command
  // Keyed without the dashes, so --subnet is found under "subnet". When an option is repeated, the
  // last value stays.
  std::map<std::string, std::string> named;  // --subnet, --group, ...
};

long number(const std::string& text, long low, long high, const std::string& what) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would make a
  // good number look bad.
  errno = 0;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The whole text must be used up: "12x" stops at the x and is refused. Empty text needs its own
  // test, because strtol then leaves end at the terminator, just as after a full number.
  if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) {
    usageError(what + " must be a number from " + std::to_string(low) + " to " + std::to_string(high) +
               ": " + text);
  }
  return v;
}

// Callers go on with the parsed id and its toString() form instead of the typed text, so
// comparisons with the media list do not depend on how the user wrote the digits.
tracker::FileId fileIdArg(const std::string& text) {
  tracker::FileId id;
  if (!tracker::FileId::fromString(text, id)) usageError("a file id is 32 hexadecimal digits: " + text);
  return id;
}

// The bounds are those of int32_t, so the cast loses nothing. Negative groups are accepted.
int32_t groupArg(const std::string& text) {
  return static_cast<int32_t>(number(text, INT32_MIN, INT32_MAX, "GROUP"));
}

// Counts bytes, not characters, so accented letters in UTF-8 use up more than one. The limit
// itself is allowed: with most = 127, 127 bytes pass and 128 are refused.
std::string limited(const std::string& text, size_t most, const std::string& what) {
  if (text.size() > most) usageError(what + " is longer than " + std::to_string(most) + " bytes");
  return text;
}

// Options may stand before or after the command. The first word that is no option becomes the
// command and later ones its arguments. Only words with two dashes are taken as unknown options,
// so a negative group such as -5 can be a positional argument.
Options parse(int argc, char** argv) {
  Options o;
  // Read before the arguments, so that --user overrides the environment.
  if (const char* u = std::getenv("TRACKER_MONITOR_USER")) o.user = u;
  // Options that take the next word as their value. One listed here without a branch of its own
  // below ends up in named.
  static const std::vector<std::string> kValued = {"--host", "--port", "--user", "--timeout", "--group",
                                                   "--subnet", "--geo", "--start", "--stop"};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--json") {
      o.json = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      // Ends parsing at once, so --help works even when later arguments are wrong.
      throw Exit{kOk, ""};
    } else if (std::find(kValued.begin(), kValued.end(), a) != kValued.end()) {
      if (i + 1 >= argc) usageError(a + " needs a value");
      // The next word is taken whatever it looks like, which lets "--group -3" pass a negative
      // number.
      const std::string v = argv[++i];
      // The upper bound of 3600 seconds gives 3600000 ms, well within an int.
      if (a == "--host") o.host = v;
      else if (a == "--port") o.port = static_cast<int>(number(v, 1, 65535, "--port"));
      else if (a == "--user") o.user = v;
      else if (a == "--timeout") o.timeoutMs = static_cast<int>(number(v, 1, 3600, "--timeout")) * 1000;
      else o.named[a.substr(2)] = v;
    } else if (a.rfind("--", 0) == 0) {
      // Must come after the test against kValued, since those options start with two dashes too.
      usageError("unknown option " + a);
    } else if (o.command.empty()) {
      o.command = a;
    } else {
      o.args.push_back(a);
    }
  }
  return o;
}

// A password typed on the terminal without echo; nothing when there is no terminal.
std::optional<std::string> askPassword(const std::string& prompt) {
  // Opens the controlling terminal itself, so the prompt works and stays out of the output when
  // standard input or output is redirected.
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  if (tty < 0) return std::nullopt;
  termios saved{};
  // If the settings cannot be read there is nothing to restore later, so they are left alone and
  // the input is still read.
  const bool quiet = ::tcgetattr(tty, &saved) == 0;
  if (quiet) {
    termios silent = saved;
    // Only echo is switched off. Line editing stays with the terminal, so backspace works and the
    // characters arrive once Enter is pressed. TCSAFLUSH also discards anything typed before the
    // prompt.
    silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty, TCSAFLUSH, &silent);
  }
  (void)!::write(tty, prompt.data(), prompt.size());
  std::string line;
  char c;
  while (::read(tty, &c, 1) == 1 && c != '\n') line += c;
  // The saved settings go back before the function returns, or the user's shell would be left
  // without echo. The newline written next stands in for the Enter that was not echoed.
  if (quiet) ::tcsetattr(tty, TCSAFLUSH, &saved);
  (void)!::write(tty, "\n", 1);
  ::close(tty);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // End of input without any text gives an empty string, which is different from the nullopt that
  // means no terminal.
  return line;
}

std::string loginPassword() {
  // A variable that is set wins even when it is empty; only an unset one leads to the prompt.
  if (const char* p = std::getenv("TRACKER_MONITOR_PASSWORD")) return p;
  std::optional<std::string> typed = askPassword("Password: ");
  if (!typed) usageError("no password: set TRACKER_MONITOR_PASSWORD or run on a terminal");
  return *typed;
}

std::string newAccountPassword() {
  // A password from the environment is taken as it is; only a typed one is asked for twice.
  if (const char* p = std::getenv("TRACKER_MONITOR_NEW_PASSWORD")) return p;
  std::optional<std::string> first = askPassword("New account's password: ");
  if (!first) usageError("no password: set TRACKER_MONITOR_NEW_PASSWORD or run on a terminal");
  std::optional<std::string> again = askPassword("Again: ");
  // A terminal that has gone away by the second prompt counts as a mismatch, so an unconfirmed
  // password is not used.
  if (!again || *again != *first) usageError("the two passwords differ");
  return *first;
}

// ---- output ----

void printJson(const Json& j) {
  // The replace handler swaps invalid UTF-8 for a replacement character. By default dump() throws
  // on it, and a single odd file name would then end the whole command.
  const std::string text = j.dump(2, ' ', false, Json::error_handler_t::replace);
  std::printf("%s\n", text.c_str());
}

// Columns padded to their widest cell; the last column is not padded.
void printTable(const std::vector<std::string>& header, const std::vector<std::vector<std::string>>& rows) {
  // Widths count bytes. Rows should have no more cells than the header, because the header decides
  // how many widths there are.
  std::vector<size_t> width(header.size());
  for (size_t c = 0; c < header.size(); ++c) width[c] = header[c].size();
  for (const auto& r : rows) {
    for (size_t c = 0; c < r.size() && c < width.size(); ++c) width[c] = std::max(width[c], r[c].size());
  }
  auto line = [&](const std::vector<std::string>& cells) {
    std::string out;
    for (size_t c = 0; c < cells.size(); ++c) {
      out += cells[c];
      // Pads to the column width plus two spaces: in a column 6 wide, "ab" is followed by 6
      // spaces. The last cell gets none, so lines do not end in padding.
      if (c + 1 < cells.size()) out += std::string(width[c] - cells[c].size() + 2, ' ');
    }
    std::printf("%s\n", out.c_str());
  };
  line(header);
  for (const auto& r : rows) line(r);
}

// Takes the highest byte first: 0x7F000001 gives 127.0.0.1.
std::string dottedNumber(uint32_t hostOrder) {
  return std::to_string(hostOrder >> 24) + "." + std::to_string((hostOrder >> 16) & 255) + "." +
         std::to_string((hostOrder >> 8) & 255) + "." + std::to_string(hostOrder & 255);
}

// Hours wrap at 24 and the days go in front only when there are some: 93784 seconds give "1d
// 02:03:04", and 3600 give "01:00:00".
std::string humanUptime(uint32_t seconds) {
  const uint32_t days = seconds / 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", (seconds / 3600) % 24, (seconds / 60) % 60, seconds % 60);
  return days ? std::to_string(days) + "d " + buf : std::string(buf);
}

std::string dotted(const tracker::Endpoint& e) { return e.dotted() + ":" + std::to_string(e.port); }

Json fileJson(const tracker::FileEntry& f) {
  // Every op other than kFileDropped is shown as "added", so the entries of a snapshot read that
  // way too.
  return Json{{"op", f.op == tracker::kFileDropped ? "removed" : "added"},
              {"fileid", f.fileId.toString()},
              {"name", f.fileName},
              {"length", f.fileLength},
              {"peer", dotted(f.peer.getPublicEndpoint())},
              {"private", dotted(f.peer.getPrivateEndpoint())},
              {"tcp", dotted(f.peer.getTcpEndpoint())},
              {"country", f.country},
              {"region", f.region},
              {"city", f.city}};
}

// Follows fileJson: every op other than kPeerLeft is shown as "joined".
Json peerJson(const tracker::PeerEntry& p) {
  return Json{{"op", p.op == tracker::kPeerLeft ? "left" : "joined"},
              {"peer", dotted(p.publicEndpoint)},
              {"city", p.city},
              {"region", p.region},
              {"country", p.country}};
}

// ---- commands ----

struct Session {
  // Both references point at objects owned by runCommand, so a Session must not be kept after the
  // command returns.
  const Options& options;
  MonitorClient& client;
  // The level granted at login, already checked against the command's need before the command
  // runs.
  uint8_t level;
};

int status(Session& s) {
  const tracker::MainData d = need(s.client.mainData());
  if (s.options.json) {
    // Scripts get the uptime as plain seconds, while the table below shows it as days and a clock
    // time.
    printJson(Json{{"uptime_seconds", d.uptime},
                   {"files", d.fileCount},
                   {"peers", d.peerCount},
                   {"updates", d.updateCount},
                   {"peer_sent_mb", d.peerSentMB},
                   {"peer_received_mb", d.peerReceivedMB},
                   {"remainder_mb", d.remainderMB},
                   {"primary_tracker", dottedNumber(d.primaryAddress)},
                   {"this_tracker", dottedNumber(d.ownAddress)}});
    return kOk;
  }
  // The first pair is passed as the header only to start the list. printTable treats a header like
  // any other row when it prints, so all the pairs line up.
  printTable({"uptime", humanUptime(d.uptime)},
             {{"files", std::to_string(d.fileCount)},
              {"peers", std::to_string(d.peerCount)},
              {"updates", std::to_string(d.updateCount)},
              {"peer sent MB", std::to_string(d.peerSentMB)},
              {"peer received MB", std::to_string(d.peerReceivedMB)},
              {"remainder MB", std::to_string(d.remainderMB)},
              {"primary tracker", dottedNumber(d.primaryAddress)},
              {"this tracker", dottedNumber(d.ownAddress)}});
  return kOk;
}

// Prints nothing when both lists are empty, which keeps watch silent while nothing changes.
// snapshot therefore writes its own line for that case.
void printState(const MonitorClient::State& st) {
  std::vector<std::vector<std::string>> files;
  for (const auto& f : st.files) {
    files.push_back({f.op == tracker::kFileDropped ? "-" : "+", f.fileId.toString(), f.fileName, f.fileLength,
                     dotted(f.peer.getPublicEndpoint()), f.country, f.region, f.city});
  }
  std::vector<std::vector<std::string>> peers;
  for (const auto& p : st.peers) {
    peers.push_back({p.op == tracker::kPeerLeft ? "-" : "+", dotted(p.publicEndpoint), p.country, p.region, p.city});
  }
  if (!files.empty()) printTable({"", "FILE ID", "NAME", "LENGTH", "PEER", "COUNTRY", "REGION", "CITY"}, files);
  // The blank line separates two tables, so it is left out when only one is printed.
  if (!files.empty() && !peers.empty()) std::printf("\n");
  if (!peers.empty()) printTable({"", "PEER", "COUNTRY", "REGION", "CITY"}, peers);
}

int snapshot(Session& s) {
  // Asks with true, where watch asks with false for what has changed.
  const MonitorClient::State st = need(s.client.state(true));
  if (s.options.json) {
    Json files = Json::array();
    Json peers = Json::array();
    for (const auto& f : st.files) files.push_back(fileJson(f));
    for (const auto& p : st.peers) peers.push_back(peerJson(p));
    // Both keys are written even when their lists are empty, so a reader need not test for them.
    printJson(Json{{"files", files}, {"peers", peers}});
    return kOk;
  }
  if (st.files.empty() && st.peers.empty()) std::printf("No files and no peers.\n");
  printState(st);
  return kOk;
}

// Set by the signal handler and polled by watch. The handler does nothing else, because very
// little may be done inside one.
std::atomic<bool> interrupted{false};
extern "C" void onInterrupt(int) { interrupted = true; }

int watch(Session& s) {
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
  // The first request collects what was queued since the login, which is nothing new.
  while (!interrupted) {
    const MonitorClient::State st = need(s.client.state(false));
    if (s.options.json) {
      // An indent of -1 puts each object on one line, so a reader can parse the stream line by
      // line. The outer key, "file" or "peer", tells which kind of entry it is.
      for (const auto& f : st.files) std::printf("%s\n", Json{{"file", fileJson(f)}}.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
      for (const auto& p : st.peers) std::printf("%s\n", Json{{"peer", peerJson(p)}}.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    } else {
      printState(st);
    }
    // Changes must show as they happen, also when the output goes to a pipe, where it would
    // otherwise wait in the buffer.
    std::fflush(stdout);
    // Waits about one second between requests in ten steps of 100 ms, so an interrupt is noticed
    // within about one step instead of after the full pause.
    for (int i = 0; i < 10 && !interrupted; ++i) openutils::Thread::sleep(100);
  }
  // Being interrupted is the normal way to end, so the status is 0. A failed request leaves
  // through need() with status 1.
  return kOk;
}

int policies(Session& s) {
  const std::vector<tracker::PolicyData> list = need(s.client.policies());
  if (s.options.json) {
    // Starts as an array so that an empty list prints as [] and not as null.
    Json out = Json::array();
    for (const auto& p : list) {
      out.push_back(Json{{"groupid", p.groupid}, {"groupname", p.groupname}, {"subnet_address", p.subnet_address},
                         {"geolocation", p.geolocation}, {"start_time", p.start_time}, {"stop_time", p.stop_time}});
    }
    printJson(out);
    return kOk;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& p : list) {
    rows.push_back({std::to_string(p.groupid), p.groupname, p.subnet_address, p.geolocation, p.start_time, p.stop_time});
  }
  printTable({"GROUP", "NAME", "SUBNET", "GEOLOCATION", "START", "STOP"}, rows);
  return kOk;
}

int media(Session& s) {
  // Holds group links rather than plain files, so a file without a group does not appear here.
  const std::vector<tracker::GroupMediaData> list = need(s.client.media());
  if (s.options.json) {
    Json out = Json::array();
    for (const auto& m : list) out.push_back(Json{{"groupid", m.groupid}, {"fileid", m.id}, {"url", m.url}});
    printJson(out);
    return kOk;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& m : list) rows.push_back({std::to_string(m.groupid), m.id, m.url});
  printTable({"GROUP", "FILE ID", "URL"}, rows);
  return kOk;
}

int accounts(Session& s) {
  const std::vector<tracker::UserData> list = need(s.client.accounts());
  if (s.options.json) {
    Json out = Json::array();
    for (const auto& u : list) out.push_back(Json{{"username", u.username}, {"level", u.privilege_level}});
    printJson(out);
    return kOk;
  }
  std::vector<std::vector<std::string>> rows;
  // Only names and levels are shown, in the JSON form as well.
  for (const auto& u : list) rows.push_back({u.username, std::to_string(u.privilege_level)});
  printTable({"USER", "LEVEL"}, rows);
  return kOk;
}

// Rows "url,file_length,enc_type,id"; the url may itself hold commas, so the last three
// commas split the line. Blank lines, '#' comments and a header line starting "url," are skipped.
std::vector<tracker::MediaData> readMediaCsv(const std::string& path) {
  // Runs twice for one add-media: first from the command's check, before any connection is made,
  // then from addMedia for the rows to send. One bad line ends the program, so a file is taken
  // whole or not at all.
  std::ifstream in(path);
  if (!in) usageError("cannot read " + path);
  std::vector<tracker::MediaData> rows;
  std::string line;
  int lineNumber = 0;
  while (std::getline(in, line)) {
    // Counts skipped lines too, so the number in a message matches the line in an editor.
    ++lineNumber;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#' || line.rfind("url,", 0) == 0) continue;
    const std::string where = path + ":" + std::to_string(lineNumber) + ": ";
    size_t cut[3];
    size_t end = line.size();
    for (int i = 2; i >= 0; --i) {
      // At 0 nothing is left to search, and end - 1 would wrap around to the largest size_t and
      // search the whole line again.
      cut[i] = end == 0 ? std::string::npos : line.rfind(',', end - 1);
      if (cut[i] == std::string::npos) usageError(where + "expected url,file_length,enc_type,id");
      end = cut[i];
    }
    tracker::MediaData m;
    m.url = limited(line.substr(0, cut[0]), 60000, where + "url");
    // Accepts the full unsigned 32-bit range and keeps the same bits in a signed field: 3000000000
    // is stored as -1294967296.
    m.file_length = static_cast<int32_t>(static_cast<uint32_t>(
        number(line.substr(cut[0] + 1, cut[1] - cut[0] - 1), 0, 4294967295L, where + "file_length")));
    m.enc_type = limited(line.substr(cut[1] + 1, cut[2] - cut[1] - 1), 127, where + "enc_type");
    // Parsing and printing the id again gives it one fixed form, the one later looked up in the
    // tracker's list.
    m.id = fileIdArg(line.substr(cut[2] + 1)).toString();
    rows.push_back(std::move(m));
  }
  return rows;
}

std::vector<tracker::GroupMediaData> mediaList(Session& s) { return need(s.client.media()); }

// A groupid of 0 matches a link to any group, so 0 asks whether the file is listed at all.
bool listed(const std::vector<tracker::GroupMediaData>& list, const std::string& id, int32_t groupid) {
  return std::any_of(list.begin(), list.end(), [&](const tracker::GroupMediaData& m) {
    return m.id == id && (groupid == 0 || m.groupid == groupid);
  });
}

int addMedia(Session& s) {
  // Without --group the value is 0, which the rest of this function treats as "no group".
  const auto group = s.options.named.count("group") ? s.options.named.at("group") : std::string("0");
  // The bounds are those of int8_t, so the cast cannot change the number.
  const int8_t groupid = static_cast<int8_t>(number(group, -128, 127, "--group"));
  const std::vector<tracker::MediaData> rows = readMediaCsv(s.options.args[0]);
  if (rows.empty()) usageError("no media rows in " + s.options.args[0]);
  // The tracker keeps one row per file id and adds no second link; what it already lists is
  // said here, since its answer carries no word about it.
  const auto before = mediaList(s);
  size_t present = 0;
  for (const auto& m : rows) {
    // Looks in any group, so a file linked elsewhere counts as present too. It is still sent with
    // the rest, and only the message and the count differ.
    if (listed(before, m.id, 0)) {
      ++present;
      std::printf("File %s is already in the catalogue: its row is kept as it is.\n", m.id.c_str());
    }
  }
  need(s.client.insertMedia(groupid, rows));
  need(s.client.sync());
  // The media list shows only rows linked to a group; without a group nothing can be checked.
  if (groupid != 0) {
    // The list is fetched again after the edit, since the copy in before cannot show its effect.
    // The first file missing from the group ends the command with status 1.
    const auto list = mediaList(s);
    for (const auto& m : rows) {
      if (!listed(list, m.id, groupid)) refused("the tracker did not store " + m.id + " (see its server log)");
    }
  }
  // The temporary string behind c_str() lives until the end of the full statement, so printf can
  // still read it.
  std::printf("%zu media rows sent (%zu already present)%s.\n", rows.size(), present,
              groupid ? (" and linked to group " + std::to_string(groupid)).c_str() : "");
  return kOk;
}

int linkFile(Session& s) {
  const tracker::FileId id = fileIdArg(s.options.args[0]);
  const int32_t groupid = groupArg(s.options.args[1]);
  // Action 1 links and action 2, used by unlinkFile, removes. The success line rests on both this
  // call and sync() returning without an error.
  need(s.client.editGroupMedia(1, groupid, id));
  need(s.client.sync());
  std::printf("File %s linked to group %d.\n", id.toString().c_str(), groupid);
  return kOk;
}

int unlinkFile(Session& s) {
  const tracker::FileId id = fileIdArg(s.options.args[0]);
  // The tracker's answer carries no word on it: an unknown file is refused here.
  if (!listed(mediaList(s), id.toString(), 0)) refused("no file " + id.toString() + " in the media list");
  // The removal is not tied to one group, so 0 is passed for it.
  need(s.client.editGroupMedia(2, 0, id));
  // Reads the list once more: the file must be gone from every group before success is reported.
  if (listed(mediaList(s), id.toString(), 0)) refused("the tracker still lists " + id.toString());
  std::printf("File %s removed.\n", id.toString().c_str());
  return kOk;
}

// Also called by the table's checks, only for its errors, so an overlong value is refused before a
// connection is made. An option that was not given gets its default here. A replace therefore
// resets such fields and does not keep the old policy's values.
tracker::PolicyData policyArgs(const Options& o, int32_t groupid, const std::string& name) {
  auto opt = [&](const char* key, const char* fallback) {
    // The option's name goes into the message with its dashes, as the user typed it.
    return limited(o.named.count(key) ? o.named.at(key) : std::string(fallback), 127, std::string("--") + key);
  };
  tracker::PolicyData p;
  p.groupid = groupid;
  p.groupname = limited(name, 127, "NAME");
  p.subnet_address = opt("subnet", "*");
  p.geolocation = opt("geo", "+*|*|*;");
  p.start_time = opt("start", "*");
  p.stop_time = opt("stop", "*");
  return p;
}

int addPolicy(Session& s) {
  // Group 0 is a placeholder: the answer to an add is the number of the new group, and 0 means
  // that none was made.
  const int32_t id = need(s.client.editPolicy(1, policyArgs(s.options, 0, s.options.args[0])));
  if (id == 0) refused("the tracker did not add the policy (see its server log)");
  std::printf("Policy %s added as group %d.\n", s.options.args[0].c_str(), id);
  return kOk;
}

// The tracker answers a replace or delete of a missing policy as done: asked first instead.
void needPolicy(Session& s, int32_t groupid) {
  const auto list = need(s.client.policies());
  // Compares group numbers only; the policy's name plays no part in finding it.
  if (std::none_of(list.begin(), list.end(), [&](const tracker::PolicyData& p) { return p.groupid == groupid; })) {
    refused("no policy for group " + std::to_string(groupid));
  }
}

int replacePolicy(Session& s) {
  const int32_t groupid = groupArg(s.options.args[0]);
  needPolicy(s, groupid);
  // Action 3 answers 1 for success, unlike an add, whose answer is a group number.
  if (need(s.client.editPolicy(3, policyArgs(s.options, groupid, s.options.args[1]))) != 1) {
    refused("the tracker did not replace the policy (see its server log)");
  }
  std::printf("Policy of group %d replaced.\n", groupid);
  return kOk;
}

int deletePolicy(Session& s) {
  const int32_t groupid = groupArg(s.options.args[0]);
  needPolicy(s, groupid);
  // Only the group number is filled in, as it alone selects what action 2 deletes.
  tracker::PolicyData p;
  p.groupid = groupid;
  if (need(s.client.editPolicy(2, p)) != 1) refused("the tracker did not delete the policy (see its server log)");
  std::printf("Policy of group %d deleted.\n", groupid);
  return kOk;
}

// Fetches the whole list on each call, so a call after an edit sees the new state. Names must
// match exactly, upper and lower case included.
std::optional<tracker::UserData> account(Session& s, const std::string& user) {
  for (const auto& u : need(s.client.accounts())) {
    if (u.username == user) return u;
  }
  return std::nullopt;
}

// Account names and passwords must fit the login message, or the account could never log in.
std::string accountName(const std::string& user) { return limited(user, 127, "USER"); }

int addAccount(Session& s) {
  const std::string user = accountName(s.options.args[0]);
  const uint8_t level = static_cast<uint8_t>(number(s.options.args[1], 1, 3, "LEVEL"));
  // Checked before the password is asked for, so nobody types one twice for a name already in use.
  if (account(s, user)) refused("account " + user + " exists already");
  const std::string password = limited(newAccountPassword(), 127, "the password");
  if (password.empty()) usageError("the password is empty");
  need(s.client.editAccount(1, user, password, level));
  // The account must show up in a fresh list before it is reported as added.
  if (!account(s, user)) refused("the tracker did not add account " + user + " (see its server log)");
  std::printf("Account %s added with level %d.\n", user.c_str(), level);
  return kOk;
}

int deleteAccount(Session& s) {
  const std::string user = accountName(s.options.args[0]);
  if (!account(s, user)) refused("no account " + user);
  // Action 2 deletes by name, so there is no password or level to give.
  need(s.client.editAccount(2, user, "", 0));
  if (account(s, user)) refused("the tracker did not delete account " + user + " (see its server log)");
  std::printf("Account %s deleted.\n", user.c_str());
  return kOk;
}

// The protocol has no password change: the account is deleted and added again with its
// level. The tracker ends the sessions of an account it deletes, this one's included, so an
// account's own password is changed offline (trackeradmin passwd) instead.
int changePassword(Session& s) {
  const std::string user = accountName(s.options.args[0]);
  // Fetched before the delete, because the level has to be given again when the account is added
  // back.
  const auto existing = account(s, user);
  if (!existing) refused("no account " + user);
  // Must come before the edits: deleting the account in use would end this session, and the add
  // that follows could not be sent.
  if (user == s.options.user) {
    refused("the password of the account logged in is changed with trackeradmin passwd " + user);
  }
  // Asked for and checked while the account still exists, so a mistyped or empty password leaves
  // it as it was.
  const std::string password = limited(newAccountPassword(), 127, "the password");
  if (password.empty()) usageError("the password is empty");
  const uint8_t level = static_cast<uint8_t>(existing->privilege_level);
  need(s.client.editAccount(2, user, "", 0));
  need(s.client.editAccount(1, user, password, level));
  const auto now = account(s, user);
  // Both the account and its level must be back; finding the name alone is not enough.
  if (!now || now->privilege_level != level) {
    refused("the tracker did not save account " + user + " again (see its server log)");
  }
  std::printf("Password of %s changed (level %d kept).\n", user.c_str(), level);
  return kOk;
}

int setLevel(Session& s) {
  const std::string user = accountName(s.options.args[0]);
  const uint8_t level = static_cast<uint8_t>(number(s.options.args[1], 1, 3, "LEVEL"));
  if (!account(s, user)) refused("no account " + user);
  // Action 3 changes the level only, so the password is passed empty.
  need(s.client.editAccount(3, user, "", level));
  // Reads the account again and compares levels, as an accepted request alone does not show that
  // the change was made.
  const auto now = account(s, user);
  if (!now || now->privilege_level != level) refused("the tracker did not change the level of " + user);
  std::printf("Account %s now has level %d.\n", user.c_str(), level);
  return kOk;
}

// What a command needs: the request type that sets its level, its number of arguments, a
// check of those arguments that runs before anything is sent, and the command itself.
struct Command {
  // Used only to look up the needed level. The command's own function decides which requests are
  // really sent.
  tracker::MonitorType request;
  size_t args;
  // Reports bad arguments by throwing through usageError. It may index args freely, since their
  // number is checked first.
  std::function<void(const Options&)> check;
  std::function<int(Session&)> run;
};

void noCheck(const Options&) {}

// Built on the first call and kept for the whole run, so runCommand can hold a reference to an
// entry. The checks call the same parsing functions as the commands and drop the results, which
// keeps both to the same rules.
const std::map<std::string, Command>& commands() {
  using T = tracker::MonitorType;
  static const std::map<std::string, Command> table = {
      {"status", {T::kMainDataReq, 0, noCheck, status}},
      {"snapshot", {T::kAllDataReq, 0, noCheck, snapshot}},
      {"watch", {T::kAllDataReq, 0, noCheck, watch}},
      {"policies", {T::kContentMgtReq, 0, noCheck, policies}},
      {"media", {T::kContentMgtReq, 0, noCheck, media}},
      {"accounts", {T::kAccountReq, 0, noCheck, accounts}},
      {"add-media",
       {T::kInsertMedia, 1,
        [](const Options& o) {
          if (o.named.count("group")) number(o.named.at("group"), -128, 127, "--group");
          // Reads the complete file, so a bad row is found before the user is asked for a
          // password.
          if (readMediaCsv(o.args[0]).empty()) usageError("no media rows in " + o.args[0]);
        },
        addMedia}},
      {"link",
       {T::kGroupMediaEdit, 2,
        [](const Options& o) {
          fileIdArg(o.args[0]);
          groupArg(o.args[1]);
        },
        linkFile}},
      {"unlink", {T::kGroupMediaEdit, 1, [](const Options& o) { fileIdArg(o.args[0]); }, unlinkFile}},
      {"add-policy", {T::kEditPolicy, 1, [](const Options& o) { policyArgs(o, 0, o.args[0]); }, addPolicy}},
      {"replace-policy",
       {T::kEditPolicy, 2, [](const Options& o) { policyArgs(o, groupArg(o.args[0]), o.args[1]); }, replacePolicy}},
      {"delete-policy", {T::kEditPolicy, 1, [](const Options& o) { groupArg(o.args[0]); }, deletePolicy}},
      {"add-account",
       {T::kAccountsEdit, 2,
        [](const Options& o) {
          accountName(o.args[0]);
          number(o.args[1], 1, 3, "LEVEL");
        },
        addAccount}},
      {"delete-account", {T::kAccountsEdit, 1, [](const Options& o) { accountName(o.args[0]); }, deleteAccount}},
      {"passwd", {T::kAccountsEdit, 1, [](const Options& o) { accountName(o.args[0]); }, changePassword}},
      {"set-level",
       {T::kAccountsEdit, 2,
        [](const Options& o) {
          accountName(o.args[0]);
          number(o.args[1], 1, 3, "LEVEL");
        },
        setLevel}},
  };
  return table;
}

// Goes from the cheapest test to the dearest: command name, argument count, argument values, user,
// password, then connection, login and level. Mistakes on the command line thus end with status 2
// before the tracker is contacted.
int runCommand(int argc, char** argv) {
  const Options o = parse(argc, argv);
  if (o.command.empty()) {
    std::fputs(kUsage, stderr);
    return kUsageError;
  }
  const auto it = commands().find(o.command);
  if (it == commands().end()) usageError("unknown command " + o.command + "; see monitor --help");
  const Command& command = it->second;
  // The count must match exactly, so extra words are refused rather than ignored.
  if (o.args.size() != command.args) {
    usageError(o.command + " takes " + std::to_string(command.args) + " argument(s); see monitor --help");
  }
  command.check(o);
  if (o.user.empty()) usageError("no user: give --user NAME or set TRACKER_MONITOR_USER");
  if (o.user.size() > 127) usageError("the user name is longer than 127 bytes");
  // Asked for only once the rest of the command line is known to be good.
  const std::string password = loginPassword();
  if (password.size() > 127) usageError("the password is longer than 127 bytes");

  std::unique_ptr<MonitorClient> client =
      need(MonitorClient::connect(o.host, static_cast<uint16_t>(o.port), o.timeoutMs));
  const uint8_t level = need(client->login(o.user, password));
  // A refused login comes back as level 0 and not as an error, so need() alone would let it
  // through.
  if (level == 0) refused("login refused for user " + o.user);
  // The tracker ignores a request above the level without a word; say so instead of waiting.
  const int needed = tracker::MonitorConnection::requiredLevel(static_cast<uint8_t>(command.request));
  if (level < needed) {
    refused("user " + o.user + " has level " + std::to_string(level) + "; " + o.command + " needs level " +
            std::to_string(needed));
  }
  // Refers to o and *client, which both live until this function returns.
  Session session{o, *client, level};
  return command.run(session);
}

}  // namespace

int main(int argc, char** argv) {
  // Answered before the try block, and without needing a command, a user or a connection.
  if (auto answered = tracker::answerHelpOrVersion(argc, argv, "monitor", kUsage)) return *answered;
  try {
    return runCommand(argc, argv);
  } catch (const Exit& e) {
    // Exit is not derived from std::exception, so it needs this handler of its own to keep its
    // status.
    if (!e.message.empty()) std::fprintf(stderr, "monitor: %s\n", e.message.c_str());
    return e.status;
  } catch (const std::exception& e) {
    // Covers whatever the libraries throw, so even an unexpected failure gives one line and a
    // status instead of an abort.
    std::fprintf(stderr, "monitor: %s\n", e.what());
    return kRefused;
  }
}
