// Database helpers for tests: the connection string of the shared test server (the ctest
// fixture "database") and private, uniquely named databases with the schema loaded, so
// tests can run in parallel without seeing each other's rows.
#pragma once

#include <memory>
#include <string>

#include "support/test_util.h"

namespace soci {
class session;
}

namespace testutil {

// The ODBC connection string of the fixture instance, read from $TRACKER_TEST_DB_DIR/dsn.
// Throws std::runtime_error when the fixture is not there.
std::string testDsn();

// dsn with its Database= entry naming database instead.
std::string dsnForDatabase(const std::string& dsn, const std::string& database);

// A fresh database with sql/schema.sql loaded, dropped again when the object dies.
//   testutil::TestDatabase db;
//   tracker::DBMgr mgr(logger, db.dsn());
//   db.exec("INSERT INTO `media` ...");
class TestDatabase {
 public:
  // On the fixture instance.
  TestDatabase();
  // On the server that serverDsn reaches; its user must be allowed to create databases
  // whose names start with "rivu".
  explicit TestDatabase(const std::string& serverDsn);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Connection string for this database (hand it to DBMgr).
  const std::string& dsn() const { return dsn_; }

  // Runs one statement (no result).
  void exec(const std::string& sql);
  // The first column of the first row as a number / as text (0 / "" when there is no row).
  long long queryNumber(const std::string& sql);
  std::string queryText(const std::string& sql);
  // The helper's own connection, for anything richer.
  soci::session& session();

 private:
  std::string serverDsn_;
  std::string name_;
  std::string dsn_;
  std::unique_ptr<soci::session> session_;
};

// A connection of its own to what dsn reaches, for statements on one chosen server.
class DbConnection {
 public:
  explicit DbConnection(const std::string& dsn);
  ~DbConnection();
  void exec(const std::string& sql);
  std::string queryText(const std::string& sql);

 private:
  std::unique_ptr<soci::session> session_;
};

// A database server of its own in a temporary directory (scripts/db.sh), for tests that stop
// and start it under a running tracker; stopped however the test ends.
class PrivateServer {
 public:
  PrivateServer();
  ~PrivateServer();
  bool started() const { return started_; }
  bool stop();
  bool start();
  // The connection string of its database rivu (schema loaded).
  std::string dsn() const;

 private:
  TempDir dir_;
  bool started_ = false;
};

}  // namespace testutil
