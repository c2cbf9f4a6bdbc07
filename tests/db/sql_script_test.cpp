// Splitting client scripts into statements, routines with their own delimiter included.
#include "db/sql_script.h"

#include <gtest/gtest.h>

namespace tracker {
namespace {

// While `//` is the delimiter, the semicolons inside the procedure body are plain text, so the
// routine comes out as one statement.
TEST(SqlScript, SplitsOnDelimitersAndKeepsRoutineBodies) {
  const auto stmts = SqlScript::split(
      "-- a comment\n"
      "CREATE TABLE t (a INT);\n"
      "\n"
      "INSERT INTO t\n  VALUES (1);\n"
      "DELIMITER //\n"
      "CREATE PROCEDURE p()\nBEGIN\n  SELECT 1;\n  SELECT 2;\nEND//\n"
      "DELIMITER ;\n"
      "SELECT 3;\n");
  // The comment, the blank line and both DELIMITER lines yield nothing, which leaves four. ASSERT
  // stops here because the indexing below needs them.
  ASSERT_EQ(stmts.size(), 4u);
  EXPECT_EQ(stmts[0], "CREATE TABLE t (a INT)");
  EXPECT_EQ(stmts[1], "INSERT INTO t\n  VALUES (1)");
  EXPECT_EQ(stmts[2], "CREATE PROCEDURE p()\nBEGIN\n  SELECT 1;\n  SELECT 2;\nEND");
  EXPECT_EQ(stmts[3], "SELECT 3");
}

TEST(SqlScript, TrailingStatementWithoutDelimiter) {
  const auto stmts = SqlScript::split("SELECT 1;\nSELECT 2");
  // The end of the input closes the second statement.
  ASSERT_EQ(stmts.size(), 2u);
  EXPECT_EQ(stmts[1], "SELECT 2");
}

}  // namespace
}  // namespace tracker
