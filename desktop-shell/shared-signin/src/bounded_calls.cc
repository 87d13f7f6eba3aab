/*
 * Turns asynchronous GLib calls into blocking ones by iterating a private main context until a
 * callback stores its result. The constructor starts the deadline timer; its firing cancels the
 * shared cancellable and starts a grace timer, which ends the waiting. Both timers are sources of
 * that same context, so they fire only while wait() iterates it.
 */
#include "bounded_calls.h"

namespace varlo::signin {
namespace {

constexpr std::chrono::milliseconds kCancelGrace{1000};

}  // namespace

BoundedCalls::BoundedCalls(std::chrono::milliseconds timeout)
    : m_context(g_main_context_new()), m_cancellable(GObjectPtr<GCancellable>::adopt(g_cancellable_new())) {
  // GIO delivers a call's callback to the context that was the thread's default when the call
  // started; without this push, wait() would iterate a context that gets no results.
  g_main_context_push_thread_default(m_context.get());
  m_deadline = attach_timeout(timeout, &on_deadline);
}

BoundedCalls::~BoundedCalls() {
  m_grace.reset();
  m_deadline.reset();
  g_main_context_pop_thread_default(m_context.get());
}

void BoundedCalls::on_ready(GObject*, GAsyncResult* result, gpointer data) noexcept {
  // The result is only borrowed during the callback, so a reference is taken here and dropped by
  // ~Pending.
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

GAsyncResult* BoundedCalls::wait(std::unique_ptr<Pending> pending) {
  while (pending->result == nullptr && !m_gave_up) g_main_context_iteration(m_context.get(), TRUE);
  if (pending->result == nullptr) {
    // The callback may still run if anyone ever iterates this context; it must find
    // its slot alive, so the slot is left behind on purpose.
    (void)pending.release();
    return nullptr;
  }
  // Growing the vector moves only the pointers, so results returned earlier stay valid.
  m_results.push_back(std::move(pending));
  return m_results.back()->result;
}

GSourcePtr BoundedCalls::attach_timeout(std::chrono::milliseconds after, GSourceFunc callback) {
  GSourcePtr source(g_timeout_source_new(static_cast<guint>(after.count())));
  g_source_set_callback(source.get(), callback, this, nullptr);
  g_source_attach(source.get(), m_context.get());
  return source;
}

gboolean BoundedCalls::on_deadline(gpointer data) noexcept {
  auto* self = static_cast<BoundedCalls*>(data);
  self->m_timed_out = true;
  g_cancellable_cancel(self->m_cancellable.get());
  self->m_grace = self->attach_timeout(kCancelGrace, &on_grace);
  return G_SOURCE_REMOVE;
}

gboolean BoundedCalls::on_grace(gpointer data) noexcept {
  static_cast<BoundedCalls*>(data)->m_gave_up = true;
  return G_SOURCE_REMOVE;
}

}  // namespace varlo::signin
