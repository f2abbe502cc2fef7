// A store on a real SQLite file in a fresh temporary application-data folder.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "shell/app.h"
#include "support/temp_dir.h"
#include "store/db_state.h"

namespace velmora::store::testing {

using test_support::TempDir;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // Runs SQL on the store's own connection (under its lock); fails the test
  // on an error.
  void sql(const std::string& statement);
  // The first column of the first row as text ("NULL" for NULL).
  std::string query_text(const std::string& statement);
  int64_t query_int(const std::string& statement);

  std::filesystem::path data_dir() const { return tmp_.path() / "data"; }
  std::filesystem::path workspace() const { return data_dir() / "workspace"; }

  TempDir tmp_;
  std::shared_ptr<shell::App> app_;
  std::shared_ptr<DbState> db_;
};

// The error text of a result, or "<success>".
template <class R>
std::string error_of(const R& result) {
  return result ? std::string("<success>") : result.error();
}

// Writes a file with the given bytes, creating its folder.
void write_file(const std::filesystem::path& file, std::string_view bytes);
std::string read_file(const std::filesystem::path& file);

}  // namespace velmora::store::testing
