// A thin RAII layer over the SQLite C API: one connection, prepared
// statements with "?" parameters, rows, transactions.
//
// Every value reaches SQL through a bound parameter; no statement text is
// ever assembled from input. A Conn is not thread-safe: the Store hands it to
// one caller at a time under its mutex.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/context.h"
#include "core/error.h"
#include "core/result.h"
#include "core/time.h"
#include "persistence/conventions.h"

struct sqlite3;
struct sqlite3_stmt;

namespace persistence {

// A failure reported by SQLite. The text is SQLite's own message
// ("UNIQUE constraint failed: backup_jobs.tenant_uid, ..."); code() is the
// extended result code (SQLITE_CONSTRAINT_UNIQUE, SQLITE_BUSY_SNAPSHOT, ...).
class SQLiteError : public core::ErrorValue {
 public:
  SQLiteError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Text() const override { return message_; }
  int code() const { return code_; }

 private:
  int code_;
  std::string message_;
};

// The extended result code of the first SQLiteError in the chain, or 0.
int SQLiteCode(const core::Error& err);

// True when err is a violation of a unique index or a primary key. SQLite
// words both as "UNIQUE constraint failed".
bool IsUniqueViolation(const core::Error& err);

// One bound parameter. Instants are bound as Unix seconds (the fraction is
// dropped); an absent optional instant and nullptr bind NULL; flags bind 1
// or 0. A text parameter refers to the caller's bytes, which must outlive the
// call that binds it (SQLite copies them while binding).
class Value {
 public:
  Value(std::nullptr_t) {}  // NOLINT: implicit by design, as are the others
  template <std::integral T>
  Value(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(const char* s) : v_(std::string_view(s)) {}  // NOLINT
  Value(std::string_view s) : v_(s) {}  // NOLINT
  Value(const std::string& s) : v_(std::string_view(s)) {}  // NOLINT
  Value(const core::Time& t);  // NOLINT
  Value(const std::optional<core::Time>& t);  // NOLINT
  Value(const std::optional<int64_t>& v);  // NOLINT

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  const int64_t* integer() const { return std::get_if<int64_t>(&v_); }
  const std::string_view* text() const { return std::get_if<std::string_view>(&v_); }

 private:
  std::variant<std::monostate, int64_t, std::string_view> v_;
};

using Args = std::initializer_list<Value>;

// The current row of a stepped statement. Valid until the next Step, Reset
// or the statement's end.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int Columns() const;
  bool IsNull(int col) const;
  int64_t Int(int col) const;
  // Any value other than 0.
  bool Bool(int col) const;
  // The bytes of a text column; NULL reads as the empty text.
  std::string Text(int col) const;
  // A required instant: that many seconds after the epoch, so 0 (and NULL)
  // read as 1970-01-01T00:00:00Z.
  core::Time Instant(int col) const;
  // An optional instant: absent for NULL and for 0.
  std::optional<core::Time> OptInstant(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

class Conn;

// A prepared statement; finalised on destruction. Move-only. Must not
// outlive its Conn.
class Stmt {
 public:
  Stmt() = default;
  Stmt(Conn* conn, sqlite3_stmt* stmt) : conn_(conn), stmt_(stmt) {}
  Stmt(Stmt&& other) noexcept : conn_(other.conn_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Stmt& operator=(Stmt&& other) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  ~Stmt();

  // Binds args to the parameters 1..n; their number must match the
  // statement's parameters exactly.
  core::Error Bind(Args args);
  // Advances: true when a row is ready in row(), false when the statement
  // has finished. Fails with the context's error once the call's context is
  // done.
  core::Result<bool> Step();
  Row row() const { return Row(stmt_); }
  // Steps past any rows left to the statement's end and gives the result of
  // that last step. A write that returns rows ("... RETURNING") has made its
  // changes by its first row, but in autocommit mode they are committed only
  // at its end, which can still fail (a deferred constraint, a full disk).
  // The context is not checked: the changes are made either way, and only
  // the end tells whether they stay.
  core::Error Finish();
  // True when the statement does not write (a SELECT, a read-only PRAGMA).
  bool ReadOnly() const;
  // Ready to run again with new bindings.
  void Reset();

 private:
  Conn* conn_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// One SQLite connection; closed on destruction.
class Conn {
 public:
  // Opens the file by plain path (no URI parameters), creating it when it
  // does not exist. SQLite's message becomes the error text.
  static core::Result<std::unique_ptr<Conn>> Open(const std::string& path);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Closes the handle; later calls fail. Closing twice is no error.
  core::Error Close();

  // Exactly one statement, with args bound to its parameters (their number
  // must match). Trailing text other than white space and ";" is refused, so
  // that nothing runs unseen.
  core::Result<Stmt> Prepare(std::string_view sql, Args args = {});

  // Runs one statement to its end and gives the number of rows it changed.
  core::Result<int64_t> Exec(std::string_view sql, Args args = {});

  // Runs a query and calls each(const Row&) for every row. each returns
  // core::Error (a failure stops the query and is returned) or nothing.
  template <class F>
  core::Error Query(std::string_view sql, Args args, F&& each);

  // Reads the first row only; ErrRecordNotFound when there is none. A
  // statement that writes is run to its end after that row, and a failure of
  // that end (its commit, in autocommit mode) is returned.
  template <class F>
  core::Error QueryRow(std::string_view sql, Args args, F&& each);

  int64_t LastInsertRowID() const;
  // True while a transaction is open on the connection.
  bool InTransaction() const;

  // The error of the context bound by the current Call, if it is done.
  core::Error CallErr() const { return ctx_.Err(); }

  // SQLite's message for the first write of the current Call that SQLite
  // refused (a statement that writes, or a COMMIT), and clears it; nothing
  // when there was none. A unique-key conflict, which callers read as a
  // condition, and a cut-short call do not count.
  std::optional<std::string> TakeFailedWrite();

  // Binds ctx to the connection for one call: statements check the context
  // before they step, and a context that becomes done interrupts the running
  // statement (sqlite3_interrupt). Only one Call at a time; it must end
  // before the Conn does.
  class Call {
   public:
    Call(Conn& conn, const core::Context& ctx);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

   private:
    Conn& conn_;
    core::DoneRegistration reg_;
  };

  // Turns the current call's interruption off, so that clean-up (a rollback)
  // cannot be cut short by the context. The call's context is still checked
  // before each statement.
  void StopInterrupts();

  sqlite3* handle() const { return db_; }
  // The connection's current error as a SQLiteError.
  core::Error LastError(int rc) const;

 private:
  struct Interrupter;
  explicit Conn(sqlite3* db);

  friend class Stmt;
  // Called by a statement whose step failed with rc.
  void noteFailure(sqlite3_stmt* stmt, int rc);
  // Keeps SQLite's message of a failed write for the store's log line; not
  // for conflicts of a unique key, which callers read as a condition.
  void noteFailedWrite(int rc);

  sqlite3* db_;
  std::shared_ptr<Interrupter> interrupter_;
  core::Context ctx_;
  std::optional<std::string> failedWrite_;
};

// A transaction that rolls back unless committed. Begin before use.
class Tx {
 public:
  explicit Tx(Conn& conn) : conn_(conn) {}
  ~Tx() { Rollback(); }
  Tx(const Tx&) = delete;
  Tx& operator=(const Tx&) = delete;

  core::Error Begin();
  core::Error Commit();
  // Undoes everything since Begin; nothing once committed or rolled back.
  void Rollback();
  Conn& conn() { return conn_; }

 private:
  Conn& conn_;
  bool open_ = false;
};

namespace detail {
// Calls each on row; a callback that returns nothing never fails.
template <class F>
core::Error callRow(F& each, const Row& row) {
  if constexpr (std::is_void_v<std::invoke_result_t<F&, const Row&>>) {
    each(row);
    return core::Error();
  } else {
    return each(row);
  }
}
}  // namespace detail

template <class F>
core::Error Conn::Query(std::string_view sql, Args args, F&& each) {
  auto stmt = Prepare(sql, args);
  if (!stmt) return stmt.error();
  for (;;) {
    auto more = stmt->Step();
    if (!more) return more.error();
    if (!*more) return core::Error();
    if (core::Error err = detail::callRow(each, stmt->row())) return err;
  }
}

template <class F>
core::Error Conn::QueryRow(std::string_view sql, Args args, F&& each) {
  auto stmt = Prepare(sql, args);
  if (!stmt) return stmt.error();
  auto more = stmt->Step();
  if (!more) return more.error();
  if (!*more) return ErrRecordNotFound;
  if (core::Error err = detail::callRow(each, stmt->row())) return err;
  if (stmt->ReadOnly()) return core::Error();
  return stmt->Finish();
}

}  // namespace persistence
