/*
 * Wraps the SQLite C handles in move-only owners and builds the store's query helpers on them.
 * Statement owns one prepared statement, binds parameters by 1-based position and reads columns as
 * optionals that are empty when the storage class or the text doesn't fit. Connection owns the
 * database handle and a most-recently-used cache of statements that CachedStatement borrows and
 * hands back on destruction. execute, execute_batch and transaction turn SQLite return codes into
 * Status values carrying the database's message, and open_store_connection sets each new handle up
 * before use.
 */
#include "store/sqlite.h"

#include <limits>

#include "common/numbers.h"

namespace velmora::store {

std::string db_message(sqlite3* db) {
  // A null handle and a null message text both give "out of memory".
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  return msg ? std::string(msg) : std::string("out of memory");
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement being replaced is finalized first; the source is left empty, so its destructor
    // does nothing.
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

int Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed storage may end after the call;
  // the length is passed, so embedded NUL bytes are kept.
  return sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}
int Statement::bind_i64(int index, int64_t value) { return sqlite3_bind_int64(stmt_, index, value); }
int Statement::bind_f64(int index, double value) { return sqlite3_bind_double(stmt_, index, value); }
int Statement::bind_null(int index) { return sqlite3_bind_null(stmt_, index); }
int Statement::bind_opt_f64(int index, const std::optional<double>& value) {
  return value ? bind_f64(index, *value) : bind_null(index);
}
int Statement::bind_opt_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

int Statement::bind_all(std::initializer_list<Param> params) {
  int index = 1;
  for (const Param& p : params) {
    int rc = SQLITE_OK;
    // Index follows list position, so {name, id} binds name to ?1 and id to ?2; binding stops at
    // the first failure and leaves later parameters unbound.
    if (std::holds_alternative<std::nullptr_t>(p)) rc = bind_null(index);
    else if (auto* i = std::get_if<int64_t>(&p)) rc = bind_i64(index, *i);
    else if (auto* d = std::get_if<double>(&p)) rc = bind_f64(index, *d);
    else rc = bind_text(index, std::get<std::string_view>(p));
    if (rc != SQLITE_OK) return rc;
    ++index;
  }
  return SQLITE_OK;
}

int Statement::step() { return sqlite3_step(stmt_); }

void Statement::reset() {
  // reset alone keeps the old values bound; clear_bindings sets them back to NULL, so a reused
  // statement can't run with the previous call's parameters.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

std::optional<std::string> Statement::text(int col) const {
  // Only the TEXT storage class is accepted; an INTEGER or REAL column is unreadable here rather
  // than converted.
  if (column_type(col) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  // Read after sqlite3_column_text so the byte count matches the text just returned; a null
  // pointer becomes an empty string.
  const int size = sqlite3_column_bytes(stmt_, col);
  std::string value = data ? std::string(data, static_cast<size_t>(size)) : std::string();
  // Text written by another program may hold any bytes; a command answers
  // JSON, so such a value is unreadable rather than passed on.
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::optional<std::string>> Statement::opt_text(int col) const {
  // NULL is checked first, so it is never confused with an unreadable value.
  if (column_type(col) == SQLITE_NULL) return std::optional<std::string>();
  auto value = text(col);
  if (!value) return std::nullopt;
  return std::optional<std::string>(std::move(*value));
}

std::optional<int64_t> Statement::i64(int col) const {
  // REAL is not accepted, so 1.5 in an integer column is unreadable, not 1.
  if (column_type(col) != SQLITE_INTEGER) return std::nullopt;
  return static_cast<int64_t>(sqlite3_column_int64(stmt_, col));
}

std::optional<std::optional<int64_t>> Statement::opt_i64(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<int64_t>();
  auto value = i64(col);
  if (!value) return std::nullopt;
  return std::optional<int64_t>(*value);
}

std::optional<double> Statement::f64(int col) const {
  switch (column_type(col)) {
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt_, col);
    case SQLITE_INTEGER:
      // INTEGER is widened to double; integers above 2^53 can lose precision.
      return static_cast<double>(sqlite3_column_int64(stmt_, col));
    default:
      return std::nullopt;
  }
}

std::optional<std::optional<double>> Statement::opt_f64(int col) const {
  if (column_type(col) == SQLITE_NULL) return std::optional<double>();
  auto value = f64(col);
  if (!value) return std::nullopt;
  return std::optional<double>(*value);
}

CachedStatement::~CachedStatement() {
  // A moved-from CachedStatement holds an empty Statement, so it gives nothing back and nothing is
  // returned twice.
  if (owner_ && stmt_.get()) owner_->give_back(std::move(sql_), std::move(stmt_));
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Clearing the cache finalizes its statements first; otherwise sqlite3_close_v2 would keep the
    // handle alive until they were finalized.
    clear_cache();
    if (db_) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() {
  clear_cache();
  if (db_) sqlite3_close_v2(db_);
}

void Connection::clear_cache() { cache_.clear(); }

Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Only the first statement in sql is prepared; any text after it is ignored.
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_message(db_);
    if (stmt) sqlite3_finalize(stmt);
    return std::unexpected(std::move(msg));
  }
  // SQLite answers OK with no statement for empty or comment-only text.
  if (!stmt) return std::unexpected(std::string("not a statement"));
  return Statement(stmt);
}

Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    // The entry leaves the cache while it is borrowed, so a second borrower of the same SQL, while
    // the first is still alive, gets a newly prepared statement.
    if (it->first == sql) {
      std::string key = std::move(it->first);
      Statement stmt = std::move(it->second);
      cache_.erase(it);
      return CachedStatement(this, std::move(key), std::move(stmt));
    }
  }
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  return CachedStatement(this, std::string(sql), std::move(*stmt));
}

void Connection::give_back(std::string sql, Statement stmt) {
  stmt.reset();
  // The newest entry goes to the front; once there are more than 16 entries, the least recently
  // returned ones at the back are finalized.
  cache_.emplace_front(std::move(sql), std::move(stmt));
  while (cache_.size() > kCacheCapacity) cache_.pop_back();
}

Status Connection::execute(std::string_view sql, std::initializer_list<Param> params) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (stmt->bind_all(params) != SQLITE_OK) return std::unexpected(db_message(db_));
  int rc;
  // Rows are stepped through and discarded, so a statement that returns rows still runs to its
  // end.
  while ((rc = stmt->step()) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(db_message(db_));
  return {};
}

Status Connection::execute_batch(const char* sql) {
  char* err = nullptr;
  // sqlite3_exec runs each statement in sql in turn; its own message is preferred, and
  // sqlite3_free accepts a null pointer.
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? std::string(err) : db_message(db_);
    sqlite3_free(err);
    return std::unexpected(std::move(msg));
  }
  return {};
}

Status Connection::transaction(std::string_view begin_step, std::string_view commit_step,
                               const std::function<Status()>& body) {
  // DEFERRED takes no lock until the body first reads or writes.
  if (auto ok = execute_batch("BEGIN DEFERRED"); !ok) {
    return std::unexpected(std::string(begin_step) + ok.error());
  }
  // The body's message is taken before ROLLBACK, which would replace it.
  auto rollback = [this] {
    // Autocommit already on means SQLite has ended the transaction itself, so ROLLBACK is skipped;
    // its result is ignored either way.
    if (!sqlite3_get_autocommit(db_)) (void)execute_batch("ROLLBACK");
  };
  Status done;
  try {
    done = body();
  } catch (...) {
    rollback();
    // An exception from body is rethrown only after rollback, so it never leaves the transaction
    // open.
    throw;
  }
  if (!done) {
    rollback();
    return done;
  }
  if (auto ok = execute_batch("COMMIT"); !ok) {
    rollback();
    return std::unexpected(std::string(commit_step) + ok.error());
  }
  return {};
}

Result<Connection> open_store_connection(const std::filesystem::path& file) {
  constexpr int kFlags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &raw, kFlags, nullptr);
  // Wrapped before rc is checked, so a handle returned by a failed open is still closed.
  Connection conn(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(raw ? db_message(raw) : std::string(sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  // A locked database is retried for up to 5000 ms before a call answers busy.
  if (sqlite3_busy_timeout(raw, 5000) != SQLITE_OK) return std::unexpected(db_message(raw));
  int enabled = 0;
  if (sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_FKEY, 1, &enabled) != SQLITE_OK) {
    return std::unexpected(db_message(raw));
  }
  // The setting is read back and must be 1; a successful call alone is not taken as proof that
  // enforcement is on.
  if (enabled != 1) {
    return std::unexpected(std::string("foreign key enforcement is not available in this SQLite build"));
  }
  return conn;
}

}  // namespace velmora::store
