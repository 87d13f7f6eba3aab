#include "shellkit/runtime.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace shellkit {

// A fixed set of threads taking tasks from one FIFO queue. Shutting down stops taking new
// tasks, lets the threads finish everything already queued, and joins them.
class ThreadPool {
 public:
  ThreadPool(std::size_t threads, const char* role) : m_role(role) {
    m_threads.reserve(std::max<std::size_t>(threads, 1));
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) m_threads.emplace_back([this] { run(); });
  }

  ~ThreadPool() { shutdown(); }

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> task) {
    {
      std::lock_guard lock(m_mutex);
      if (!m_stopping) {
        m_queue.push_back(std::move(task));
        m_ready.notify_one();
        return;
      }
    }
    // A pool that is going away takes nothing new; the task (and whatever it owns, such
    // as an answer channel) is released here, outside the lock.
  }

  void shutdown() {
    {
      std::lock_guard lock(m_mutex);
      m_stopping = true;
    }
    m_ready.notify_all();
    for (auto& thread : m_threads) {
      if (thread.joinable()) thread.join();
    }
  }

 private:
  void run() noexcept {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_queue.empty()) return;  // stopping, and nothing left to do
        task = std::move(m_queue.front());
        m_queue.pop_front();
      }
      try {
        task();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "shellkit: %s task failed: %s\n", m_role, e.what());
      } catch (...) {
        std::fprintf(stderr, "shellkit: %s task failed\n", m_role);
      }
    }
  }

  const char* m_role;
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::deque<std::function<void()>> m_queue;
  bool m_stopping = false;
  std::vector<std::jthread> m_threads;  // last: the threads start once the rest exists
};

Runtime::Runtime(std::size_t workers, std::size_t blocking_threads)
    : m_workers(std::make_unique<ThreadPool>(workers, "async")),
      m_blocking(std::make_unique<ThreadPool>(blocking_threads, "blocking")) {}

Runtime::~Runtime() {
  // Blocking jobs finish first: each hands its result to a worker, which must still take
  // tasks then. Worker tasks that start blocking jobs after this point are refused.
  m_blocking->shutdown();
  m_workers->shutdown();
}

Runtime& Runtime::global() {
  // Deliberately never destroyed: at process exit a blocking job may still be waiting on
  // the network or a child process, and joining it from a static destructor would hang the
  // exit. The threads simply end with the process.
  static Runtime* const runtime =
      std::make_unique<Runtime>(std::max(2u, std::thread::hardware_concurrency()), 16).release();
  return *runtime;
}

void Runtime::spawn(std::function<void()> task) { m_workers->post(std::move(task)); }

void Runtime::run_blocking(std::function<void()> job) { m_blocking->post(std::move(job)); }

std::string Runtime::job_failure(const std::string& name, const char* what) {
  std::string text = "job `" + name + "` failed";
  if (what && *what) {
    text += ": ";
    text += what;
  }
  return text;
}

}  // namespace shellkit
