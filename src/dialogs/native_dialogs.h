// The GTK side of the dialogs: a request becomes a description, and a
// description a native dialog that is started on the main thread and reports
// its outcome, exactly once, on a channel that any thread may wait on.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "dialogs/requests.h"

namespace velmora::dialogs {

struct NativeFileDialog {
  std::optional<std::string> title;
  std::optional<std::filesystem::path> starting_directory;
  std::optional<std::string> file_name;
  std::vector<DialogFilter> filters;
  NativeParent parent;
  bool can_create_directories = true;
};

struct NativeMessageDialog {
  std::string title;
  std::string description;
  MessageKind level = MessageKind::Info;
  MessageDialogButtons buttons = buttons::Ok{};
  NativeParent parent;
  // The cancelling button is the default (Enter) and has the focus, for a
  // question whose other answer cannot be taken back. Escape always cancels.
  bool cancel_is_default = false;
};

NativeFileDialog to_native_file_dialog(FileDialogRequest request);
NativeMessageDialog to_native_message_dialog(MessageDialogRequest request);

enum class FileOperation { PickFile, PickFiles, PickFolder, PickFolders, SaveFile };

// Nothing when the dialog was cancelled or closed, else the chosen items in
// the dialog's order (one item for the single-item operations).
using NativeFileResult = std::optional<std::vector<std::filesystem::path>>;

// A started dialog. `completion` receives its outcome once: the user's
// answer, or a cancellation when the dialog is closed by the window manager
// or destroyed with its parent. `abandon` (main thread) closes a dialog that
// nobody will wait for, completing it as cancelled.
template <class T>
struct PendingDialog {
  Receiver<T> completion;
  std::function<void()> abandon;
};

// Main thread only; both return at once, with the dialog shown.
PendingDialog<NativeFileResult> start_file_dialog(NativeFileDialog dialog, FileOperation operation);
PendingDialog<NativeMessageAnswer> start_message_dialog(NativeMessageDialog dialog);

// The glob that matches files with this extension in any letter case:
// "mp4" -> "*.[mM][pP]4".
std::string extension_pattern(std::string_view extension);

// A GtkResponseType of a message dialog as the native answer; closing the
// dialog any other way counts as Cancel.
NativeMessageAnswer native_answer_for_response(int response_id);

}  // namespace velmora::dialogs
