/*
 * Gives tests databases of their own, reached through SOCI over ODBC. testDsn reads the shared
 * server's connection string, dsnForDatabase points a copy of it at another database, and
 * TestDatabase creates a uniquely named one, loads the schema through the session it keeps and
 * drops the database at the end. PrivateServer instead has scripts/db.sh start and stop a server
 * that lives in its temporary directory.
 */
#include "support/test_db.h"

#include <soci/odbc/soci-odbc.h>
#include <soci/soci.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "db/password_hash.h"
#include "db/sql_script.h"
#include "support/test_util.h"

namespace testutil {

namespace {

std::unique_ptr<soci::session> openSession(const std::string& dsn) {
  soci::connection_parameters params(soci::odbc, dsn);
  // Zero is ODBC's SQL_DRIVER_NOPROMPT: the driver connects from the string alone and opens no
  // dialog.
  params.set_option(soci::odbc_option_driver_complete, "0");
  return std::make_unique<soci::session>(params);
}

// The process id separates test programs running in parallel and the counter separates databases
// within one program.
std::string uniqueName() {
  static std::atomic<int> counter{0};
  return "rivu_t_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
         tracker::PasswordHash::randomHex(3);
}

}  // namespace

std::string testDsn() {
  const char* dir = std::getenv("TRACKER_TEST_DB_DIR");
  if (!dir || !*dir) throw std::runtime_error("TRACKER_TEST_DB_DIR is not set (run through ctest)");
  std::string dsn = readFile(std::string(dir) + "/dsn");
  while (!dsn.empty() && (dsn.back() == '\n' || dsn.back() == '\r')) dsn.pop_back();
  if (dsn.empty()) throw std::runtime_error(std::string("no test database in ") + dir);
  return dsn;
}

std::string dsnForDatabase(const std::string& dsn, const std::string& database) {
  // The name must follow the start or a semicolon, so a longer key ending in "Database" does not
  // match. "Server=a;Database=b;Uid=c" with database d becomes "Server=a;Database=d;Uid=c".
  static const std::regex entry("(^|;)Database=[^;]*", std::regex::icase);
  if (std::regex_search(dsn, entry)) {
    return std::regex_replace(dsn, entry, "$1Database=" + database);
  }
  return dsn + (dsn.empty() || dsn.back() == ';' ? "" : ";") + "Database=" + database + ";";
}

TestDatabase::TestDatabase() : TestDatabase(testDsn()) {}

// dsn_ is built from name_, so name_ must stay declared before dsn_ in the class.
TestDatabase::TestDatabase(const std::string& serverDsn)
    : serverDsn_(serverDsn), name_(uniqueName()), dsn_(dsnForDatabase(serverDsn, name_)) {
  {
    auto admin = openSession(serverDsn_);
    *admin << "CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4";
  }
  session_ = openSession(dsn_);
  for (const std::string& stmt :
       tracker::SqlScript::splitFile(std::string(TRACKER_SOURCE_DIR) + "/sql/schema.sql")) {
    *session_ << stmt;
  }
}

TestDatabase::~TestDatabase() {
  try {
    // Closes the test's own connection first, as a transaction left open on it could make the DROP
    // wait.
    session_.reset();
    auto admin = openSession(serverDsn_);
    *admin << "DROP DATABASE IF EXISTS `" + name_ + "`";
  } catch (const std::exception&) {
    // The server may be gone already (a test that stops it); the fixture start clears leftovers.
  }
}

void TestDatabase::exec(const std::string& sql) { *session_ << sql; }

long long TestDatabase::queryNumber(const std::string& sql) {
  long long value = 0;
  // With an indicator, SOCI reports a NULL here; without one it would throw.
  soci::indicator ind = soci::i_ok;
  *session_ << sql, soci::into(value, ind);
  return (session_->got_data() && ind == soci::i_ok) ? value : 0;
}

std::string TestDatabase::queryText(const std::string& sql) {
  std::string value;
  soci::indicator ind = soci::i_ok;
  *session_ << sql, soci::into(value, ind);
  return (session_->got_data() && ind == soci::i_ok) ? value : std::string();
}

soci::session& TestDatabase::session() { return *session_; }

DbConnection::DbConnection(const std::string& dsn) : session_(openSession(dsn)) {}
DbConnection::~DbConnection() = default;
void DbConnection::exec(const std::string& sql) { *session_ << sql; }
std::string DbConnection::queryText(const std::string& sql) {
  std::string value;
  soci::indicator ind = soci::i_ok;
  *session_ << sql, soci::into(value, ind);
  return (session_->got_data() && ind == soci::i_ok) ? value : std::string();
}

namespace {
int runDbScript(const std::string& args) {
  const std::string cmd = std::string(TRACKER_SOURCE_DIR) + "/scripts/db.sh " + args + " >/dev/null";
  return std::system(cmd.c_str());
}
}  // namespace

PrivateServer::PrivateServer() { started_ = runDbScript("start " + dir_.path()) == 0; }
// The body runs before dir_ is destroyed, so the server is stopped while its directory still
// exists.
PrivateServer::~PrivateServer() { runDbScript("stop " + dir_.path()); }
bool PrivateServer::stop() { return runDbScript("stop " + dir_.path()) == 0; }
bool PrivateServer::start() { return runDbScript("start " + dir_.path()) == 0; }
std::string PrivateServer::dsn() const { return readFile(dir_.file("dsn")); }

}  // namespace testutil
