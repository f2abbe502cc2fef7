/*
 * Builds each store test on a real database in a fresh temporary folder and runs raw SQL on the
 * store's own connection under its lock. SetUp creates the App, runs setup_database and keeps the
 * registered DbState, so every query helper needs SetUp to have passed. The file helpers write
 * bytes, creating parent folders, and read a whole file back.
 */
#include "store/tests/store_fixture.h"

#include <fstream>
#include <sstream>

namespace velmora::store::testing {
namespace fs = std::filesystem;

void StoreTest::SetUp() {
  app_ = std::make_shared<shell::App>(shell::AppPaths{data_dir(), tmp_.path() / "cache", tmp_.path() / "res"});
  auto ok = setup_database(*app_);
  ASSERT_TRUE(ok) << ok.error();
  db_ = app_->state<DbState>();
  ASSERT_TRUE(db_);
}

// ASSERT_TRUE inside this helper only returns from the helper, so a failed statement marks the
// test failed but the calling test keeps running.
void StoreTest::sql(const std::string& statement) {
  auto conn = db_->conn.lock();
  ASSERT_TRUE(conn);
  auto ok = (*conn)->execute_batch(statement.c_str());
  ASSERT_TRUE(ok) << statement << ": " << ok.error();
}

// A failed prepare or a statement with no row answers "<no row>"; non-NULL values come back in
// SQLite's own text form.
std::string StoreTest::query_text(const std::string& statement) {
  auto conn = db_->conn.lock();
  EXPECT_TRUE(conn);
  if (!conn) return {};
  auto stmt = (*conn)->prepare(statement);
  EXPECT_TRUE(stmt) << statement;
  if (!stmt || stmt->step() != SQLITE_ROW) return "<no row>";
  if (stmt->column_type(0) == SQLITE_NULL) return "NULL";
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt->get(), 0));
  return text ? std::string(text) : std::string();
}

// -1 marks a missing lock, a failed prepare or no row, so checks expecting a count fail visibly.
int64_t StoreTest::query_int(const std::string& statement) {
  auto conn = db_->conn.lock();
  EXPECT_TRUE(conn);
  if (!conn) return -1;
  auto stmt = (*conn)->prepare(statement);
  EXPECT_TRUE(stmt) << statement;
  if (!stmt || stmt->step() != SQLITE_ROW) return -1;
  return sqlite3_column_int64(stmt->get(), 0);
}

void write_file(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace velmora::store::testing
