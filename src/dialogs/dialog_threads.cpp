/*
 * Turns native dialogs, which finish asynchronously, into blocking calls for worker threads.
 * hand_over posts a step to the main thread with run_on_main and waits on a one-slot channel. The
 * step starts the native dialog there, and wait_on_own_thread starts a detached thread that waits
 * for the dialog to complete and sends the mapped result back. Every failure along the way becomes
 * a fail() result: the loop has ended, the dialog was dropped, or no thread could be started.
 * Callers must not be on the main thread, because the wait blocks until that thread has run the
 * step.
 */
#include "dialogs/dialog_threads.h"

#include <utility>

#include "common/channel.h"
#include "common/thread.h"
#include "dialogs/native_dialogs.h"
#include "shell/app.h"

namespace velmora::dialogs {

namespace {

// The caller's side: hands `step` (which receives the reply's sending end) to
// the main thread and waits for the reply. A refused hand-over, or a task
// dropped unrun when the loop ends, closes the reply channel without a value.
template <class Value, class Step>
Result<Value> hand_over(const std::shared_ptr<shell::App>& app, Step step) {
  // With no application there is no loop to post to.
  if (!app) return fail(kEventLoopEnded);
  // Capacity one: each call expects a single reply.
  auto [reply_tx, reply_rx] = make_channel<Result<Value>>(1);
  // The step and the sending end move into the main-thread task, which is mutable so it can move
  // the sender on.
  const bool accepted = app->run_on_main(
      [step = std::move(step), reply = std::move(reply_tx)]() mutable { step(std::move(reply)); });
  if (!accepted) return fail(kEventLoopEnded);
  std::optional<Result<Value>> value = reply_rx.recv();
  // An empty receive means every sender was dropped without a value, such as a task discarded when
  // the loop ended.
  if (!value) return fail(kDialogDropped);
  return std::move(*value);
}

// The main thread's side, after the dialog was started: one detached thread
// waits for it and sends the mapped value back.
template <class Value, class Native, class Map>
void wait_on_own_thread(PendingDialog<Native> pending, Sender<Result<Value>> reply, Map map) {
  auto worker = spawn_named("dialog-wait", [completion = pending.completion, reply, map]() mutable {
    std::optional<Native> outcome = completion.recv();
    // A completion channel closed without an outcome is reported as a dropped dialog.
    if (!outcome) {
      reply.send(fail(kDialogDropped));
      return;
    }
    reply.send(Result<Value>(map(std::move(*outcome))));
  });
  // If no thread can be started, the pending dialog is abandoned and an error is sent, so the
  // blocked caller still gets a reply.
  if (!worker) {
    pending.abandon();
    reply.send(fail("the dialog cannot be shown: no thread to wait for it: " + worker.error()));
    return;
  }
  // Detached so the waiting thread outlives this main-thread call.
  worker->detach();
}

PickedPath single(NativeFileResult result) {
  // A cancelled or empty result gives no path; otherwise the first one is used, so ["/a", "/b"]
  // becomes "/a".
  if (!result || result->empty()) return std::nullopt;
  return std::move(result->front());
}

// Plural picks pass through as the dialog returned them.
PickedPaths several(NativeFileResult result) { return result; }

template <class Value, class Map>
Result<Value> file_dialog_blocking(FileDialogRequest request, FileOperation operation, Map map) {
  // The app pointer is read before the request is moved into the step.
  std::shared_ptr<shell::App> app = request.app;
  return hand_over<Value>(app, [request = std::move(request), operation, map](Sender<Result<Value>> reply) mutable {
    // Runs on the main thread, inside the task posted by hand_over.
    PendingDialog<NativeFileResult> pending = start_file_dialog(to_native_file_dialog(std::move(request)), operation);
    wait_on_own_thread<Value>(std::move(pending), std::move(reply), map);
  });
}

}  // namespace

Result<MessageDialogAnswer> show_message_blocking(MessageDialogRequest request) {
  std::shared_ptr<shell::App> app = request.app;
  return hand_over<MessageDialogAnswer>(
      app, [request = std::move(request)](Sender<Result<MessageDialogAnswer>> reply) mutable {
        // Copied before the request is moved away, because the answer is mapped back through these
        // labels.
        MessageDialogButtons buttons = request.buttons;  // the labels map the answer back
        PendingDialog<NativeMessageAnswer> pending = start_message_dialog(to_native_message_dialog(std::move(request)));
        wait_on_own_thread<MessageDialogAnswer>(
            std::move(pending), std::move(reply),
            [buttons](NativeMessageAnswer answer) { return map_message_answer(answer, buttons); });
      });
}

Result<PickedPath> pick_file_blocking(FileDialogRequest request) {
  return file_dialog_blocking<PickedPath>(std::move(request), FileOperation::PickFile, single);
}

Result<PickedPaths> pick_files_blocking(FileDialogRequest request) {
  return file_dialog_blocking<PickedPaths>(std::move(request), FileOperation::PickFiles, several);
}

Result<PickedPath> pick_folder_blocking(FileDialogRequest request) {
  return file_dialog_blocking<PickedPath>(std::move(request), FileOperation::PickFolder, single);
}

Result<PickedPaths> pick_folders_blocking(FileDialogRequest request) {
  return file_dialog_blocking<PickedPaths>(std::move(request), FileOperation::PickFolders, several);
}

Result<PickedPath> save_file_blocking(FileDialogRequest request) {
  return file_dialog_blocking<PickedPath>(std::move(request), FileOperation::SaveFile, single);
}

}  // namespace velmora::dialogs
