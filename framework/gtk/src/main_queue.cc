// The one way back to the main thread: a queue drained by an idle source of the
// default main context.
#include <glib.h>

#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include "internal.h"

namespace shellkit {
namespace {

struct MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool accepting = false;
  bool scheduled = false;
  std::thread::id main_thread;
};

MainQueue& queue() {
  static MainQueue q;
  return q;
}

gboolean drain(gpointer) {
  auto& q = queue();
  for (;;) {
    std::function<void()> job;
    {
      std::lock_guard lock(q.mutex);
      if (q.jobs.empty()) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      job = std::move(q.jobs.front());
      q.jobs.pop_front();
    }
    try {
      job();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "shellkit: main-thread job failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "shellkit: main-thread job failed\n");
    }
  }
}

}  // namespace

void main_queue_open() {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  q.main_thread = std::this_thread::get_id();
  q.accepting = true;
}

void main_queue_close() {
  auto& q = queue();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(q.mutex);
    q.accepting = false;
    dropped.swap(q.jobs);
  }
  // Destroying the jobs here, on the main thread, releases what they hold (waiters see a
  // broken promise) without running them.
  dropped.clear();
}

bool on_main_thread() {
  auto& q = queue();
  std::lock_guard lock(q.mutex);
  return q.main_thread == std::this_thread::get_id();
}

bool post_to_main(std::function<void()> work) {
  auto& q = queue();
  bool schedule = false;
  {
    std::lock_guard lock(q.mutex);
    if (!q.accepting) return false;
    q.jobs.push_back(std::move(work));
    if (!q.scheduled) {
      q.scheduled = true;
      schedule = true;
    }
  }
  if (schedule) g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  return true;
}

}  // namespace shellkit
