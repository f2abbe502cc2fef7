// Requests, answers and paths: the answer mapping under every button set, the
// default path rules, the plain form of picked paths, the written results and
// the conversion into native dialog descriptions.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/json.h"
#include "dialogs/native_dialogs.h"
#include "dialogs/paths.h"
#include "dialogs/requests.h"
#include "support/temp_dir.h"

namespace velmora::dialogs {
namespace {

namespace fs = std::filesystem;
using Kind = MessageDialogAnswer::Kind;

// Checks what happens after the options are read. A native dialog answer is mapped to the answer
// the page gets under each button set, and GTK response codes become native answers. Answers and
// picked paths are written as JSON, a file request is filled from a default path, and the
// extended-length prefix is stripped from picked Windows paths. Requests are also converted into
// native dialog descriptions. plain and label build expected answers: a fixed kind with no text,
// or a Custom kind carrying the button text.
MessageDialogAnswer plain(Kind kind) { return {kind, {}}; }
MessageDialogAnswer label(std::string text) { return {Kind::Custom, std::move(text)}; }

TEST(AnswerMapping, EveryNativeAnswerUnderEveryButtonSet) {
  const MessageDialogButtons ok = buttons::Ok{}, ok_cancel = buttons::OkCancel{}, yes_no = buttons::YesNo{},
                             yes_no_cancel = buttons::YesNoCancel{}, ok_custom = buttons::OkCustom{"O"},
                             ok_cancel_custom = buttons::OkCancelCustom{"O", "C"},
                             yes_no_cancel_custom = buttons::YesNoCancelCustom{"Y", "N", "C"};
  const NativeMessageAnswer yes = native_answer::Yes{}, no = native_answer::No{}, okay = native_answer::Ok{},
                            cancel = native_answer::Cancel{}, custom = native_answer::Custom{"t"};
  struct Row {
    // The rows refer to the variants declared above, so those variants must outlive the rows,
    // which they do inside this test.
    const NativeMessageAnswer& native;
    const MessageDialogButtons& set;
    MessageDialogAnswer expected;
  };
  // A native answer becomes a custom label only when the set has a custom button in that role: Yes
  // and No only under YesNoCancelCustom, Ok under OkCustom and OkCancelCustom, and Cancel under
  // the two custom sets that have a cancel button. Everywhere else the plain kind passes through,
  // even when the set has no such button, as with Yes under Ok.
  const Row rows[] = {
      // Yes
      {yes, ok, plain(Kind::Yes)},
      {yes, ok_cancel, plain(Kind::Yes)},
      {yes, yes_no, plain(Kind::Yes)},
      {yes, yes_no_cancel, plain(Kind::Yes)},
      {yes, ok_custom, plain(Kind::Yes)},
      {yes, ok_cancel_custom, plain(Kind::Yes)},
      {yes, yes_no_cancel_custom, label("Y")},
      // No
      {no, ok, plain(Kind::No)},
      {no, ok_cancel, plain(Kind::No)},
      {no, yes_no, plain(Kind::No)},
      {no, yes_no_cancel, plain(Kind::No)},
      {no, ok_custom, plain(Kind::No)},
      {no, ok_cancel_custom, plain(Kind::No)},
      {no, yes_no_cancel_custom, label("N")},
      // Ok
      {okay, ok, plain(Kind::Ok)},
      {okay, ok_cancel, plain(Kind::Ok)},
      {okay, yes_no, plain(Kind::Ok)},
      {okay, yes_no_cancel, plain(Kind::Ok)},
      {okay, ok_custom, label("O")},
      {okay, ok_cancel_custom, label("O")},
      {okay, yes_no_cancel_custom, plain(Kind::Ok)},
      // Cancel
      {cancel, ok, plain(Kind::Cancel)},
      {cancel, ok_cancel, plain(Kind::Cancel)},
      {cancel, yes_no, plain(Kind::Cancel)},
      {cancel, yes_no_cancel, plain(Kind::Cancel)},
      {cancel, ok_custom, plain(Kind::Cancel)},
      {cancel, ok_cancel_custom, label("C")},
      {cancel, yes_no_cancel_custom, label("C")},
      // A custom answer keeps its own text everywhere.
      {custom, ok, label("t")},
      {custom, ok_cancel, label("t")},
      {custom, yes_no, label("t")},
      {custom, yes_no_cancel, label("t")},
      {custom, ok_custom, label("t")},
      {custom, ok_cancel_custom, label("t")},
      {custom, yes_no_cancel_custom, label("t")},
  };
  // The counter names the failing row in the failure message.
  int i = 0;
  for (const Row& row : rows) {
    EXPECT_EQ(map_message_answer(row.native, row.set), row.expected) << "row " << i;
    ++i;
  }
}

TEST(AnswerMapping, GtkResponsesAsNativeAnswers) {
  // Closing the dialog in any other way (window manager, Escape, destroyed)
  // counts as Cancel.
  EXPECT_TRUE(std::holds_alternative<native_answer::Ok>(native_answer_for_response(-5)));      // OK
  EXPECT_TRUE(std::holds_alternative<native_answer::Cancel>(native_answer_for_response(-6)));  // CANCEL
  EXPECT_TRUE(std::holds_alternative<native_answer::Yes>(native_answer_for_response(-8)));     // YES
  EXPECT_TRUE(std::holds_alternative<native_answer::No>(native_answer_for_response(-9)));      // NO
  // Every code apart from the four mapped above gives Cancel, including the accept code and codes
  // outside the known range.
  for (int other : {-4 /* DELETE_EVENT */, -7 /* CLOSE */, -1 /* NONE */, -3 /* ACCEPT */, 0, 42}) {
    EXPECT_TRUE(std::holds_alternative<native_answer::Cancel>(native_answer_for_response(other))) << other;
  }
}

TEST(MessageAnswer, WrittenAsOneJsonString) {
  // Plain kinds are written as their name inside a JSON string. A custom label is escaped so that
  // parsing the output gives back the exact text, including quotes, backslash, newline and
  // non-ASCII letters.
  EXPECT_EQ(write_message_answer(plain(Kind::Yes)), "\"Yes\"");
  EXPECT_EQ(write_message_answer(plain(Kind::No)), "\"No\"");
  EXPECT_EQ(write_message_answer(plain(Kind::Ok)), "\"Ok\"");
  EXPECT_EQ(write_message_answer(plain(Kind::Cancel)), "\"Cancel\"");
  const std::string tricky = "Sì \"subito\" \\ a_b\n";
  auto text = write_message_answer(label(tricky));
  auto back = parse_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get<std::string>(), tricky);
  // A dialog error becomes a JSON string holding only its message; the error kind is not included.
  EXPECT_EQ(dialog_error_to_string(DialogError{DialogError::Kind::ScopeError, "not allowed"}), Json("not allowed"));
}

TEST(FileDialogRequest, FiltersAndStartingDirectory) {
  // Filters are appended in call order, a filter with no extensions is kept, and a later starting
  // directory replaces the earlier one.
  FileDialogRequest request;
  add_file_filter(request, "Video", {"mp4", "MOV"});
  add_file_filter(request, "Nothing", {});
  set_starting_directory(request, "/a");
  set_starting_directory(request, "/b");
  ASSERT_EQ(request.filters.size(), 2u);
  EXPECT_EQ(request.filters[0], (DialogFilter{"Video", {"mp4", "MOV"}}));
  EXPECT_TRUE(request.filters[1].extensions.empty());
  EXPECT_EQ(request.starting_directory, fs::path("/b"));
}

// Creates a folder holding one file, plus a symlink to that folder, in a temporary directory. It
// then makes that directory the current one so that relative cases resolve inside it.
class DefaultPath : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "folder");
    std::ofstream(dir_ / "folder" / "clip.mp4") << "x";
    fs::create_directory_symlink(dir_ / "folder", dir_ / "link");
    previous_ = fs::current_path();
    fs::current_path(dir_);
  }
  void TearDown() override {
    // The previous current directory is restored before tmp_ is destroyed, so later tests don't
    // run inside a removed folder.
    fs::current_path(previous_);
  }
  FileDialogRequest apply(const fs::path& path) {
    FileDialogRequest request;
    apply_default_path(request, path);
    return request;
  }
  test_support::TempDir tmp_;
  // This is initialised from tmp_, so tmp_ must stay declared above it.
  const fs::path dir_ = tmp_.path();
  fs::path previous_;
};

TEST_F(DefaultPath, StartingFolderAndFileName) {
  const std::string d = dir_.native();
  struct Case {
    std::string path;
    std::optional<std::string> directory;
    std::optional<std::string> name;
  };
  // A path naming an existing folder, with links followed, becomes the starting folder in normal
  // form. Any other path is split into its parent as the folder and its last part as the file
  // name. A bare name has no parent, so only the name is set. Relative paths stay relative. Paths
  // with no final name, such as root or one ending in "..", are kept whole as the folder. A byte
  // that is not valid UTF-8 in the name is replaced.
  const Case cases[] = {
      {d + "/folder", d + "/folder", std::nullopt},            // an existing folder
      {d + "//folder/./", d + "/folder", std::nullopt},        // the same, written loosely
      {d + "/link", d + "/link", std::nullopt},                // a link to a folder is followed
      {d + "/folder/clip.mp4", d + "/folder", "clip.mp4"},     // an existing file
      {d + "/folder/new.mp4", d + "/folder", "new.mp4"},       // a missing file in a folder
      {d + "/missing/x/out.mp4", d + "/missing/x", "out.mp4"}, // nothing there at all
      {"out.mp4", std::nullopt, "out.mp4"},                    // a bare name: no folder
      {"folder", "folder", std::nullopt},                      // relative to the current folder
      {"./out.mp4", ".", "out.mp4"},
      {"/", "/", std::nullopt},
      {"/nowhere/..", "/nowhere/..", std::nullopt},            // no final name
      {"", "", std::nullopt},                                  // empty: treated as none later
      {"/out.mp4", "/", "out.mp4"},
      {d + "/bad\xff.mp4", d, "bad\xEF\xBF\xBD.mp4"},          // the name as lossy text
  };
  for (const Case& c : cases) {
    FileDialogRequest request = apply(c.path);
    // Native strings are compared so that the exact text is checked rather than path equality.
    EXPECT_EQ(request.starting_directory ? std::optional<std::string>(request.starting_directory->native())
                                         : std::nullopt,
              c.directory)
        << c.path;
    EXPECT_EQ(request.file_name, c.name) << c.path;
  }
}

TEST(PickedPaths, ExtendedLengthPrefixIsDroppedOnlyWhereSafe) {
  const std::string long_name(250, 'a');
  const std::pair<std::string, std::string> cases[] = {
      {R"(\\?\C:\Video\clip.mp4)", R"(C:\Video\clip.mp4)"},
      {R"(\\?\c:\)", R"(c:\)"},
      {R"(\\?\D:)", R"(D:)"},
      {R"(\\?\C:\con.txt)", R"(\\?\C:\con.txt)"},
      {R"(\\?\C:\dir\Con)", R"(\\?\C:\dir\Con)"},
      {R"(\\?\C:\LPT9.tar.gz)", R"(C:\LPT9.tar.gz)"},  // stem "LPT9.tar" is not reserved
      {R"(\\?\C:\nul .txt)", R"(\\?\C:\nul .txt)"},    // trailing spaces of the stem are ignored
      {R"(\\?\C:\com10)", R"(C:\com10)"},
      {R"(\\?\C:\.con)", R"(C:\.con)"},                // a leading dot: its own stem
      {R"(\\?\C:\name.)", R"(\\?\C:\name.)"},
      {R"(\\?\C:\name )", R"(\\?\C:\name )"},
      {R"(\\?\C:\a\..\b)", R"(\\?\C:\a\..\b)"},
      {R"(\\?\C:\a\.\b)", R"(\\?\C:\a\.\b)"},
      {R"(\\?\C:\a\\b)", R"(\\?\C:\a\\b)"},
      {R"(\\?\C:\a?b)", R"(\\?\C:\a?b)"},
      {R"(\\?\UNC\server\share\x)", R"(\\?\UNC\server\share\x)"},
      {R"(\\?\Volume{x}\y)", R"(\\?\Volume{x}\y)"},
      {R"(\\.\C:\x)", R"(\\.\C:\x)"},
      {R"(\\?\1:\x)", R"(\\?\1:\x)"},
      {R"(\\?\C:x)", R"(\\?\C:x)"},
      {"/home/user/clip.mp4", "/home/user/clip.mp4"},
      {R"(\\?\C:\)" + long_name, R"(C:\)" + long_name},
      {R"(\\?\C:\)" + long_name + R"(\)" + long_name, R"(\\?\C:\)" + long_name + R"(\)" + long_name},
      {R"(\\?\C:\)" + std::string(256, 'b'), R"(\\?\C:\)" + std::string(256, 'b')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(simplify_picked_path(in).native(), out) << in;
  // collect_picked_paths applies the same rule to each path and keeps the input order.
  auto list = collect_picked_paths({R"(\\?\C:\a)", "/b", R"(\\?\C:\con)"});
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0], fs::path(R"(C:\a)"));
  EXPECT_EQ(list[1], fs::path("/b"));
  EXPECT_EQ(list[2], fs::path(R"(\\?\C:\con)"));
}

TEST(PickedPaths, WrittenResults) {
  using One = std::optional<fs::path>;
  using Many = std::optional<std::vector<fs::path>>;
  // Results are JSON text: no result is null, one path is a string, and several paths are an array
  // in the given order, unsorted.
  EXPECT_EQ(write_open_result(One()).value(), "null");
  EXPECT_EQ(write_open_result(Many()).value(), "null");
  EXPECT_EQ(write_open_result(One("/v/a \"b\".mp4")).value(), R"("/v/a \"b\".mp4")");
  EXPECT_EQ(write_open_result(Many(std::vector<fs::path>{"/b", "/a"})).value(), R"(["/b","/a"])");
  EXPECT_EQ(write_save_result(std::nullopt).value(), "null");
  EXPECT_EQ(write_save_result(fs::path("/x/ü.mp4")).value(), "\"/x/ü.mp4\"");

  // A name that is not UTF-8 fails the call, for a list too.
  const fs::path bad("/v/bad\xff.mp4");
  EXPECT_EQ(write_open_result(One(bad)).error(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(write_open_result(Many(std::vector<fs::path>{"/ok", bad})).error(),
            "path contains invalid UTF-8 characters");
  EXPECT_EQ(write_save_result(bad).error(), "path contains invalid UTF-8 characters");
}

TEST(NativeConversion, FileDialogDescription) {
  // The conversion passes title, file name and starting folder through without touching the
  // filesystem, keeps filter order and extension order, and turns an unset can_create_directories
  // into true.
  FileDialogRequest request;
  request.title = "Scegli";
  request.file_name = "out.mp4";
  add_file_filter(request, "B", {"z", "a"});
  add_file_filter(request, "A", {"m"});
  request.picker_mode = PickerMode::Video;
  set_starting_directory(request, "/does/not/exist");
  NativeFileDialog d = to_native_file_dialog(request);
  EXPECT_EQ(d.title, "Scegli");
  EXPECT_EQ(d.file_name, "out.mp4");
  EXPECT_EQ(d.starting_directory, fs::path("/does/not/exist"));  // passed on unchanged
  ASSERT_EQ(d.filters.size(), 2u);
  EXPECT_EQ(d.filters[0], (DialogFilter{"B", {"z", "a"}}));
  EXPECT_EQ(d.filters[1], (DialogFilter{"A", {"m"}}));
  EXPECT_TRUE(d.can_create_directories);  // none given

  // An explicit false is kept.
  request.can_create_directories = false;
  set_starting_directory(request, "");
  d = to_native_file_dialog(request);
  EXPECT_FALSE(d.can_create_directories);
  EXPECT_FALSE(d.starting_directory);  // an empty path is no starting folder
}

TEST(NativeConversion, MessageDialogDescription) {
  // An empty title stays empty, and the message, kind and buttons are carried over as given.
  MessageDialogRequest request;
  request.title = "";
  request.message = "Testo";
  request.kind = MessageKind::Error;
  request.buttons = buttons::YesNoCancelCustom{"Sì", "No", "Annulla"};
  NativeMessageDialog d = to_native_message_dialog(request);
  EXPECT_EQ(d.title, "");
  EXPECT_EQ(d.description, "Testo");
  EXPECT_EQ(d.level, MessageKind::Error);
  EXPECT_EQ(d.buttons, (MessageDialogButtons(buttons::YesNoCancelCustom{"Sì", "No", "Annulla"})));
}

TEST(NativeConversion, ExtensionPatternsIgnoreLetterCase) {
  // Each letter becomes a bracket holding its lower and upper forms, so the pattern matches any
  // case. Digits and "*" stay as they are, and "[" and "]" are each wrapped in brackets so they
  // match literally. For "mp4": m gives [mM], p gives [pP], and 4 stays.
  EXPECT_EQ(extension_pattern("mp4"), "*.[mM][pP]4");
  EXPECT_EQ(extension_pattern("MOV"), "*.[mM][oO][vV]");
  EXPECT_EQ(extension_pattern("*"), "*.*");
  EXPECT_EQ(extension_pattern("a[1]"), "*.[aA][[]1[]]");
}

}  // namespace
}  // namespace velmora::dialogs
