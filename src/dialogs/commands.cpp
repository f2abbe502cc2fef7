/*
 * Command bodies for message, open and save dialogs. Each one reads the payload through
 * shell::Call, builds a request, blocks in a dialog_threads call and then settles the responder
 * with JSON or a rejection. Argument errors are rejected with shell::Call's own text. A dialog
 * failure is wrapped as a ShellError DialogError. A failure to write the result is passed on
 * unchanged. Open and save build their common request fields through new_file_request, and picked
 * paths are simplified before they are written.
 */
#include "dialogs/commands.h"

#include <fmt/format.h>

#include <utility>

#include "common/json_write.h"
#include "dialogs/dialog_threads.h"
#include "dialogs/options.h"
#include "dialogs/paths.h"
#include "dialogs/requests.h"
#include "shell/call.h"
#include "shell/shell.h"

namespace velmora::dialogs {

namespace {

void reject_dialog_error(DialogCall& call, std::string text) {
  // The raw text is wrapped as a ShellError and rejected in its string form.
  call.responder.reject(dialog_error_to_string(DialogError{DialogError::Kind::ShellError, std::move(text)}));
}

void settle_written(DialogCall& call, const Result<std::string>& written) {
  if (written) {
    call.responder.resolve_json_text(*written);
  } else {
    // A result that could not be serialised is rejected with the writer's error text unchanged.
    call.responder.reject(std::string_view(written.error()));
  }
}

// Steps shared by open and save: the window, title, default path and
// can-create-directories setting, then the filters.
FileDialogRequest new_file_request(DialogCall& call, const std::optional<std::string>& title,
                                   const std::optional<std::filesystem::path>& default_path,
                                   std::optional<bool> can_create_directories) {
  // Each option overrides the request's default only when the caller gave it.
  FileDialogRequest request;
  request.app = call.app;
  request.parent = call.parent;
  if (title) request.title = *title;
  if (default_path) apply_default_path(request, *default_path);
  if (can_create_directories) request.can_create_directories = *can_create_directories;
  return request;
}

}  // namespace

// The default product name of shell::Identity.
std::string application_name() { return shell::Identity{}.product_name; }

void message_command(DialogCall& call) {
  shell::Call args(call.command, call.payload, call.app);
  args.state<DialogHandle>("dialog");  // the managed state comes first, as the shell injects it
  auto title = args.optional_text("title");
  auto message = args.text("message");
  auto kind = args.optional_record("kind", read_message_kind);
  auto buttons = args.optional_record("buttons", read_message_dialog_buttons);
  // A single check after all the reads: every argument is read first, then any failure rejects the
  // call before a dialog is shown.
  if (args.failed()) {
    call.responder.reject(std::string_view(args.error()));
    return;
  }

  MessageDialogRequest request;
  request.app = call.app;
  // A message dialog without a title is titled with the application's name, and one without a kind
  // is Info.
  request.title = title ? *title : application_name();
  request.message = std::move(message);
  request.kind = kind ? *kind : MessageKind::Info;
  // The buttons are taken only when the field is present and its value is non-empty; otherwise the
  // request keeps its default buttons.
  if (buttons && *buttons) request.buttons = std::move(**buttons);
  request.parent = call.parent;

  // Blocks this thread until the user answers or the dialog fails.
  auto answer = show_message_blocking(std::move(request));
  if (!answer) {
    reject_dialog_error(call, answer.error());
    return;
  }
  call.responder.resolve_json_text(write_message_answer(*answer));
}

void open_command(DialogCall& call) {
  shell::Call args(call.command, call.payload, call.app);
  args.state<DialogHandle>("dialog");  // the managed state comes first, as the shell injects it
  auto options = args.record("options", read_open_dialog_options);
  if (args.failed()) {
    call.responder.reject(std::string_view(args.error()));
    return;
  }

  FileDialogRequest request =
      new_file_request(call, options.title, options.default_path, options.can_create_directories);
  // The picker mode and access mode are set only when given, like the other options.
  if (options.picker_mode) request.picker_mode = options.picker_mode;
  for (const DialogFilter& filter : options.filters) add_file_filter(request, filter.name, filter.extensions);
  if (options.file_access_mode) request.file_access_mode = options.file_access_mode;

  // No file-access scope service is registered, so picked paths go back as
  // they are, simplified.
  OpenDialogResult result;
  // multiple selects the plural pickers and directory selects folders, so the four combinations
  // map to four blocking calls.
  if (options.multiple) {
    auto picked = options.directory ? pick_folders_blocking(std::move(request)) : pick_files_blocking(std::move(request));
    // Rejects and returns in one statement, since reject_dialog_error returns void.
    if (!picked) return reject_dialog_error(call, picked.error());
    // A cancelled dialog gives an empty optional, which is written as it is; only actual picks are
    // collected or simplified.
    if (*picked) **picked = collect_picked_paths(std::move(**picked));
    result = std::move(*picked);
  } else {
    auto picked = options.directory ? pick_folder_blocking(std::move(request)) : pick_file_blocking(std::move(request));
    if (!picked) return reject_dialog_error(call, picked.error());
    if (*picked) **picked = simplify_picked_path(**picked);
    result = std::move(*picked);
  }
  settle_written(call, write_open_result(result));
}

void save_command(DialogCall& call) {
  shell::Call args(call.command, call.payload, call.app);
  args.state<DialogHandle>("dialog");  // the managed state comes first, as the shell injects it
  auto options = args.record("options", read_save_dialog_options);
  if (args.failed()) {
    call.responder.reject(std::string_view(args.error()));
    return;
  }

  FileDialogRequest request =
      new_file_request(call, options.title, options.default_path, options.can_create_directories);
  for (const DialogFilter& filter : options.filters) add_file_filter(request, filter.name, filter.extensions);

  // A save dialog is always a single pick, so the path is simplified like a single open.
  auto picked = save_file_blocking(std::move(request));
  if (!picked) return reject_dialog_error(call, picked.error());
  if (*picked) **picked = simplify_picked_path(**picked);
  settle_written(call, write_save_result(*picked));
}

}  // namespace velmora::dialogs
