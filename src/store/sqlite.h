// Thin RAII layer over the SQLite C API for the store: one connection with its
// prepared-statement cache, statements, and typed column readers that never
// fail loudly (read commands treat an unreadable column as an unreadable row).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/result.h"

namespace velmora::store {

// The database's message for the last failed call on the connection. Take it
// before any other call (ROLLBACK, reset) replaces it with "not an error".
std::string db_message(sqlite3* db);

// A parameter bound by position: NULL, INTEGER, REAL or TEXT.
using Param = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* get() const { return stmt_; }
  sqlite3_stmt* release() { return std::exchange(stmt_, nullptr); }

  // Binders answer SQLITE_OK or the failing code; numbered from 1.
  int bind_text(int index, std::string_view text);
  int bind_i64(int index, int64_t value);
  int bind_f64(int index, double value);
  int bind_opt_f64(int index, const std::optional<double>& value);
  int bind_opt_text(int index, const std::optional<std::string>& value);
  int bind_null(int index);
  // Binds ?1.. in order; SQLITE_OK or the first failing code.
  int bind_all(std::initializer_list<Param> params);

  // One step: SQLITE_ROW, SQLITE_DONE or an error code.
  int step();
  void reset();

  // Column readers. An empty optional means "unreadable": a storage class
  // other than the accepted ones, or text that is not valid UTF-8.
  int column_type(int col) const;
  std::optional<std::string> text(int col) const;
  // Text or NULL: nullopt inside means NULL.
  std::optional<std::optional<std::string>> opt_text(int col) const;
  std::optional<int64_t> i64(int col) const;
  std::optional<std::optional<int64_t>> opt_i64(int col) const;
  // REAL, or INTEGER converted.
  std::optional<double> f64(int col) const;
  std::optional<std::optional<double>> opt_f64(int col) const;

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

class Connection;

// A statement borrowed from the connection's cache; reset, unbound and put
// back when it goes out of scope.
class CachedStatement {
 public:
  CachedStatement(Connection* owner, std::string sql, Statement stmt)
      : owner_(owner), sql_(std::move(sql)), stmt_(std::move(stmt)) {}
  CachedStatement(CachedStatement&&) noexcept = default;
  CachedStatement& operator=(CachedStatement&&) noexcept = delete;
  ~CachedStatement();
  Statement& operator*() { return stmt_; }
  Statement* operator->() { return &stmt_; }

 private:
  Connection* owner_;
  std::string sql_;
  Statement stmt_;
};

class Connection {
 public:
  Connection() = default;
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }
  explicit operator bool() const { return db_ != nullptr; }

  // Prepares one statement; an error is the database's message alone.
  Result<Statement> prepare(std::string_view sql);
  // From the statement cache (prepared on first use, reused afterwards).
  Result<CachedStatement> prepare_cached(std::string_view sql);
  // Prepares, binds and runs one statement to its end; any failure is the
  // database's message alone (the caller names the step).
  Status execute(std::string_view sql, std::initializer_list<Param> params);
  // Runs a batch of statements in order, stopping at the first failure.
  Status execute_batch(const char* sql);
  // Runs `body` inside one deferred transaction: committed when it succeeds,
  // rolled back when it fails (its error is the answer), so a failure part-way
  // leaves the database as it was. A failed BEGIN answers `begin_step` + the
  // message, a failed COMMIT `commit_step` + the message.
  Status transaction(std::string_view begin_step, std::string_view commit_step,
                     const std::function<Status()>& body);

 private:
  friend class CachedStatement;
  void give_back(std::string sql, Statement stmt);
  void clear_cache();

  static constexpr size_t kCacheCapacity = 16;
  sqlite3* db_ = nullptr;
  // Most recently used first.
  std::list<std::pair<std::string, Statement>> cache_;
};

// Opens a connection to the store's database file the way every user of the
// file must: read-write, create, URI file names, no SQLite mutex (callers
// guard the connection themselves), extended result codes, a 5000 ms busy
// timeout and foreign-key enforcement on (the library's default is off, and
// without it deleting a project would leave its rows behind).
Result<Connection> open_store_connection(const std::filesystem::path& file);

}  // namespace velmora::store
