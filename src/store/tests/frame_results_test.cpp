// Frame results: the batch save and its transaction, the single save, the
// lenient reads, and the batch-row reader's texts.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "common/json_write.h"
#include "store/frame_results.h"
#include "store/projects.h"
#include "store/tests/store_fixture.h"

namespace velmora::store {
namespace {
using testing::error_of;

// Two projects, so the tests can show that rows and last indices stay per project.
class FrameResultsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    sql("INSERT INTO projects (id, name) VALUES ('p', 'a'), ('q', 'b')");
  }
  // Builds count rows with frame indices first to first+count-1 and timestamp index/25. Even
  // offsets have a ball with conf 0.9; odd offsets have none and a null conf. pos_x is 100 plus
  // the offset and pos_y is 200. For example, batch(8, 8) gives frames 8 to 15 with pos_x 100 to
  // 107.
  static std::vector<FrameResultRow> batch(int64_t first, int count) {
    std::vector<FrameResultRow> rows;
    for (int i = 0; i < count; ++i) {
      rows.push_back(FrameResultRow{first + i, (first + i) / 25.0, i % 2 == 0,
                                    i % 2 == 0 ? std::optional<double>(0.9) : std::nullopt, 100.0 + i, 200.0});
    }
    return rows;
  }
};

TEST_F(FrameResultsTest, BatchRoundTripInFrameOrder) {
  // Frames 8 to 15 are saved before 0 to 7, yet the read returns 0 to 15 in order, so reads sort
  // by frame index and not by insertion. The single row of q is not mixed in.
  ASSERT_TRUE(save_frame_results(*db_, "p", batch(8, 8)));
  ASSERT_TRUE(save_frame_results(*db_, "p", batch(0, 8)));
  ASSERT_TRUE(save_frame_results(*db_, "q", batch(100, 1)));
  auto rows = get_frame_results(*db_, "p");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 16u);
  for (size_t i = 0; i < rows->size(); ++i) EXPECT_EQ((*rows)[i].frame_index, static_cast<int64_t>(i));
  // Row 1 comes from batch(0, 8) at offset 1, which is odd: no ball, a null conf and pos_x 101.
  // Batch rows carry no detections, so detections_json is null.
  const auto& r = (*rows)[1];
  EXPECT_EQ(r.project_id, "p");
  EXPECT_FALSE(r.has_ball);
  EXPECT_EQ(r.conf, std::nullopt);
  EXPECT_EQ(r.pos_x, 101.0);
  EXPECT_EQ(r.detections_json, std::nullopt);
  // The last index is the largest frame index of the project; a project with no rows answers null,
  // not an error.
  EXPECT_EQ(*get_last_frame_index(*db_, "p"), 15);
  EXPECT_EQ(*get_last_frame_index(*db_, "q"), 100);
  EXPECT_EQ(*get_last_frame_index(*db_, "no-rows"), std::nullopt);
}

// A row that fails in the middle of a batch: nothing of the batch stays, and
// the text is SQLite's, taken before the rollback.
TEST_F(FrameResultsTest, FailingRowRollsTheWholeBatchBack) {
  ASSERT_TRUE(save_frame_results(*db_, "p", batch(0, 3)));
  sql("CREATE TRIGGER boom BEFORE INSERT ON frame_results WHEN NEW.frame_index = 13 "
      "BEGIN SELECT RAISE(ABORT, 'boom'); END");
  // batch(10, 8) covers frames 10 to 17. Frames 10 to 12 are inserted before the trigger aborts on
  // 13, and the rollback removes them, so only the first 3 rows remain.
  auto failed = save_frame_results(*db_, "p", batch(10, 8));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to save frame result: boom");
  EXPECT_EQ(get_frame_results(*db_, "p")->size(), 3u);
  // The connection is usable and not left inside a transaction.
  EXPECT_EQ(sqlite3_get_autocommit((*db_->conn.lock())->get()), 1);
  // 3 earlier rows plus 8 new ones make 11, showing the next batch works on the same connection.
  ASSERT_TRUE(save_frame_results(*db_, "p", batch(20, 8)));
  EXPECT_EQ(get_frame_results(*db_, "p")->size(), 11u);
}

TEST_F(FrameResultsTest, BatchesReuseOneCachedInsert) {
  // Lists the SQL of every statement still prepared on the connection, walking them with
  // sqlite3_next_stmt while holding the connection's lock.
  auto prepared = [&] {
    auto conn = db_->conn.lock();
    std::vector<std::string> sql;
    for (sqlite3_stmt* s = sqlite3_next_stmt((*conn)->get(), nullptr); s; s = sqlite3_next_stmt((*conn)->get(), s)) {
      sql.emplace_back(sqlite3_sql(s));
    }
    return sql;
  };
  ASSERT_TRUE(save_frame_results(*db_, "p", batch(0, 8)));
  const auto after_first = prepared();
  // After one batch exactly one statement remains: the cached insert. It names seven columns, so
  // batch rows never set detections or a preview.
  ASSERT_EQ(after_first.size(), 1u);
  EXPECT_TRUE(after_first[0].starts_with("INSERT INTO frame_results (project_id, frame_index, timestamp, has_ball, "
                                         "conf, pos_x, pos_y)\n             VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)"));
  ASSERT_TRUE(save_frame_results(*db_, "p", batch(8, 8)));
  ASSERT_TRUE(save_frame_results(*db_, "q", batch(8, 8)));
  // Two more batches, one for each project, leave the same list, so the cached insert is reused
  // rather than prepared again.
  EXPECT_EQ(prepared(), after_first);
}

TEST_F(FrameResultsTest, UnknownProjectStoresNothing) {
  // The first row already fails the foreign key for the unknown project, and nothing of the batch
  // is kept.
  auto failed = save_frame_results(*db_, "ghost", batch(0, 8));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to save frame result: FOREIGN KEY constraint failed");
  EXPECT_EQ(query_int("SELECT count(*) FROM frame_results"), 0);
}

TEST_F(FrameResultsTest, CommitFailureRollsBack) {
  // With the foreign-key check moved to COMMIT, the commit itself fails.
  sql("PRAGMA defer_foreign_keys = ON");
  // The deferred check lets every insert succeed, so the error has the commit prefix. Autocommit
  // back at 1 and zero rows show that the transaction was rolled back.
  auto failed = save_frame_results(*db_, "ghost", batch(0, 2));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Failed to commit frame results: FOREIGN KEY constraint failed");
  EXPECT_EQ(sqlite3_get_autocommit((*db_->conn.lock())->get()), 1);
  EXPECT_EQ(query_int("SELECT count(*) FROM frame_results"), 0);
}

TEST_F(FrameResultsTest, BatchHoldsTheLockForItsWholeTransaction) {
  // A batch on another thread; a read issued meanwhile sees all of it or none.
  std::vector<FrameResultRow> big = batch(0, 20000);
  auto writer = std::async(std::launch::async, [&] { return save_frame_results(*db_, "p", big); });
  size_t seen = 0;
  // Reads until rows appear or the writer has finished. Each read must see either nothing or all
  // 20000 rows, never a part of them; the 60-second wait then bounds how long the test can hang.
  do {
    auto rows = get_frame_results(*db_, "p");
    ASSERT_TRUE(rows);
    seen = rows->size();
    EXPECT_TRUE(seen == 0 || seen == big.size()) << seen;
  } while (seen == 0 && writer.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready);
  ASSERT_EQ(writer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(writer.get());
  EXPECT_EQ(get_frame_results(*db_, "p")->size(), big.size());
}

TEST_F(FrameResultsTest, SingleSaveAnswersGrowingIds) {
  // The single save returns the new row's id. The second call stores frame 7 again with empty
  // optionals, which become nulls, and gets a larger id.
  auto a = save_frame_result(*db_, "p", 7, 0.28, true, 0.91, 312.5, 188.0, "[{\"cx\":1}]", "AAAA");
  auto b = save_frame_result(*db_, "p", 7, 0.28, false, {}, {}, {}, {}, {});
  ASSERT_TRUE(a && b);
  EXPECT_GT(*b, *a);
  auto rows = get_frame_results(*db_, "p");
  ASSERT_EQ(rows->size(), 2u);  // the same frame twice keeps both rows
  // Both rows have frame 7, so frame order does not decide which comes first; the row is picked by
  // its id.
  const auto& first = (*rows)[0].id == *a ? (*rows)[0] : (*rows)[1];
  // fmt needs doubled braces for literal ones. The single save keeps detections_json and
  // preview_b64, unlike batch rows.
  EXPECT_EQ(dump_json(to_json(first)),
            fmt::format("{{\"id\":{},\"project_id\":\"p\",\"frame_index\":7,\"timestamp\":0.28,\"has_ball\":true,"
                        "\"conf\":0.91,\"pos_x\":312.5,\"pos_y\":188.0,\"detections_json\":\"[{{\\\"cx\\\":1}}]\","
                        "\"preview_b64\":\"AAAA\"}}",
                        *a));
}

TEST_F(FrameResultsTest, UnreadableRowsAreSkipped) {
  // Two readable rows. The integer timestamp 3 still reads as the double 3.0, as the check below
  // shows.
  sql("INSERT INTO frame_results (project_id, frame_index, timestamp, has_ball) VALUES ('p', 1, 3, 1)");
  sql("INSERT INTO frame_results (project_id, frame_index, timestamp, has_ball) VALUES ('p', 2, 0.1, 0)");
  const char* broken[] = {
      "('p', 'x', 0.1, 0, NULL, NULL)",                      // text frame index
      "('p', 3.5, 0.1, 0, NULL, NULL)",                      // real frame index
      "('p', 4, 'soon', 0, NULL, NULL)",                     // text timestamp
      "('p', 5, 0.1, 4294967296, NULL, NULL)",               // flag beyond 32 bits
      "('p', 6, 0.1, NULL, NULL, NULL)",                     // NULL flag
      "('p', 7, 0.1, 0, 'high', NULL)",                      // text confidence
      "('p', 8, 0.1, 0, NULL, CAST(x'ff' AS TEXT))",         // invalid UTF-8
      "('p', 9, 0.1, 0, NULL, x'00')",                       // blob
  };
  // Each broken row has exactly one column of the wrong type or out of range. Such rows are
  // skipped one by one instead of failing the whole read, so only the two good rows come back.
  for (const char* values : broken) {
    sql(std::string("INSERT INTO frame_results (project_id, frame_index, timestamp, has_ball, conf, "
                    "detections_json) VALUES ") + values);
  }
  auto rows = get_frame_results(*db_, "p");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_TRUE((*rows)[0].has_ball);
  EXPECT_EQ(dump_json(Json((*rows)[0].timestamp)), "3.0");
  EXPECT_FALSE((*rows)[1].has_ball);
}

// The batch rows as the front end sends them.
TEST(FrameResultRowReader, AcceptsObjectsAndSixValueArrays) {
  struct Case {
    const char* json;
    const char* expected;  // the row written back, or the error text
  };
  // Objects use camelCase keys. Unknown keys are ignored, a repeated key keeps its last value, and
  // conf, posX and posY default to null. Arrays need exactly six values. frameIndex must be an
  // integer that fits in i64, so 7.0 and 3e0 are refused. hasBall must be a boolean and timestamp
  // must not be null. A snake_case key counts as missing.
  const Case cases[] = {
      {R"({"frameIndex":7,"timestamp":0.28,"hasBall":false})",
       R"({"frameIndex":7,"timestamp":0.28,"hasBall":false,"conf":null,"posX":null,"posY":null})"},
      {R"({"frameIndex":7,"timestamp":1,"hasBall":true,"conf":null,"posX":1,"posY":2.5,"note":"x"})",
       R"({"frameIndex":7,"timestamp":1.0,"hasBall":true,"conf":null,"posX":1.0,"posY":2.5})"},
      {R"({"frameIndex":1,"frameIndex":2,"timestamp":0,"hasBall":true})",
       R"({"frameIndex":2,"timestamp":0.0,"hasBall":true,"conf":null,"posX":null,"posY":null})"},
      {"[7, 0.28, true, 0.91, 312.5, 188.0]",
       R"({"frameIndex":7,"timestamp":0.28,"hasBall":true,"conf":0.91,"posX":312.5,"posY":188.0})"},
      {"[7, 0.28, true, null, null, null]",
       R"({"frameIndex":7,"timestamp":0.28,"hasBall":true,"conf":null,"posX":null,"posY":null})"},
      {"[7, 0.28, true]", "invalid length 3, expected struct FrameResultRow with 6 elements"},
      {"[]", "invalid length 0, expected struct FrameResultRow with 6 elements"},
      {"[7, 0.28, true, 1, 2, 3, 4]", "invalid length 7, expected fewer elements in array"},
      {R"({"frameIndex":7.0,"timestamp":0.28,"hasBall":false})", "invalid type: floating point `7.0`, expected i64"},
      {R"({"frameIndex":3e0,"timestamp":0.28,"hasBall":false})", "invalid type: floating point `3.0`, expected i64"},
      {R"({"frameIndex":9223372036854775808,"timestamp":0,"hasBall":false})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"frameIndex":7,"timestamp":0.28,"hasBall":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"frameIndex":7,"hasBall":true})", "missing field `timestamp`"},
      {R"({"timestamp":1,"hasBall":true})", "missing field `frameIndex`"},
      {R"({"frameIndex":7,"timestamp":null,"hasBall":true})", "invalid type: null, expected f64"},
      {R"({"frameIndex":7,"timestamp":1,"hasBall":true,"conf":"0.5"})",
       "invalid type: string \"0.5\", expected f64"},
      {R"({"frame_index":7,"timestamp":1,"hasBall":true})", "missing field `frameIndex`"},
      {R"("row")", "invalid type: string \"row\", expected struct FrameResultRow"},
      {"5", "invalid type: integer `5`, expected struct FrameResultRow"},
  };
  // Each case is parsed and read, then the row is written back through to_json, or the reader's
  // error text is taken as it is.
  for (const Case& c : cases) {
    auto value = parse_json(c.json);
    ASSERT_TRUE(value) << c.json;
    auto row = read_frame_result_row(*value);
    const std::string got = row ? dump_json(to_json(*row)) : row.error();
    EXPECT_EQ(got, c.expected) << c.json;
  }
  // The list reader needs a JSON array. The first failing row's error becomes the whole list's
  // error: here the second row's length is reported, although the first row is fine.
  EXPECT_EQ(error_of(read_frame_result_rows(*parse_json("{}"))), "invalid type: map, expected a sequence");
  auto list = read_frame_result_rows(*parse_json(R"([[1,0,true,null,null,null],[2,0,false]])"));
  EXPECT_EQ(error_of(list), "invalid length 3, expected struct FrameResultRow with 6 elements");
}

}  // namespace
}  // namespace velmora::store
