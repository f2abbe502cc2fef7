// Edit intervals (init, save, reset) and the marked area.
#include <gtest/gtest.h>

#include "common/json_write.h"
#include "store/edits.h"
#include "store/tests/store_fixture.h"

namespace velmora::store {
namespace {
using testing::error_of;

// Every test starts with one project row 'p', because edit rows need an existing project as
// parent; the foreign-key failures for "ghost" below show this.
class EditsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    sql("INSERT INTO projects (id, name) VALUES ('p', 'a')");
  }
  // Reads the edit row of 'p' and flags a failure when the read errs or finds no row. In that case
  // it returns an empty ProjectEdits, so the test goes on comparing instead of dereferencing an
  // empty value.
  ProjectEdits edits() {
    auto e = get_edit_data(*db_, "p");
    EXPECT_TRUE(e && *e);
    return (e && *e) ? **e : ProjectEdits{};
  }
};

TEST_F(EditsTest, InitSaveResetStateMachine) {
  // Before any init the read succeeds but holds null, because no edit row exists yet.
  EXPECT_EQ(*get_edit_data(*db_, "p"), std::nullopt);
  const std::string derived = R"([{"start":1.0,"end":4.5}])";
  const std::string edited = R"([{"start":1.5,"end":4.0}])";

  ASSERT_TRUE(init_edit_source(*db_, "p", derived));
  ProjectEdits e = edits();
  EXPECT_EQ(e.intervals_json, derived);
  EXPECT_EQ(e.source_intervals_json, derived);
  // Kept so that the save below can be shown to update the row in place: a replaced row would
  // carry a new created_at.
  const std::string created = e.created_at;

  // A save changes only intervals_json. The source keeps the derived intervals, so a reset has
  // something to return to.
  ASSERT_TRUE(save_edit_intervals(*db_, "p", edited));
  e = edits();
  EXPECT_EQ(e.intervals_json, edited);
  EXPECT_EQ(e.source_intervals_json, derived);
  EXPECT_EQ(e.created_at, created);

  ASSERT_TRUE(reset_edit_intervals(*db_, "p"));
  e = edits();
  EXPECT_EQ(e.intervals_json, derived);
  EXPECT_EQ(e.source_intervals_json, derived);

  // A new analysis replaces the user's edits and the source alike.
  ASSERT_TRUE(save_edit_intervals(*db_, "p", edited));
  // "abc" is no JSON at all, so init stores the text as given without checking it. It also
  // overwrites both columns, dropping the saved edit.
  ASSERT_TRUE(init_edit_source(*db_, "p", "abc"));
  e = edits();
  EXPECT_EQ(e.intervals_json, "abc");
  EXPECT_EQ(e.source_intervals_json, "abc");
  // Only the prefix is compared, since created_at differs from run to run; the fields are written
  // in the order project_id, intervals_json, source_intervals_json, created_at.
  EXPECT_TRUE(dump_json(to_json(e)).starts_with(
      R"({"project_id":"p","intervals_json":"abc","source_intervals_json":"abc","created_at":")"));
}

// A save without an earlier init creates a row whose source is null; reset then has nothing to
// copy and leaves "[1]". Reset on an unknown project still succeeds, as it matches no row.
TEST_F(EditsTest, SaveWithoutSourceThenResetChangesNothing) {
  ASSERT_TRUE(save_edit_intervals(*db_, "p", "[1]"));
  ProjectEdits e = edits();
  EXPECT_EQ(e.source_intervals_json, std::nullopt);
  ASSERT_TRUE(reset_edit_intervals(*db_, "p"));
  EXPECT_EQ(edits().intervals_json, "[1]");
  EXPECT_TRUE(reset_edit_intervals(*db_, "no-such-project"));
}

TEST_F(EditsTest, UnknownProjectAndInjectedFailures) {
  EXPECT_EQ(error_of(init_edit_source(*db_, "ghost", "[]")), "Failed to init edit source: FOREIGN KEY constraint failed");
  EXPECT_EQ(error_of(save_edit_intervals(*db_, "ghost", "[]")),
            "Failed to save edit intervals: FOREIGN KEY constraint failed");
  ASSERT_TRUE(init_edit_source(*db_, "p", "[]"));
  // The trigger aborts every UPDATE of project_edits, so reset's update fails and its error
  // carries the RAISE text after the fixed prefix.
  sql("CREATE TRIGGER boom BEFORE UPDATE ON project_edits BEGIN SELECT RAISE(ABORT, 'boom'); END");
  EXPECT_EQ(error_of(reset_edit_intervals(*db_, "p")), "Failed to reset edit intervals: boom");
}

// A row whose text is undecodable, or whose created_at is null, reads as null rather than as an
// error.
TEST_F(EditsTest, UnreadableEditRowIsNull) {
  sql("INSERT INTO project_edits (project_id, intervals_json) VALUES ('p', CAST(x'ff' AS TEXT))");
  EXPECT_EQ(*get_edit_data(*db_, "p"), std::nullopt);
  sql("UPDATE project_edits SET intervals_json = '[]', created_at = NULL");
  EXPECT_EQ(*get_edit_data(*db_, "p"), std::nullopt);
}

TEST_F(EditsTest, MarkedArea) {
  EXPECT_EQ(*get_poi(*db_, "p"), std::nullopt);
  // The marked area lives in four poi columns of the project row. A negative width is stored as
  // given, and a save for an unknown project succeeds but leaves nothing to read.
  ASSERT_TRUE(save_poi(*db_, "p", 10, 20, 300, 200));
  auto poi = get_poi(*db_, "p");
  ASSERT_TRUE(poi && *poi);
  EXPECT_EQ(dump_json(to_json(**poi)), R"({"x":10.0,"y":20.0,"width":300.0,"height":200.0})");
  ASSERT_TRUE(save_poi(*db_, "p", 1, 2, -3, 4));
  EXPECT_EQ((*get_poi(*db_, "p"))->width, -3.0);
  EXPECT_TRUE(save_poi(*db_, "ghost", 1, 2, 3, 4));
  EXPECT_EQ(*get_poi(*db_, "ghost"), std::nullopt);
  // A null or non-numeric height makes the whole area read as null, not as an error.
  sql("UPDATE projects SET poi_height = NULL WHERE id = 'p'");
  EXPECT_EQ(*get_poi(*db_, "p"), std::nullopt);
  sql("UPDATE projects SET poi_height = 'tall' WHERE id = 'p'");
  EXPECT_EQ(*get_poi(*db_, "p"), std::nullopt);
}

}  // namespace
}  // namespace velmora::store
