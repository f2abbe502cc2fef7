// import_video never loses the user's video: the same file under another
// spelling, a link or a hard link is left alone, the earlier video is only
// removed once the new one is in the folder, and nothing but a regular file
// is moved, only into the folder of an existing project.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "store/project_files.h"
#include "store/tests/store_fixture.h"

namespace velmora::store {
namespace {
namespace fs = std::filesystem;
using testing::error_of;
using testing::read_file;
using testing::write_file;

// Project p1 exists in the database. folder() is its workspace folder, and media() is a place
// outside the workspace from which videos are imported.
class ImportVideoTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    sql("INSERT INTO projects (id, name) VALUES ('p1', 'a')");
  }
  fs::path folder() const { return workspace() / "p1"; }
  fs::path media() const { return tmp_.path() / "media"; }
  // Sorted, so the comparisons do not depend on the order of the directory walk.
  std::vector<std::string> listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Imports into p1 unless another project is named.
  Result<std::string> import(const std::string& path, const std::string& project = "p1") {
    return import_video(*db_, *app_, project, path);
  }
};

// The file is moved, not copied: it is gone from media afterwards. Its new name is "video" plus
// the lower-cased extension.
TEST_F(ImportVideoTest, MovesTheSourceInAsVideoWithItsLowerCaseExtension) {
  write_file(media() / "Rally One.MP4", "rally");
  auto got = import((media() / "Rally One.MP4").string());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (folder() / "video.mp4").string());
  EXPECT_EQ(read_file(*got), "rally");
  EXPECT_FALSE(fs::exists(media() / "Rally One.MP4"));
  EXPECT_EQ(listing(), std::vector<std::string>{"video.mp4"});
}

TEST_F(ImportVideoTest, FileUrlsBecomePaths) {
  write_file(media() / "Rally One.MKV", "rally");
  // The file URL's %20 is decoded to a space, so the path reaches the existing file.
  auto got = import("file://" + media().string() + "/Rally%20One.MKV");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (folder() / "video.mkv").string());
  EXPECT_EQ(read_file(*got), "rally");

  // A file URL with a host is refused with the URL in the text, and the earlier video stays.
  const std::string remote = "file://server/share/a.mkv";
  EXPECT_EQ(error_of(import(remote)), "Invalid video URL: " + remote);
  EXPECT_EQ(read_file(folder() / "video.mkv"), "rally");
}

TEST_F(ImportVideoTest, ExtensionRules) {
  struct Case {
    const char* name;
    const char* dest;
  };
  // No extension gives mp4, and a name that starts with a dot counts as having none. Only the last
  // extension is used, lower-cased, and a trailing dot leaves an empty one, giving "video.".
  const Case cases[] = {{"clip", "video.mp4"}, {".hidden", "video.mp4"}, {"a.b.WebM", "video.webm"},
                        {"trailing.", "video."}};
  for (const Case& c : cases) {
    write_file(media() / c.name, c.name);
    auto got = import((media() / c.name).string());
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(*got, (folder() / c.dest).string()) << c.name;
    // All cases import into the same folder, and each listing holds only the newest video, so
    // every import replaces the one before.
    EXPECT_EQ(listing(), std::vector<std::string>{c.dest}) << c.name;
  }
}

TEST_F(ImportVideoTest, EarlierVideosGoOthersStay) {
  // The new video replaces video.mov, video and video.MOV. It keeps Video.mp4 (capital V),
  // video.tar.gz (two extensions) and preview.png.
  for (const char* f : {"video.mov", "video", "video.MOV", "Video.mp4", "video.tar.gz", "preview.png"}) {
    write_file(folder() / f, f);
  }
  write_file(media() / "new.mp4", "new");
  ASSERT_TRUE(import((media() / "new.mp4").string()));
  EXPECT_EQ(listing(), (std::vector<std::string>{"Video.mp4", "preview.png", "video.mp4", "video.tar.gz"}));
  EXPECT_EQ(read_file(folder() / "video.mp4"), "new");
}

// The same file as the destination, spelled or linked otherwise: nothing
// moves and nothing is removed.
TEST_F(ImportVideoTest, SameFileUnderAnotherNameIsLeftAlone) {
  write_file(folder() / "video.mp4", "precious");
  fs::create_directories(media());
  fs::create_symlink(folder() / "video.mp4", media() / "link.mp4");
  fs::create_hard_link(folder() / "video.mp4", media() / "hard.mp4");
  // The destination itself, written with ".", a double slash or "..", reached through a symlink or
  // a hard link, or given as a file URL: all name the same file.
  const std::string spellings[] = {
      (folder() / "video.mp4").string(),
      (folder() / "." / "video.mp4").string(),
      folder().string() + "//video.mp4",
      (folder() / ".." / "p1" / "video.mp4").string(),
      (media() / "link.mp4").string(),
      (media() / "hard.mp4").string(),
      "file://" + (folder() / "video.mp4").string(),
  };
  for (const std::string& source : spellings) {
    auto got = import(source);
    ASSERT_TRUE(got) << source << ": " << got.error();
    EXPECT_EQ(*got, (folder() / "video.mp4").string()) << source;
    EXPECT_EQ(read_file(folder() / "video.mp4"), "precious") << source;
    EXPECT_EQ(listing(), std::vector<std::string>{"video.mp4"}) << source;
  }
  // The source side is untouched too: the symlink is still a link and the hard link still holds
  // the data.
  EXPECT_TRUE(fs::is_symlink(media() / "link.mp4"));
  EXPECT_EQ(read_file(media() / "hard.mp4"), "precious");
}

// A link or hard link to the project's video, under another extension: the
// earlier video is the source's data and must survive.
TEST_F(ImportVideoTest, LinksToTheEarlierVideoUnderAnotherExtensionKeepItsData) {
  write_file(folder() / "video.mp4", "precious");
  fs::create_directories(media());
  fs::create_symlink(folder() / "video.mp4", media() / "link.mov");
  // The destination video.mov differs from video.mp4, but video.mp4 holds the source's data, so
  // removing the earlier video before the move would destroy it.
  auto got = import((media() / "link.mov").string());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(read_file(*got), "precious");

  // A hard link to the new video under another extension repeats the case without a symlink.
  fs::create_hard_link(*got, media() / "hard.mkv");
  auto again = import((media() / "hard.mkv").string());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(read_file(*again), "precious");
}

TEST_F(ImportVideoTest, SourceInsideTheFolderUnderAnotherCase) {
  write_file(folder() / "video.MOV", "mine");
  // Source and destination differ only in case; the data ends up in video.mov and no second file
  // remains.
  auto got = import((folder() / "video.MOV").string());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (folder() / "video.mov").string());
  EXPECT_EQ(read_file(*got), "mine");
  EXPECT_EQ(listing(), std::vector<std::string>{"video.mov"});
}

TEST_F(ImportVideoTest, FailedImportKeepsTheEarlierVideo) {
  write_file(folder() / "video.mov", "earlier");
  auto got = import((media() / "missing.mp4").string());
  // The missing source fails with the system's text, and the earlier video.mov is neither removed
  // nor changed.
  EXPECT_TRUE(error_of(got).starts_with("Failed to import video: No such file or directory")) << error_of(got);
  EXPECT_EQ(listing(), std::vector<std::string>{"video.mov"});
  EXPECT_EQ(read_file(folder() / "video.mov"), "earlier");
}

TEST_F(ImportVideoTest, AcrossFileSystemsTheSourceIsCopiedThenRemoved) {
  struct stat shm {}, here {};
  // /dev/shm must be on another device and writable. If it is not, the case cannot arise and the
  // test is skipped.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(tmp_.path().c_str(), &here) != 0 || shm.st_dev == here.st_dev ||
      ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no second writable file system";
  }
  const fs::path source = fs::path("/dev/shm") / ("velmora-import-" + std::to_string(::getpid()) + ".avi");
  write_file(source, std::string(100000, 'v'));
  write_file(folder() / "video.mp4", "earlier");
  auto got = import(source.string());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (folder() / "video.avi").string());
  // All 100000 bytes arrive, the source is gone, and the earlier video.mp4 has been removed.
  EXPECT_EQ(read_file(*got), std::string(100000, 'v'));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(listing(), std::vector<std::string>{"video.avi"});
}

// A folder was once moved in as "video.mp4" (and deleted with the project),
// and an unknown project id got a new folder holding the user's file: both
// are refused and the source stays where it is.
TEST_F(ImportVideoTest, OnlyARegularFileGoesOnlyIntoAnExistingProject) {
  write_file(media() / "clips" / "a.mp4", "a");
  fs::create_directories(folder());
  struct Case {
    std::string source;
    std::string project;
    std::string error;
  };
  // A folder as source is refused, and so is a project id with no project row, whether the path is
  // plain or a file URL.
  const Case cases[] = {
      {(media() / "clips").string(), "p1",
       "Failed to import video: " + (media() / "clips").string() + " is not a regular file"},
      {(media() / "clips" / "a.mp4").string(), "no-such-project",
       "Failed to import video: project no-such-project not found"},
      {"file://" + (media() / "clips" / "a.mp4").string(), "no-such-project",
       "Failed to import video: project no-such-project not found"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(import(c.source, c.project)), c.error) << c.source;
    EXPECT_EQ(read_file(media() / "clips" / "a.mp4"), "a") << c.source;
    EXPECT_TRUE(listing().empty()) << c.source;
    // For the unknown project, no folder must have been created in the workspace.
    EXPECT_FALSE(fs::exists(workspace() / c.project) && c.project != "p1") << c.source;
  }
}

}  // namespace
}  // namespace velmora::store
