// The numbered schema migrations of the control database.
#pragma once

#include <string_view>
#include <vector>

#include "core/error.h"

namespace persistence {

class Conn;

struct Migration {
  int version;
  // Executed in this order, inside one transaction.
  std::vector<std::string_view> statements;
};

// Every migration, in version order 1, 2, ... Never change a released entry:
// databases already carry its effect. Add new ones at the end.
const std::vector<Migration>& migrations();

// Sets the connection up (journal mode, foreign keys, busy time-out, the
// version table) and applies every migration up to lastVersion that
// "schema_migrations" does not record, each in its own transaction with its
// version row. A recorded version is skipped whatever the state of the
// others, so a gap is filled on the next open.
core::Error migrate(Conn& conn, int lastVersion);

}  // namespace persistence
