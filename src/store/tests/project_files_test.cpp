// Project files: timing, logs, preview and thumbnail, and copies into the
// workspace.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include "store/db_state.h"
#include "store/project_files.h"
#include "store/tests/store_fixture.h"

namespace velmora::store {
namespace {
namespace fs = std::filesystem;
using testing::error_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// No database is needed here: the files live under data/workspace/<id> inside a temporary
// directory.
class ProjectFilesTest : public ::testing::Test {
 protected:
  ProjectFilesTest() : app_(shell::AppPaths{tmp_.path() / "data", tmp_.path() / "c", tmp_.path() / "r"}) {}
  fs::path folder() const { return tmp_.path() / "data" / "workspace" / "p1"; }
  // Everything in the project folder, to see that no temporary file is left.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  TempDir tmp_;
  shell::App app_;
};

TEST_F(ProjectFilesTest, ReadersAnswerNullWithoutCreatingTheFolder) {
  // Each reader answers null for a missing file and creates no folder on the way.
  EXPECT_EQ(*get_timing(app_, "p1"), std::nullopt);
  EXPECT_EQ(*get_logs(app_, "p1"), std::nullopt);
  EXPECT_EQ(*get_preview(app_, "p1"), std::nullopt);
  EXPECT_EQ(*get_thumbnail(app_, "p1"), std::nullopt);
  EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(ProjectFilesTest, TimingFileTable) {
  struct Case {
    const char* content;
    std::optional<double> answer;
  };
  const Case cases[] = {
      {R"({"elapsedSeconds":12})", 12.0},     {R"( {"elapsedSeconds":83.25} )", 83.25},
      {R"({"elapsedSeconds":"12"})", {}},     {"[12]", {}},
      {"null", {}},                           {"{}", {}},
      {R"({"elapsedSeconds":null})", {}},     {R"({"elapsedSeconds":1,"elapsedSeconds":2})", 2.0},
  };
  for (const Case& c : cases) {
    write_file(folder() / "timing.json", c.content);
    auto got = get_timing(app_, "p1");
    ASSERT_TRUE(got) << c.content << ": " << got.error();
    EXPECT_EQ(*got, c.answer) << c.content;
  }
  // Empty, malformed or trailing text fails with the parser's own message, which does not start
  // with "Failed".
  for (const char* bad : {"", "not json", "{\"elapsedSeconds\":1} x"}) {
    write_file(folder() / "timing.json", bad);
    auto got = get_timing(app_, "p1");
    ASSERT_FALSE(got) << bad;
    EXPECT_FALSE(got.error().starts_with("Failed")) << got.error();
  }
  // A byte that is not valid UTF-8 fails while the file is read, so this error does carry the
  // "Failed to read timing" prefix.
  write_file(folder() / "timing.json", "\xff");
  EXPECT_TRUE(error_of(get_timing(app_, "p1")).starts_with("Failed to read timing: ")) << error_of(get_timing(app_, "p1"));
}

TEST_F(ProjectFilesTest, SaveTimingWritesTheShortestNumber) {
  ASSERT_TRUE(save_timing(app_, "p1", 83.25));
  EXPECT_EQ(read_file(folder() / "timing.json"), R"({"elapsedSeconds":83.25})");
  ASSERT_TRUE(save_timing(app_, "p1", 12));
  // 12 is written as 12.0, while 83.25 is written unchanged.
  EXPECT_EQ(read_file(folder() / "timing.json"), R"({"elapsedSeconds":12.0})");
  EXPECT_EQ(*get_timing(app_, "p1"), 12.0);
  // Only timing.json is in the folder, so no temporary file was left behind.
  EXPECT_EQ(listing(), std::vector<std::string>{"timing.json"});
}

TEST_F(ProjectFilesTest, LogsAreStoredUnchanged) {
  // Logs are any text and are stored byte for byte; only invalid UTF-8 makes the later read fail.
  const std::string text = "not json at all \n [\"è\"]";
  ASSERT_TRUE(save_logs(app_, "p1", text));
  EXPECT_EQ(**get_logs(app_, "p1"), text);
  write_file(folder() / "logs.json", "\xc3\x28");
  EXPECT_EQ(error_of(get_logs(app_, "p1")), "Failed to read logs: stream did not contain valid UTF-8");
}

TEST_F(ProjectFilesTest, Base64Table) {
  struct Case {
    const char* text;
    const char* error;  // null: accepted
    std::string bytes;
  };
  // The same decoding serves the preview and the thumbnail. The standard alphabet with padding is
  // required. A data-URL prefix, a newline (even a trailing one) and URL-safe characters are
  // refused, and the empty text is accepted as an empty file.
  const Case cases[] = {
      {"QQ==", nullptr, "A"},
      {"", nullptr, ""},
      {"aGVsbG8=", nullptr, "hello"},
      {"QQ", "Invalid padding", ""},
      {"QR==", "Invalid last symbol 82, offset 1.", ""},
      {"data:image/png;base64,QQ==", "Invalid symbol 58, offset 4.", ""},
      {"QQ==\n", "Invalid symbol 10, offset 4.", ""},
      {"a-_b", "Invalid symbol 45, offset 1.", ""},
      {"QUJD\nRA==", "Invalid symbol 10, offset 4.", ""},
      {"QUJDR", "Invalid input length: 5", ""},
  };
  for (const Case& c : cases) {
    for (bool preview : {true, false}) {
      auto saved = preview ? save_preview(app_, "p1", c.text) : save_thumbnail(app_, "p1", c.text);
      const fs::path file = folder() / (preview ? "preview.png" : "thumb.jpg");
      if (!c.error) {
        ASSERT_TRUE(saved) << c.text << ": " << saved.error();
        EXPECT_EQ(read_file(file), c.bytes) << c.text;
        auto back = preview ? get_preview(app_, "p1") : get_thumbnail(app_, "p1");
        // The getter encodes the file again, giving back exactly the accepted text.
        EXPECT_EQ(**back, c.text) << c.text;
      } else {
        const std::string prefix = preview ? "Failed to decode preview: " : "Failed to decode thumbnail: ";
        EXPECT_EQ(error_of(saved), prefix + c.error) << c.text;
        EXPECT_TRUE(fs::is_directory(folder()));
      }
    }
  }
}

TEST_F(ProjectFilesTest, WritesReplaceTheFileInsteadOfTruncatingIt) {
  // Another name for the old file keeps the old bytes: the new file was
  // written beside it and renamed over it, never rewritten in place.
  ASSERT_TRUE(save_logs(app_, "p1", "old logs"));
  ASSERT_TRUE(save_preview(app_, "p1", "QQ=="));
  fs::create_hard_link(folder() / "logs.json", tmp_.path() / "logs-before");
  fs::create_hard_link(folder() / "preview.png", tmp_.path() / "preview-before");
  ASSERT_TRUE(save_logs(app_, "p1", "new logs"));
  ASSERT_TRUE(save_preview(app_, "p1", "Qg=="));
  EXPECT_EQ(read_file(folder() / "logs.json"), "new logs");
  EXPECT_EQ(read_file(tmp_.path() / "logs-before"), "old logs");
  EXPECT_EQ(read_file(tmp_.path() / "preview-before"), "A");
  // No temporary file is left beside the two replaced files.
  EXPECT_EQ(listing(), (std::vector<std::string>{"logs.json", "preview.png"}));
}

TEST_F(ProjectFilesTest, FailedWriteLeavesTheOldFile) {
  ASSERT_TRUE(save_logs(app_, "p1", "old logs"));
  // A file-size limit makes the write fail part-way, as a full disk would.
  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  // SIGXFSZ is ignored, so going past the limit makes the write return an error instead of ending
  // the process.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = before;
  // 4 bytes is shorter than the new text, so the write fails part-way.
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = save_logs(app_, "p1", "new logs that do not fit");
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error_of(failed), "Failed to save logs: File too large (os error 27)");
  // The old file keeps its content, and no partly written temporary file is left.
  EXPECT_EQ(read_file(folder() / "logs.json"), "old logs");
  EXPECT_EQ(listing(), std::vector<std::string>{"logs.json"});
}

TEST_F(ProjectFilesTest, EveryCommandRefusesIdsThatAreNoFolderNames) {
  // timing.json sits in the data folder, where ".." would lead from the workspace; the check at
  // the end shows that save_timing("..") did not overwrite it.
  write_file(tmp_.path() / "data" / "timing.json", R"({"elapsedSeconds":1})");
  auto conn = open_and_migrate(tmp_.path() / "data" / "velmora.db");
  ASSERT_TRUE(conn) << conn.error();
  // A database only for import_video, which needs one.
  DbState db(std::move(*conn));
  // An id of "..", one with a backslash or a slash, or an empty one is not a single folder name,
  // and every command refuses each of them.
  for (const char* bad : {"..", "a\\b", "../data", ""}) {
    EXPECT_FALSE(get_timing(app_, bad)) << bad;
    EXPECT_FALSE(save_timing(app_, bad, 1)) << bad;
    EXPECT_FALSE(get_logs(app_, bad)) << bad;
    EXPECT_FALSE(save_logs(app_, bad, "x")) << bad;
    EXPECT_FALSE(get_preview(app_, bad)) << bad;
    EXPECT_FALSE(save_preview(app_, bad, "")) << bad;
    EXPECT_FALSE(get_thumbnail(app_, bad)) << bad;
    EXPECT_FALSE(save_thumbnail(app_, bad, "")) << bad;
    EXPECT_FALSE(import_video(db, app_, bad, "/nonexistent.mp4")) << bad;
    EXPECT_FALSE(copy_file_to_workspace(app_, bad, "/nonexistent.mp4")) << bad;
  }
  EXPECT_EQ(read_file(tmp_.path() / "data" / "timing.json"), R"({"elapsedSeconds":1})");
}

TEST_F(ProjectFilesTest, CopyIntoTheWorkspace) {
  write_file(tmp_.path() / "media" / "match.mov", "first");
  // The copy keeps the file's own name and leaves the source in place.
  auto copied = copy_file_to_workspace(app_, "p1", (tmp_.path() / "media" / "match.mov").string());
  ASSERT_TRUE(copied) << copied.error();
  EXPECT_EQ(*copied, (folder() / "match.mov").string());
  EXPECT_EQ(read_file(folder() / "match.mov"), "first");
  EXPECT_TRUE(fs::exists(tmp_.path() / "media" / "match.mov"));
  // A second copy replaces the first.
  write_file(tmp_.path() / "media" / "match.mov", "second");
  ASSERT_TRUE(copy_file_to_workspace(app_, "p1", (tmp_.path() / "media" / "match.mov").string()));
  EXPECT_EQ(read_file(folder() / "match.mov"), "second");
  // Copying the copy onto itself leaves it whole.
  ASSERT_TRUE(copy_file_to_workspace(app_, "p1", (folder() / "." / "match.mov").string()));
  EXPECT_EQ(read_file(folder() / "match.mov"), "second");
  EXPECT_EQ(listing(), std::vector<std::string>{"match.mov"});
  // A path without a file name gives video.mp4; a missing source fails.
  EXPECT_TRUE(error_of(copy_file_to_workspace(app_, "p1", "/")).starts_with("Failed to copy file: Is a directory"));
  EXPECT_TRUE(error_of(copy_file_to_workspace(app_, "p1", (tmp_.path() / "gone.mp4").string()))
                  .starts_with("Failed to copy file: No such file or directory"));
  // A colon in the file name is refused.
  EXPECT_FALSE(copy_file_to_workspace(app_, "p1", (tmp_.path() / "a:b.mp4").string()));
}

}  // namespace
}  // namespace velmora::store
