#include "persistence/sqlite.h"

#include <sqlite3.h>

#include <mutex>

namespace persistence {

int SQLiteCode(const core::Error& err) {
  const SQLiteError* e = core::As<SQLiteError>(err);
  return e ? e->code() : 0;
}

bool IsUniqueViolation(const core::Error& err) {
  int code = SQLiteCode(err);
  return code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
}

Value::Value(const core::Time& t) : v_(t.UnixSeconds()) {}

Value::Value(const std::optional<core::Time>& t) {
  if (t) v_ = t->UnixSeconds();
}

Value::Value(const std::optional<int64_t>& v) {
  if (v) v_ = *v;
}

int Row::Columns() const { return sqlite3_column_count(stmt_); }

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

bool Row::Bool(int col) const { return Int(col) != 0; }

std::string Row::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (!p) return std::string();
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

core::Time Row::Instant(int col) const { return core::Time::Unix(Int(col)); }

std::optional<core::Time> Row::OptInstant(int col) const {
  if (IsNull(col)) return std::nullopt;
  return fromUnix(Int(col));
}

Stmt& Stmt::operator=(Stmt&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    conn_ = other.conn_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Stmt::~Stmt() {
  if (stmt_) sqlite3_finalize(stmt_);
}

core::Error Stmt::Bind(Args args) {
  int want = sqlite3_bind_parameter_count(stmt_);
  if (static_cast<size_t>(want) != args.size()) {
    return core::New("statement expects " + std::to_string(want) + " parameters, got " +
                     std::to_string(args.size()));
  }
  int i = 1;
  for (const Value& v : args) {
    int rc;
    if (const int64_t* n = v.integer()) {
      rc = sqlite3_bind_int64(stmt_, i, *n);
    } else if (const std::string_view* s = v.text()) {
      rc = sqlite3_bind_text64(stmt_, i, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(stmt_, i);
    }
    if (rc != SQLITE_OK) return conn_->LastError(rc);
    ++i;
  }
  return core::Error();
}

core::Result<bool> Stmt::Step() {
  // An interrupt that arrives between two statements is forgotten by SQLite,
  // so the context is checked before every step as well.
  if (core::Error err = conn_->CallErr()) return err;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  if ((rc & 0xff) == SQLITE_INTERRUPT) {
    if (core::Error err = conn_->CallErr()) return err;
  }
  conn_->noteFailure(stmt_, rc);
  return conn_->LastError(rc);
}

core::Error Stmt::Finish() {
  for (;;) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) continue;
    if (rc == SQLITE_DONE) return core::Error();
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
      if (core::Error err = conn_->CallErr()) return err;
    }
    conn_->noteFailure(stmt_, rc);
    return conn_->LastError(rc);
  }
}

bool Stmt::ReadOnly() const { return sqlite3_stmt_readonly(stmt_) != 0; }

void Stmt::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

struct Conn::Interrupter {
  std::mutex mu;
  sqlite3* db = nullptr;
  // True while a Call may be cut short; guarded by mu, so that a late
  // callback never interrupts the statement of the next call.
  bool active = false;
};

Conn::Conn(sqlite3* db) : db_(db), interrupter_(std::make_shared<Interrupter>()) { interrupter_->db = db; }

Conn::~Conn() { (void)Close(); }

core::Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path) {
  // A NUL byte would silently shorten the name to another file.
  if (path.find('\0') != std::string::npos) return core::New("database path contains a NUL byte");
  // Debian's SQLite reads any name that begins with "file:" as a URI, even
  // without SQLITE_OPEN_URI: "file:x?mode=memory" would open an in-memory
  // database and lose everything at exit. "./" in front keeps such a relative
  // name the same file and makes it a plain path.
  std::string name = path;
  if (name.size() >= 5 && sqlite3_strnicmp(name.c_str(), "file:", 5) == 0) name = "./" + name;
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    core::Error err = core::Make<SQLiteError>(db ? sqlite3_extended_errcode(db) : rc,
                                              db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  return std::unique_ptr<Conn>(new Conn(db));
}

core::Error Conn::Close() {
  if (!db_) return core::Error();
  {
    std::lock_guard lock(interrupter_->mu);
    interrupter_->db = nullptr;
    interrupter_->active = false;
  }
  sqlite3* db = std::exchange(db_, nullptr);
  int rc = sqlite3_close_v2(db);
  if (rc != SQLITE_OK) return core::Make<SQLiteError>(rc, sqlite3_errstr(rc));
  return core::Error();
}

core::Error Conn::LastError(int rc) const {
  if (!db_) return core::Make<SQLiteError>(rc, sqlite3_errstr(rc));
  return core::Make<SQLiteError>(rc, sqlite3_errmsg(db_));
}

core::Result<Stmt> Conn::Prepare(std::string_view sql, Args args) {
  if (!db_) return core::Make<SQLiteError>(SQLITE_MISUSE, "database is closed");
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) {
    // A statement that cannot be prepared (a damaged schema) fails before
    // SQLite can say whether it writes; its first word tells.
    size_t start = sql.find_first_not_of(" \t\r\n");
    std::string_view verb = start == std::string_view::npos ? std::string_view() : sql.substr(start, 7);
    for (std::string_view w : {"INSERT", "UPDATE", "DELETE", "REPLACE"}) {
      if (verb.size() >= w.size() && sqlite3_strnicmp(verb.data(), w.data(), static_cast<int>(w.size())) == 0) {
        noteFailedWrite(rc);
      }
    }
    return LastError(rc);
  }
  Stmt stmt(this, raw);
  if (!raw) return core::New("empty statement");
  for (const char* p = tail; p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';') {
      return core::New("more than one statement in one text");
    }
  }
  if (core::Error err = stmt.Bind(args)) return err;
  return stmt;
}

core::Result<int64_t> Conn::Exec(std::string_view sql, Args args) {
  if (core::Error err = Query(sql, args, [](const Row&) {})) return err;
  return sqlite3_changes64(db_);
}

void Conn::noteFailure(sqlite3_stmt* stmt, int rc) {
  // BEGIN and COMMIT count as read-only statements; a COMMIT is where a
  // transaction's writes reach the file.
  const char* sql = sqlite3_sql(stmt);
  const bool commit = sql != nullptr && sqlite3_strnicmp(sql, "COMMIT", 6) == 0;
  if (sqlite3_stmt_readonly(stmt) != 0 && !commit) return;
  noteFailedWrite(rc);
}

void Conn::noteFailedWrite(int rc) {
  if (failedWrite_ || rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) return;
  failedWrite_ = sqlite3_errmsg(db_);
}

std::optional<std::string> Conn::TakeFailedWrite() { return std::exchange(failedWrite_, std::nullopt); }

int64_t Conn::LastInsertRowID() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

bool Conn::InTransaction() const { return db_ && sqlite3_get_autocommit(db_) == 0; }

void Conn::StopInterrupts() {
  std::lock_guard lock(interrupter_->mu);
  interrupter_->active = false;
}

Conn::Call::Call(Conn& conn, const core::Context& ctx) : conn_(conn) {
  conn_.ctx_ = ctx;
  conn_.failedWrite_.reset();
  {
    std::lock_guard lock(conn_.interrupter_->mu);
    conn_.interrupter_->active = true;
  }
  std::weak_ptr<Interrupter> weak = conn_.interrupter_;
  reg_ = ctx.OnDone([weak] {
    auto in = weak.lock();
    if (!in) return;
    std::lock_guard lock(in->mu);
    if (in->active && in->db) sqlite3_interrupt(in->db);
  });
}

Conn::Call::~Call() {
  conn_.StopInterrupts();
  reg_.Reset();
  conn_.ctx_ = core::Background();
}

core::Error Tx::Begin() {
  auto r = conn_.Exec("BEGIN");
  if (!r) return r.error();
  open_ = true;
  return core::Error();
}

core::Error Tx::Commit() {
  auto r = conn_.Exec("COMMIT");
  if (!r) return r.error();
  open_ = false;
  return core::Error();
}

void Tx::Rollback() {
  if (!open_) return;
  open_ = false;
  conn_.StopInterrupts();
  // SQLite rolls back by itself after some failures (an interrupted write,
  // a full disk); a second ROLLBACK would only fail.
  if (conn_.InTransaction()) sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace persistence
