// Connection helpers for the benchmarks that make private databases of their own on an
// instance they are given.
#pragma once

#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>

#include <memory>
#include <regex>
#include <string>

namespace benchdb {

// The connection string with its Database entry set to db (added when missing).
inline std::string withDatabase(const std::string& dsn, const std::string& db) {
  static const std::regex entry("(^|;)Database=[^;]*", std::regex::icase);
  if (std::regex_search(dsn, entry)) return std::regex_replace(dsn, entry, "$1Database=" + db);
  return dsn + (dsn.empty() || dsn.back() == ';' ? "" : ";") + "Database=" + db + ";";
}

// A session on the connection string as given, without the driver's prompt.
inline std::unique_ptr<soci::session> open(const std::string& dsn) {
  soci::connection_parameters params(soci::odbc, dsn);
  params.set_option(soci::odbc_option_driver_complete, "0");
  return std::make_unique<soci::session>(params);
}

}  // namespace benchdb
