// The records passed between the dialog commands, the hand-over to the main
// thread and the native dialogs: the plugin's state, the two dialog requests,
// the answer of a message dialog and the plugin's error.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "dialogs/native_parent.h"
#include "dialogs/options.h"

namespace velmora::shell {
class App;
}

namespace velmora::dialogs {

// The plugin's managed state: one per application, registered at setup.
struct DialogHandle {
  shell::App* app = nullptr;
};
std::shared_ptr<DialogHandle> new_dialog_handle(shell::App& app);

struct MessageDialogRequest {
  std::shared_ptr<shell::App> app;
  std::string title;
  std::string message;
  MessageKind kind = MessageKind::Info;
  MessageDialogButtons buttons = buttons::Ok{};
  NativeParent parent;
};

struct FileDialogRequest {
  std::shared_ptr<shell::App> app;
  std::vector<DialogFilter> filters;
  std::optional<std::filesystem::path> starting_directory;
  std::optional<std::string> file_name;
  std::optional<std::string> title;
  NativeParent parent;
  std::optional<bool> can_create_directories;
  // Carried along; no effect on the native dialogs.
  std::optional<PickerMode> picker_mode;
  std::optional<FileAccessMode> file_access_mode;
};

void set_starting_directory(FileDialogRequest& request, std::filesystem::path path);
void add_file_filter(FileDialogRequest& request, std::string_view name, const std::vector<std::string>& extensions);

// What the native message dialog reports.
namespace native_answer {
struct Yes {};
struct No {};
struct Ok {};
struct Cancel {};
struct Custom {
  std::string text;
};
}  // namespace native_answer
using NativeMessageAnswer =
    std::variant<native_answer::Yes, native_answer::No, native_answer::Ok, native_answer::Cancel, native_answer::Custom>;

// The value of the message command.
struct MessageDialogAnswer {
  enum class Kind { Yes, No, Ok, Cancel, Custom };
  Kind kind = Kind::Ok;
  std::string custom;  // Custom only

  bool operator==(const MessageDialogAnswer&) const = default;
};

// A custom button set answers with the pressed button's own label; the
// standard sets with the plain words.
MessageDialogAnswer map_message_answer(const NativeMessageAnswer& answer, const MessageDialogButtons& buttons);

// One JSON string: "Yes", "No", "Ok", "Cancel" or the custom label.
std::string write_message_answer(const MessageDialogAnswer& answer);

// The plugin's error: the wrapped error's text, unchanged.
struct DialogError {
  enum class Kind { ShellError, IoError, ScopeError };
  Kind kind = Kind::ShellError;
  std::string text;
};
// The error as the call's rejection: a JSON string holding its text.
Json dialog_error_to_string(const DialogError& error);

}  // namespace velmora::dialogs
