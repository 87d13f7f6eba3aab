#pragma once
// Asynchronous GIO-style calls run to a deadline on a private main context.
#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <vector>

#include "oskit/glib_ptr.h"

namespace varlo::signin {

using oskit::GErrorPtr;
using oskit::GObjectPtr;
using oskit::GSourcePtr;

// Runs the asynchronous calls of one operation on a private main context with one
// deadline for all of them: the deadline cancels the calls, and a call that ignores the
// cancellation is abandoned shortly after, so no operation can hang. Lives on the stack
// of one thread, which it makes the context's owner for its lifetime.
class BoundedCalls {
 public:
  explicit BoundedCalls(std::chrono::milliseconds timeout);
  ~BoundedCalls();
  BoundedCalls(const BoundedCalls&) = delete;
  BoundedCalls& operator=(const BoundedCalls&) = delete;

  GCancellable* cancellable() const { return m_cancellable.get(); }
  // Whether the deadline has passed (and the calls were cancelled).
  bool timed_out() const { return m_timed_out; }

  // Starts a call with `start(callback, data)` and waits for its result, or gives
  // nothing once the call was abandoned. The result lives as long as this object.
  template <class Start>
  GAsyncResult* run(Start start) {
    auto pending = std::make_unique<Pending>();
    start(&on_ready, pending.get());
    return wait(std::move(pending));
  }

 private:
  // One asynchronous call's result, filled by its callback.
  struct Pending {
    GAsyncResult* result = nullptr;
    ~Pending() {
      if (result != nullptr) g_object_unref(result);
    }
  };

  static void on_ready(GObject*, GAsyncResult* result, gpointer data) noexcept;
  static gboolean on_deadline(gpointer data) noexcept;
  static gboolean on_grace(gpointer data) noexcept;
  GAsyncResult* wait(std::unique_ptr<Pending> pending);
  GSourcePtr attach_timeout(std::chrono::milliseconds after, GSourceFunc callback);

  oskit::GMainContextPtr m_context;
  GObjectPtr<GCancellable> m_cancellable;
  GSourcePtr m_deadline;
  GSourcePtr m_grace;
  bool m_timed_out = false;
  bool m_gave_up = false;
  std::vector<std::unique_ptr<Pending>> m_results;
};

}  // namespace varlo::signin
