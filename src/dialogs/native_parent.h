// The window that owns a dialog, held weakly so that a request travelling
// between threads never keeps a closed window alive nor points at a freed one.
#pragma once

#include <memory>

typedef struct _GtkWindow GtkWindow;

namespace velmora::dialogs {

class NativeParent {
 public:
  NativeParent() = default;
  // Main thread. A null window gives an empty parent.
  explicit NativeParent(GtkWindow* window);

  // Main thread: a new reference to the window while it exists (release it
  // with g_object_unref), else null.
  GtkWindow* acquire() const;
  bool empty() const { return !weak_; }

 private:
  struct Weak;
  std::shared_ptr<Weak> weak_;
};

}  // namespace velmora::dialogs
