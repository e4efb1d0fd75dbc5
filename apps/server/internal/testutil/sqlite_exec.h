// Runs SQL on a SQLite file through a connection of its own, as another
// process could: how tests prepare databases and make store writes fail.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace testutil {

inline void ExecSQL(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* msg = nullptr;
  int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg);
  std::string text = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << text;
}

}  // namespace testutil
