// The dialog options as the page sends them: accepted forms, defaults and the
// exact rejection texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "dialogs/options.h"

namespace velmora::dialogs {
namespace {

// Checks how JSON sent by the page becomes open-dialog options, save-dialog options, a message
// kind or message buttons. Each reader returns either the value or an error text, and the tests
// compare that text word for word. Every case goes through parse first, so a typo in a test's JSON
// fails there, with the text shown, instead of looking like a reader error. The cases cover the
// object form and the array form, defaults, unknown keys, which error wins when several fields are
// bad, and how the error count is worked out for arrays that are too short or too long.
Json parse(const std::string& text) {
  auto value = parse_json(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : Json();
}

// One rejection case: the JSON text given to a reader and the exact error it must return. A null
// error is used only in the save cases and means the input must be accepted.
struct ErrorCase {
  const char* json;
  const char* error;
};

TEST(OpenDialogOptions, EmptyObjectGivesTheDefaults) {
  // All three inputs must give the defaults. The second uses keys that differ from real ones only
  // in letter case, plus an unknown key, so matching is case-sensitive and unknown keys are
  // skipped. The third sets every nullable field to null, which counts as not given; filters and
  // multiple reject null, as the rejection cases show.
  for (const char* text : {"{}", R"({"Title":"x","MULTIPLE":5,"other":[1]})", R"({"title":null,"defaultPath":null,"canCreateDirectories":null,"pickerMode":null,"fileAccessMode":null})"}) {
    auto o = read_open_dialog_options(parse(text));
    ASSERT_TRUE(o) << text << ": " << o.error();
    EXPECT_FALSE(o->title);
    EXPECT_TRUE(o->filters.empty());
    EXPECT_FALSE(o->multiple);
    EXPECT_FALSE(o->directory);
    EXPECT_FALSE(o->default_path);
    EXPECT_FALSE(o->recursive);
    // Unset is not the same as false here: the native conversion turns an unset
    // can_create_directories into true.
    EXPECT_FALSE(o->can_create_directories);
    EXPECT_FALSE(o->picker_mode);
    EXPECT_FALSE(o->file_access_mode);
  }
  // The save reader has the same defaults for its four fields.
  auto s = read_save_dialog_options(parse("{}"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->title);
  EXPECT_TRUE(s->filters.empty());
  EXPECT_FALSE(s->default_path);
  EXPECT_FALSE(s->can_create_directories);
}

TEST(OpenDialogOptions, EveryFieldIsRead) {
  // Both filter forms appear in one list: an object with name and extensions, and a two-element
  // array with the same fields in that order. Extension letter case is kept as given, as "MOV"
  // shows.
  auto o = read_open_dialog_options(parse(R"({
    "title": "Scegli", "filters": [{"name": "Video", "extensions": ["mp4", "MOV"]}, ["Tutti", ["*"]]],
    "multiple": true, "directory": true, "defaultPath": "./a//b/", "recursive": true,
    "canCreateDirectories": false, "pickerMode": {"video": null}, "fileAccessMode": "scoped"})"));
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->title, "Scegli");
  ASSERT_EQ(o->filters.size(), 2u);
  EXPECT_EQ(o->filters[0], (DialogFilter{"Video", {"mp4", "MOV"}}));
  EXPECT_EQ(o->filters[1], (DialogFilter{"Tutti", {"*"}}));
  EXPECT_TRUE(o->multiple);
  EXPECT_TRUE(o->directory);
  EXPECT_EQ(o->default_path, std::filesystem::path("./a//b/"));  // unchanged
  EXPECT_TRUE(o->recursive);
  EXPECT_EQ(o->can_create_directories, false);
  // pickerMode also accepts the one-key map form with a null payload; the plain lowercase string
  // form appears in the nine-element array case.
  EXPECT_EQ(o->picker_mode, PickerMode::Video);
  EXPECT_EQ(o->file_access_mode, FileAccessMode::Scoped);
}

TEST(OpenDialogOptions, ArrayFormReadsFieldsInOrder) {
  // Seven elements are enough, because pickerMode and fileAccessMode default to empty when the
  // array ends before them. The order is title, filters, multiple, directory, defaultPath,
  // recursive, canCreateDirectories.
  auto seven = read_open_dialog_options(parse(R"(["T", [["V", ["mp4"]]], true, false, "", false, true])"));
  ASSERT_TRUE(seven) << seven.error();
  EXPECT_EQ(seven->title, "T");
  EXPECT_EQ(seven->filters.size(), 1u);
  EXPECT_TRUE(seven->multiple);
  // An empty string is kept as an empty path rather than counted as absent; the native conversion
  // drops it later.
  EXPECT_EQ(seven->default_path, std::filesystem::path(""));
  EXPECT_EQ(seven->can_create_directories, true);
  EXPECT_FALSE(seven->picker_mode);
  EXPECT_FALSE(seven->file_access_mode);

  // With all nine elements present, the lowercase texts for the last two fields are read as enum
  // values.
  auto nine = read_open_dialog_options(parse(R"([null, [], false, false, null, false, null, "image", "copy"])"));
  ASSERT_TRUE(nine) << nine.error();
  EXPECT_EQ(nine->picker_mode, PickerMode::Image);
  EXPECT_EQ(nine->file_access_mode, FileAccessMode::Copy);

  // The save array order is title, filters, defaultPath, canCreateDirectories.
  auto save = read_save_dialog_options(parse(R"(["T", [], "/tmp/x.mp4", null])"));
  ASSERT_TRUE(save) << save.error();
  EXPECT_EQ(save->default_path, std::filesystem::path("/tmp/x.mp4"));
}

TEST(OpenDialogOptions, Rejections) {
  // A top-level value that is neither object nor array is reported by its type and value. filters,
  // multiple, directory and recursive reject null, unlike the optional fields. Letter case matters
  // in pickerMode and fileAccessMode variant names.
  const ErrorCase cases[] = {
      {"5", "invalid type: integer `5`, expected struct OpenDialogOptions"},
      {"null", "invalid type: null, expected struct OpenDialogOptions"},
      {R"("x")", "invalid type: string \"x\", expected struct OpenDialogOptions"},
      {R"({"filters":null})", "invalid type: null, expected a sequence"},
      {R"({"filters":{}})", "invalid type: map, expected a sequence"},
      {R"({"multiple":null})", "invalid type: null, expected a boolean"},
      {R"({"directory":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"recursive":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"canCreateDirectories":0})", "invalid type: integer `0`, expected a boolean"},
      {R"({"title":5})", "invalid type: integer `5`, expected a string"},
      {R"({"defaultPath":1.5})", "invalid type: floating point `1.5`, expected path string"},
      // Keys are visited in byte order: "multiple" before "title".
      {R"({"title":5,"multiple":7})", "invalid type: integer `7`, expected a boolean"},
      {R"({"multiple":7,"canCreateDirectories":"x"})", "invalid type: string \"x\", expected a boolean"},
      {R"({"filters":[5]})", "invalid type: integer `5`, expected struct DialogFilter"},
      {R"({"filters":[{"name":"V"}]})", "missing field `extensions`"},
      {R"({"filters":[{}]})", "missing field `name`"},
      {R"({"filters":[{"extensions":[]}]})", "missing field `name`"},
      {R"({"filters":[{"name":null,"extensions":[]}]})", "invalid type: null, expected a string"},
      {R"({"filters":[{"name":"V","extensions":null}]})", "invalid type: null, expected a sequence"},
      {R"({"filters":[{"name":"V","extensions":["mp4",4]}]})", "invalid type: integer `4`, expected a string"},
      {R"({"filters":[{"name":"V","extensions":[]},"x"]})", "invalid type: string \"x\", expected struct DialogFilter"},
      {R"({"filters":[[]]})", "invalid length 0, expected struct DialogFilter with 2 elements"},
      {R"({"filters":[["V"]]})", "invalid length 1, expected struct DialogFilter with 2 elements"},
      {R"({"filters":[["V",[],1]]})", "invalid length 3, expected fewer elements in array"},
      {R"({"pickerMode":"Video"})", "unknown variant `Video`, expected one of `document`, `media`, `image`, `video`"},
      {R"({"pickerMode":{}})", "invalid value: map, expected map with a single key"},
      {R"({"pickerMode":{"video":null,"image":null}})", "invalid value: map, expected map with a single key"},
      {R"({"pickerMode":1})", "invalid type: integer `1`, expected string or map"},
      {R"({"pickerMode":[]})", "invalid type: sequence, expected string or map"},
      {R"({"pickerMode":{"video":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"fileAccessMode":"move"})", "unknown variant `move`, expected `copy` or `scoped`"},
      {R"({"fileAccessMode":"Copy"})", "unknown variant `Copy`, expected `copy` or `scoped`"},
      // Array form: the number is the first field that has neither a default
      // nor an element.
      {"[]", "invalid length 0, expected struct OpenDialogOptions with 9 elements"},
      {"[null]", "invalid length 4, expected struct OpenDialogOptions with 9 elements"},
      {"[null, [], false, false]", "invalid length 4, expected struct OpenDialogOptions with 9 elements"},
      {"[null, [], false, false, null]", "invalid length 6, expected struct OpenDialogOptions with 9 elements"},
      {"[null, [], false, false, null, false]", "invalid length 6, expected struct OpenDialogOptions with 9 elements"},
      {"[null, [], false, false, null, false, null, null, null, null]",
       "invalid length 10, expected fewer elements in array"},
      // A bad element is reported before a short array.
      {"[null, null]", "invalid type: null, expected a sequence"},
      {"[5, [], false, false, null, false, null, null, null, 1]", "invalid type: integer `5`, expected a string"},
  };
  // The length rule, worked through: for "[null]" the title is read, then filters, multiple and
  // directory take defaults, and defaultPath at index 4 has neither a default nor an element, so
  // the error says 4. With five elements, recursive takes its default and canCreateDirectories at
  // index 6 stops the read, so the error says 6.
  for (const auto& c : cases) {
    auto o = read_open_dialog_options(parse(c.json));
    ASSERT_FALSE(o) << c.json;
    EXPECT_EQ(o.error(), c.error) << c.json;
  }
}

TEST(SaveDialogOptions, Rejections) {
  // Save arrays follow the same rule. "[]" stops at title (0). "[null]" lets filters default and
  // stops at defaultPath (2). Three elements stop at canCreateDirectories (3).
  const ErrorCase cases[] = {
      {"true", "invalid type: boolean `true`, expected struct SaveDialogOptions"},
      {"[]", "invalid length 0, expected struct SaveDialogOptions with 4 elements"},
      {"[null]", "invalid length 2, expected struct SaveDialogOptions with 4 elements"},
      {"[null, []]", "invalid length 2, expected struct SaveDialogOptions with 4 elements"},
      {"[null, [], null]", "invalid length 3, expected struct SaveDialogOptions with 4 elements"},
      {"[null, [], null, null, 1]", "invalid length 5, expected fewer elements in array"},
      {R"({"defaultPath":[]})", "invalid type: sequence, expected path string"},
      {R"({"multiple":5})", nullptr},  // not a field of save: skipped
  };
  for (const auto& c : cases) {
    auto o = read_save_dialog_options(parse(c.json));
    // A null expected error marks an input that must be accepted, so only success is checked.
    if (!c.error) {
      EXPECT_TRUE(o) << c.json;
      continue;
    }
    ASSERT_FALSE(o) << c.json;
    EXPECT_EQ(o.error(), c.error) << c.json;
  }
}

TEST(MessageKind, TextInAnyCase) {
  // Error, warning and info match in any letter case. Any other string, including an empty one,
  // falls back to Info instead of failing. A non-ASCII letter does not match its ASCII look-alike.
  const std::pair<const char*, MessageKind> cases[] = {
      {R"("ERROR")", MessageKind::Error},  {R"("error")", MessageKind::Error},
      {R"("Warning")", MessageKind::Warning}, {R"("info")", MessageKind::Info},
      {R"("fatal")", MessageKind::Info},   {R"("")", MessageKind::Info},
      {R"("ERRÖR")", MessageKind::Info},
  };
  for (const auto& [text, kind] : cases) {
    auto k = read_message_kind(parse(text));
    ASSERT_TRUE(k) << text;
    EXPECT_EQ(*k, kind) << text;
  }
  // Only non-string input fails. The one-key map form that the button reader accepts is rejected
  // here.
  EXPECT_EQ(read_message_kind(parse("2")).error(), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(read_message_kind(parse(R"({"Error":null})")).error(), "invalid type: map, expected a string");
}

TEST(MessageDialogButtons, Forms) {
  // A unit variant comes either as a bare string or as a one-key map with null. Custom variants
  // need the map form with a string, or an array of labels. Quotes and non-ASCII text in labels
  // are kept intact.
  const std::pair<const char*, MessageDialogButtons> cases[] = {
      {R"("Ok")", buttons::Ok{}},
      {R"("OkCancel")", buttons::OkCancel{}},
      {R"({"OkCancel":null})", buttons::OkCancel{}},
      {R"("YesNo")", buttons::YesNo{}},
      {R"("YesNoCancel")", buttons::YesNoCancel{}},
      {R"({"OkCustom":"Salva_e \"esci\""})", buttons::OkCustom{"Salva_e \"esci\""}},
      {R"({"OkCancelCustom":["Sì","No"]})", buttons::OkCancelCustom{"Sì", "No"}},
      {R"({"YesNoCancelCustom":["a","b","c"]})", buttons::YesNoCancelCustom{"a", "b", "c"}},
  };
  for (const auto& [text, expected] : cases) {
    auto b = read_message_dialog_buttons(parse(text));
    ASSERT_TRUE(b) << text << ": " << b.error();
    // The reader returns an optional inside the result. A JSON null means no buttons were given,
    // which is a success with nothing inside, so a real value needs two dereferences.
    ASSERT_TRUE(*b) << text;
    EXPECT_EQ(**b, expected) << text;
  }
  auto none = read_message_dialog_buttons(parse("null"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST(MessageDialogButtons, Rejections) {
  // Variant names are matched case-sensitively. A custom variant given as a bare string fails as a
  // unit variant, and an empty label array is reported as null. Once the expected labels are read,
  // any extra element is a length error whatever its type.
  const ErrorCase cases[] = {
      {R"("okcancel")",
       "unknown variant `okcancel`, expected one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel`, `OkCustom`, "
       "`OkCancelCustom`, `YesNoCancelCustom`"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"true", "invalid type: boolean `true`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"Ok":null,"YesNo":null})", "invalid value: map, expected map with a single key"},
      {R"({"Ok":"x"})", "invalid type: string \"x\", expected unit"},
      {R"("OkCustom")", "invalid type: unit variant, expected newtype variant"},
      {R"({"OkCustom":null})", "invalid type: null, expected a string"},
      {R"({"OkCustom":["a"]})", "invalid type: sequence, expected a string"},
      {R"("OkCancelCustom")", "invalid type: unit variant, expected tuple variant"},
      {R"("YesNoCancelCustom")", "invalid type: unit variant, expected tuple variant"},
      {R"({"OkCancelCustom":"a"})", "invalid type: string \"a\", expected tuple variant"},
      {R"({"OkCancelCustom":null})", "invalid type: null, expected tuple variant"},
      {R"({"OkCancelCustom":[]})", "invalid type: null, expected tuple variant MessageDialogButtons::OkCancelCustom"},
      {R"({"YesNoCancelCustom":[]})",
       "invalid type: null, expected tuple variant MessageDialogButtons::YesNoCancelCustom"},
      {R"({"OkCancelCustom":["a"]})",
       "invalid length 1, expected tuple variant MessageDialogButtons::OkCancelCustom with 2 elements"},
      {R"({"YesNoCancelCustom":["a","b"]})",
       "invalid length 2, expected tuple variant MessageDialogButtons::YesNoCancelCustom with 3 elements"},
      {R"({"OkCancelCustom":["a","b","c"]})", "invalid length 3, expected fewer elements in array"},
      {R"({"OkCancelCustom":["a",1]})", "invalid type: integer `1`, expected a string"},
      // Labels are read before the length is judged.
      {R"({"OkCancelCustom":[1,"b","c"]})", "invalid type: integer `1`, expected a string"},
      {R"({"OkCancelCustom":["a","b",1]})", "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    auto b = read_message_dialog_buttons(parse(c.json));
    ASSERT_FALSE(b) << c.json;
    EXPECT_EQ(b.error(), c.error) << c.json;
  }
}

}  // namespace
}  // namespace velmora::dialogs
