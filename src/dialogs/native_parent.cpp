#include "dialogs/native_parent.h"

#include <gtk/gtk.h>

namespace velmora::dialogs {

// GWeakRef may be read and cleared from any thread.
struct NativeParent::Weak {
  GWeakRef ref;
  explicit Weak(GtkWindow* window) { g_weak_ref_init(&ref, window); }
  ~Weak() { g_weak_ref_clear(&ref); }
  Weak(const Weak&) = delete;
  Weak& operator=(const Weak&) = delete;
};

NativeParent::NativeParent(GtkWindow* window) {
  if (window) weak_ = std::make_shared<Weak>(window);
}

GtkWindow* NativeParent::acquire() const {
  if (!weak_) return nullptr;
  auto* window = static_cast<GtkWindow*>(g_weak_ref_get(&weak_->ref));
  // A destroyed window may linger until its last reference goes.
  if (window && gtk_widget_in_destruction(GTK_WIDGET(window))) {
    g_object_unref(window);
    return nullptr;
  }
  return window;
}

}  // namespace velmora::dialogs
