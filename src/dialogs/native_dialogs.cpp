/*
 * Turns dialog requests into GTK dialog descriptions and shows them as GTK file choosers or
 * message dialogs, each reporting its outcome on a channel. Each started dialog has a heap state
 * object that holds a shared_ptr to itself (keep_alive) until its finish function runs. The
 * response, parent-destroy and abandon paths all lead to that finish function, whose done flag
 * lets only the first outcome through. Finishing sends the result, drops the sender, disconnects
 * the handlers tied to the state, releases GTK objects, and then frees the state. The start
 * functions run on the main thread; their abandon closure holds only a weak pointer.
 */
#include "dialogs/native_dialogs.h"

#include <gtk/gtk.h>

#include <cctype>
#include <memory>
#include <system_error>
#include <utility>

namespace velmora::dialogs {

namespace fs = std::filesystem;

NativeFileDialog to_native_file_dialog(FileDialogRequest request) {
  NativeFileDialog dialog;
  dialog.title = std::move(request.title);
  // An empty starting directory counts as none, so start_file_dialog never sets the chooser's
  // folder to an empty path.
  if (request.starting_directory && !request.starting_directory->empty()) {
    dialog.starting_directory = std::move(request.starting_directory);
  }
  dialog.file_name = std::move(request.file_name);
  dialog.filters = std::move(request.filters);
  dialog.parent = std::move(request.parent);
  // An unset request allows creating folders.
  dialog.can_create_directories = request.can_create_directories.value_or(true);
  return dialog;
}

NativeMessageDialog to_native_message_dialog(MessageDialogRequest request) {
  NativeMessageDialog dialog;
  dialog.title = std::move(request.title);
  dialog.description = std::move(request.message);
  dialog.level = request.kind;
  dialog.buttons = std::move(request.buttons);
  dialog.parent = std::move(request.parent);
  return dialog;
}

// Worked example: "tar.gz" gives "*.[tT][aA][rR].[gG][zZ]", since the dot and digits are copied as
// they are.
std::string extension_pattern(std::string_view extension) {
  std::string pattern = "*.";
  for (char c : extension) {
    const auto u = static_cast<unsigned char>(c);
    // The u < 0x80 test keeps bytes of 0x80 and above, such as parts of UTF-8 sequences, out of
    // the bracket pairs, so they are copied unchanged by the last branch.
    if (std::isalpha(u) && u < 0x80) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '[' || c == ']' || c == '\\') {
      // Taken literally; "*" and "?" keep their wildcard meaning.
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

NativeMessageAnswer native_answer_for_response(int response_id) {
  // Only OK, Yes and No map to their own answers; GTK_RESPONSE_CANCEL, the delete-event id from
  // closing the window, and any other id become Cancel.
  switch (response_id) {
    case GTK_RESPONSE_OK:
      return native_answer::Ok{};
    case GTK_RESPONSE_YES:
      return native_answer::Yes{};
    case GTK_RESPONSE_NO:
      return native_answer::No{};
    default:
      return native_answer::Cancel{};
  }
}

namespace {

// --- file dialogs -------------------------------------------------------------------

// One open file dialog. It keeps itself alive until it has completed; every
// signal handler is disconnected at completion, so nothing reaches it later.
struct FileDialogState {
  // Replaced with an empty Sender right after its single send.
  Sender<NativeFileResult> completion;
  // Read by on_file_response to decide whether more than one path may be returned.
  FileOperation operation = FileOperation::PickFile;
  GtkFileChooserNative* native = nullptr;
  GtkWindow* parent = nullptr;  // a reference while the dialog is open
  // Handler id of the parent's destroy signal; stays zero when there is no parent.
  gulong parent_destroy = 0;
  // Set by the first finish call; any later call returns at once.
  bool done = false;
  // Self-reference that keeps the state alive while GTK holds only the raw pointer;
  // finish_file_dialog moves it out.
  std::shared_ptr<FileDialogState> keep_alive;
};

void finish_file_dialog(FileDialogState* raw, NativeFileResult result) {
  if (raw->done) return;
  raw->done = true;
  // The local shared_ptr keeps the object alive until this function returns and then frees it.
  std::shared_ptr<FileDialogState> state = std::move(raw->keep_alive);
  // The outcome is sent before the teardown below, which only releases GTK resources.
  state->completion.send(std::move(result));
  state->completion = Sender<NativeFileResult>();
  // Removes every handler connected with this state as data on the dialog, so nothing emitted
  // during hide or unref can reach the state once it is freed.
  g_signal_handlers_disconnect_by_data(state->native, state.get());
  if (state->parent) {
    // The destroy handler lives on the parent, not on the dialog, so the disconnect above does not
    // remove it.
    if (state->parent_destroy) g_signal_handler_disconnect(state->parent, state->parent_destroy);
    // Drops the reference taken by NativeParent::acquire in start_file_dialog.
    g_object_unref(state->parent);
    state->parent = nullptr;
  }
  // Abandon and parent destruction can arrive while the chooser is still shown, so it is hidden
  // before its last reference goes.
  if (gtk_native_dialog_get_visible(GTK_NATIVE_DIALOG(state->native))) {
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(state->native));
  }
  g_object_unref(state->native);  // destroys the dialog
  state->native = nullptr;
}

void on_file_response(GtkNativeDialog* native, gint response_id, gpointer data) {
  auto* state = static_cast<FileDialogState*>(data);
  NativeFileResult result;
  // Any response other than ACCEPT, such as cancelling or closing the window, leaves the result
  // empty, which means cancelled.
  if (response_id == GTK_RESPONSE_ACCEPT) {
    std::vector<fs::path> paths;
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(native));
    for (GSList* item = names; item; item = item->next) {
      paths.emplace_back(static_cast<const char*>(item->data));
    }
    // The list and each of its strings are newly allocated, so both are freed here.
    g_slist_free_full(names, g_free);
    const bool several =
        state->operation == FileOperation::PickFiles || state->operation == FileOperation::PickFolders;
    // A single-item operation keeps only the first path: a selection [a, b] becomes [a].
    if (!several && paths.size() > 1) paths.resize(1);
    // An accepted dialog that yields no filenames still counts as cancelled.
    if (!paths.empty()) result = std::move(paths);
  }
  finish_file_dialog(state, std::move(result));
}

void on_file_parent_destroyed(GtkWidget*, gpointer data) {
  finish_file_dialog(static_cast<FileDialogState*>(data), std::nullopt);
}

GtkFileChooserAction action_for(FileOperation operation) {
  switch (operation) {
    case FileOperation::PickFolder:
    case FileOperation::PickFolders:
      return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case FileOperation::SaveFile:
      return GTK_FILE_CHOOSER_ACTION_SAVE;
    default:
      // PickFile, PickFiles and any other operation open existing files.
      return GTK_FILE_CHOOSER_ACTION_OPEN;
  }
}

// --- message dialogs ----------------------------------------------------------------

struct MessageDialogState {
  // Replaced with an empty Sender right after its single send.
  Sender<NativeMessageAnswer> completion;
  GtkWidget* dialog = nullptr;
  bool done = false;
  // Self-reference moved out by finish_message_dialog, as in FileDialogState.
  std::shared_ptr<MessageDialogState> keep_alive;
};

// destroy_widget is false when called from the destroy handler, because the widget is already
// being destroyed.
void finish_message_dialog(MessageDialogState* raw, NativeMessageAnswer answer, bool destroy_widget) {
  if (raw->done) return;
  raw->done = true;
  std::shared_ptr<MessageDialogState> state = std::move(raw->keep_alive);
  state->completion.send(std::move(answer));
  state->completion = Sender<NativeMessageAnswer>();
  // Must come before gtk_widget_destroy, or that call would emit "destroy" into this state's
  // handler.
  g_signal_handlers_disconnect_by_data(state->dialog, state.get());
  if (destroy_widget) gtk_widget_destroy(state->dialog);
  state->dialog = nullptr;
}

void on_message_response(GtkDialog*, gint response_id, gpointer data) {
  // Every response goes through native_answer_for_response, and the widget is then destroyed here.
  finish_message_dialog(static_cast<MessageDialogState*>(data), native_answer_for_response(response_id), true);
}

// Destroyed without an answer (with its parent, or by anyone else).
void on_message_destroyed(GtkWidget*, gpointer data) {
  finish_message_dialog(static_cast<MessageDialogState*>(data), native_answer::Cancel{}, false);
}

GtkMessageType message_type(MessageKind level) {
  switch (level) {
    case MessageKind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageKind::Error:
      return GTK_MESSAGE_ERROR;
    default:
      // Info and any other level use the information icon.
      return GTK_MESSAGE_INFO;
  }
}

// GTK's own translated labels, with their mnemonics.
void add_standard_button(GtkWidget* dialog, const char* label, GtkResponseType response) {
  // The underscore marks the mnemonic letter, so "_OK" is reached with Alt+O.
  gtk_dialog_add_button(GTK_DIALOG(dialog), g_dgettext("gtk30", label), response);
}

// The page's label exactly as given: an underscore is shown, not taken as a
// mnemonic.
void add_custom_button(GtkWidget* dialog, const std::string& label, GtkResponseType response) {
  GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), label.c_str(), response);
  gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
}

void add_buttons(GtkWidget* dialog, const MessageDialogButtons& set) {
  // The response ids given here are the ones native_answer_for_response maps back. The final else
  // handles YesNoCancelCustom, the only alternative the earlier branches leave.
  std::visit(
      [dialog](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<B, buttons::Ok>) {
          add_standard_button(dialog, "_OK", GTK_RESPONSE_OK);
        } else if constexpr (std::is_same_v<B, buttons::OkCancel>) {
          add_standard_button(dialog, "_OK", GTK_RESPONSE_OK);
          add_standard_button(dialog, "_Cancel", GTK_RESPONSE_CANCEL);
        } else if constexpr (std::is_same_v<B, buttons::YesNo>) {
          add_standard_button(dialog, "_Yes", GTK_RESPONSE_YES);
          add_standard_button(dialog, "_No", GTK_RESPONSE_NO);
        } else if constexpr (std::is_same_v<B, buttons::YesNoCancel>) {
          add_standard_button(dialog, "_Yes", GTK_RESPONSE_YES);
          add_standard_button(dialog, "_No", GTK_RESPONSE_NO);
          add_standard_button(dialog, "_Cancel", GTK_RESPONSE_CANCEL);
        } else if constexpr (std::is_same_v<B, buttons::OkCustom>) {
          add_custom_button(dialog, b.ok, GTK_RESPONSE_OK);
        } else if constexpr (std::is_same_v<B, buttons::OkCancelCustom>) {
          add_custom_button(dialog, b.ok, GTK_RESPONSE_OK);
          add_custom_button(dialog, b.cancel, GTK_RESPONSE_CANCEL);
        } else {
          add_custom_button(dialog, b.yes, GTK_RESPONSE_YES);
          add_custom_button(dialog, b.no, GTK_RESPONSE_NO);
          add_custom_button(dialog, b.cancel, GTK_RESPONSE_CANCEL);
        }
      },
      set);
}

}  // namespace

PendingDialog<NativeFileResult> start_file_dialog(NativeFileDialog dialog, FileOperation operation) {
  // Exactly one outcome is ever sent on this channel of capacity one.
  auto [tx, rx] = make_channel<NativeFileResult>(1);
  auto state = std::make_shared<FileDialogState>();
  state->completion = std::move(tx);
  state->operation = operation;
  // A new reference or null; it is held until finish_file_dialog unrefs it.
  state->parent = dialog.parent.acquire();

  const GtkFileChooserAction action = action_for(operation);
  // A null title and null button labels leave GTK's defaults.
  state->native = gtk_file_chooser_native_new(dialog.title ? dialog.title->c_str() : nullptr, state->parent, action,
                                              nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(state->native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(state->native), TRUE);
  // Only local files are offered, so gtk_file_chooser_get_filenames can return paths for the
  // selection.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(
      chooser, operation == FileOperation::PickFiles || operation == FileOperation::PickFolders);
  gtk_file_chooser_set_create_folders(chooser, dialog.can_create_directories);
  // Choosing an existing name in a save dialog first asks whether to replace it.
  if (operation == FileOperation::SaveFile) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);

  if (dialog.starting_directory) {
    gtk_file_chooser_set_current_folder(chooser, dialog.starting_directory->c_str());
  }
  if (dialog.file_name) {
    if (operation == FileOperation::SaveFile) {
      gtk_file_chooser_set_current_name(chooser, dialog.file_name->c_str());
    } else {
      // An open dialog can only preselect a name that exists.
      fs::path named = dialog.starting_directory ? *dialog.starting_directory / *dialog.file_name
                                                 : fs::path(*dialog.file_name);
      // The error_code keeps a failing check from throwing; a failure counts as not existing.
      std::error_code ec;
      if (fs::exists(named, ec)) gtk_file_chooser_select_filename(chooser, named.c_str());
    }
  }
  for (const DialogFilter& filter : dialog.filters) {
    GtkFileFilter* native_filter = gtk_file_filter_new();
    gtk_file_filter_set_name(native_filter, filter.name.c_str());
    for (const std::string& extension : filter.extensions) {
      // Each extension becomes a case-insensitive glob on the same filter.
      gtk_file_filter_add_pattern(native_filter, extension_pattern(extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, native_filter);
  }

  // The state pointer is the signal data, so disconnect_by_data in finish_file_dialog removes this
  // handler.
  g_signal_connect(state->native, "response", G_CALLBACK(on_file_response), state.get());
  if (state->parent) {
    state->parent_destroy =
        g_signal_connect(state->parent, "destroy", G_CALLBACK(on_file_parent_destroyed), state.get());
  }
  // From here the state lives until finish_file_dialog moves this reference out.
  state->keep_alive = state;
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(state->native));

  // Weak, so abandon after completion does nothing and the closure never keeps the state alive.
  std::weak_ptr<FileDialogState> weak = state;
  return {std::move(rx), [weak] {
            if (auto alive = weak.lock()) finish_file_dialog(alive.get(), std::nullopt);
          }};
}

PendingDialog<NativeMessageAnswer> start_message_dialog(NativeMessageDialog dialog) {
  auto [tx, rx] = make_channel<NativeMessageAnswer>(1);
  auto state = std::make_shared<MessageDialogState>();
  state->completion = std::move(tx);

  GtkWindow* parent = dialog.parent.acquire();
  // The "%s" format makes GTK show the description as given rather than reading it as a format
  // string.
  state->dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                         message_type(dialog.level), GTK_BUTTONS_NONE, "%s",
                                         dialog.description.c_str());
  // Unlike the file dialog, the parent reference is dropped at once: the dialog is modal to it and
  // destroyed with it, and that destruction reaches on_message_destroyed as Cancel.
  if (parent) g_object_unref(parent);
  gtk_window_set_title(GTK_WINDOW(state->dialog), dialog.title.c_str());
  add_buttons(state->dialog, dialog.buttons);
  if (dialog.cancel_is_default) gtk_dialog_set_default_response(GTK_DIALOG(state->dialog), GTK_RESPONSE_CANCEL);

  g_signal_connect(state->dialog, "response", G_CALLBACK(on_message_response), state.get());
  // Catches destruction by the parent or by anyone else, which finishes the dialog as Cancel.
  g_signal_connect(state->dialog, "destroy", G_CALLBACK(on_message_destroyed), state.get());
  state->keep_alive = state;
  gtk_widget_show(state->dialog);

  std::weak_ptr<MessageDialogState> weak = state;
  return {std::move(rx), [weak] {
            // Abandoning answers Cancel and destroys the widget.
            if (auto alive = weak.lock()) finish_message_dialog(alive.get(), native_answer::Cancel{}, true);
          }};
}

}  // namespace velmora::dialogs
