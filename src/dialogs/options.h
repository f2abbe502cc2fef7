// The options of the dialog commands as the page sends them, and their readers.
// Records come as an object (keys in any order, unknown keys skipped) or as an
// array of their fields in declaration order; enumerations as a text or as an
// object with one key. Every rejection carries the JSON reader's own text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace velmora::dialogs {

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot, in the order given

  bool operator==(const DialogFilter&) const = default;
};

enum class PickerMode { Document, Media, Image, Video };
enum class FileAccessMode { Copy, Scoped };

struct OpenDialogOptions {
  std::optional<std::string> title;
  std::vector<DialogFilter> filters;
  bool multiple = false;
  bool directory = false;
  std::optional<std::filesystem::path> default_path;
  bool recursive = false;
  std::optional<bool> can_create_directories;
  std::optional<PickerMode> picker_mode;
  std::optional<FileAccessMode> file_access_mode;
};

struct SaveDialogOptions {
  std::optional<std::string> title;
  std::vector<DialogFilter> filters;
  std::optional<std::filesystem::path> default_path;
  std::optional<bool> can_create_directories;
};

// Its order numbers are the native dialog's levels.
enum class MessageKind { Info = 0, Warning = 1, Error = 2 };

// The button set of a message dialog; the custom sets carry their labels.
namespace buttons {
struct Ok {
  bool operator==(const Ok&) const = default;
};
struct OkCancel {
  bool operator==(const OkCancel&) const = default;
};
struct YesNo {
  bool operator==(const YesNo&) const = default;
};
struct YesNoCancel {
  bool operator==(const YesNoCancel&) const = default;
};
struct OkCustom {
  std::string ok;
  bool operator==(const OkCustom&) const = default;
};
struct OkCancelCustom {
  std::string ok, cancel;
  bool operator==(const OkCancelCustom&) const = default;
};
struct YesNoCancelCustom {
  std::string yes, no, cancel;
  bool operator==(const YesNoCancelCustom&) const = default;
};
}  // namespace buttons

using MessageDialogButtons =
    std::variant<buttons::Ok, buttons::OkCancel, buttons::YesNo, buttons::YesNoCancel, buttons::OkCustom,
                 buttons::OkCancelCustom, buttons::YesNoCancelCustom>;

Result<OpenDialogOptions> read_open_dialog_options(const Json& value);
Result<SaveDialogOptions> read_save_dialog_options(const Json& value);
Result<DialogFilter> read_dialog_filter(const Json& value);
// The elements of an array of filters.
Result<std::vector<DialogFilter>> read_dialog_filter_list(const Json& elements);

// A text only; "error" and "warning" in any letter case, every other text Info.
Result<MessageKind> read_message_kind(const Json& value);
// Null gives none.
Result<std::optional<MessageDialogButtons>> read_message_dialog_buttons(const Json& value);
Result<std::optional<PickerMode>> read_picker_mode(const Json& value);
Result<std::optional<FileAccessMode>> read_file_access_mode(const Json& value);

}  // namespace velmora::dialogs
