/*
 * Splits an ODBC connection string into ordered key and value entries and writes it back from
 * them, so settings that mean nothing here still keep their value and place. The constructor does
 * all the parsing: it also derives the host list from the server entry and appends the time-outs
 * the string lacks. The const methods then only read that state, with forTarget having render put
 * one host in place of the whole list.
 */
#include "db/connection_string.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tracker {

namespace {

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

std::string trimmed(const std::string& s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  const auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

}  // namespace

ConnectionString::ConnectionString(std::string text, DbTimeouts timeouts) {
  // key=value pairs separated by ';'; a value in braces may hold ';' (a driver name, a password).
  size_t i = 0;
  while (i < text.size()) {
    const size_t eq = text.find('=', i);
    if (eq == std::string::npos) break;
    Entry e{trimmed(text.substr(i, eq - i)), ""};
    size_t j = eq + 1;
    if (j < text.size() && text[j] == '{') {
      const size_t close = text.find('}', j);
      const size_t end = close == std::string::npos ? text.size() : close + 1;
      // The braces stay in the value, so render writes a quoted password back as it came. Without
      // a closing brace the value runs to the end of the text.
      e.value = text.substr(j, end - j);
      j = end;
      while (j < text.size() && text[j] != ';') ++j;
    } else {
      const size_t semi = text.find(';', j);
      const size_t end = semi == std::string::npos ? text.size() : semi;
      e.value = text.substr(j, end - j);
      j = end;
    }
    if (!e.key.empty()) entries_.push_back(std::move(e));
    i = j + 1;
  }
  if (const Entry* server = find("SERVER")) {
    std::string list = server->value;
    size_t at = 0;
    // For "a:1,b:2" (size 7) at goes 0, 4, 8: the comma is at 3, then min turns npos into 7, and 8
    // ends the loop.
    while (at <= list.size()) {
      const size_t comma = std::min(list.find(',', at), list.size());
      std::string host = trimmed(list.substr(at, comma - at));
      if (!host.empty()) hosts_.push_back(std::move(host));
      at = comma + 1;
    }
  }
  const std::pair<const char*, int> limits[] = {{"CONN_TIMEOUT", timeouts.connectSeconds},
                                                {"READ_TIMEOUT", timeouts.readSeconds},
                                                {"WRITE_TIMEOUT", timeouts.writeSeconds}};
  for (const auto& [key, seconds] : limits) {
    // A limit of zero or less is not added, and a key the string already sets wins.
    if (seconds > 0 && !find(key)) entries_.push_back({key, std::to_string(seconds)});
  }
}

const ConnectionString::Entry* ConnectionString::find(const std::string& key) const {
  for (const Entry& e : entries_) {
    // Only the stored key is upper-cased, so callers must pass key in capitals; of duplicates the
    // first is returned.
    if (upper(e.key) == key) return &e;
  }
  return nullptr;
}

std::string ConnectionString::render(const std::string* server) const {
  std::string out;
  for (const Entry& e : entries_) {
    const bool isServer = upper(e.key) == "SERVER";
    out += e.key + "=" + (isServer && server ? *server : e.value) + ";";
  }
  return out;
}

std::string ConnectionString::forTarget(size_t i) const {
  if (hosts_.size() < 2 || i >= hosts_.size()) return render(nullptr);
  // A single host:port is read as a list only with a comma after it.
  const std::string one = hosts_[i] + ",";
  return render(&one);
}

std::string ConnectionString::nodeName(size_t i) const {
  if (i < hosts_.size()) return hosts_[i];
  if (const Entry* socket = find("SOCKET")) return socket->value;
  if (const Entry* dsn = find("DSN")) return "DSN " + dsn->value;
  return "the database";
}

}  // namespace tracker
