// The blocking calls through which a command shows a dialog: the dialog is
// started on the main thread (which never waits for it), a detached thread of
// its own waits for the user, and the answer comes back to the caller.
//
// Never call these on the main thread. Each returns once: with the dialog's
// value after the user closed it (none when cancelled), or with an error when
// the dialog could not be shown at all (the event loop has ended, the
// hand-over failed, no waiting thread could be started) instead of waiting
// forever.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "common/result.h"
#include "dialogs/requests.h"

namespace velmora::dialogs {

using PickedPath = std::optional<std::filesystem::path>;
using PickedPaths = std::optional<std::vector<std::filesystem::path>>;

Result<MessageDialogAnswer> show_message_blocking(MessageDialogRequest request);
Result<PickedPath> pick_file_blocking(FileDialogRequest request);
Result<PickedPaths> pick_files_blocking(FileDialogRequest request);
Result<PickedPath> pick_folder_blocking(FileDialogRequest request);
Result<PickedPaths> pick_folders_blocking(FileDialogRequest request);
Result<PickedPath> save_file_blocking(FileDialogRequest request);

// Error texts.
inline constexpr const char* kEventLoopEnded = "the dialog cannot be shown: the application's event loop has ended";
inline constexpr const char* kDialogDropped = "the dialog was closed without an answer";

}  // namespace velmora::dialogs
