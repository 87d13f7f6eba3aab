#pragma once
// The async runtime: a fixed pool of workers for command tasks and a separate pool
// for blocking jobs. Neither pool ever touches GTK or WebKit.
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "shellkit/result.h"

namespace shellkit {

class ThreadPool;

class Runtime {
 public:
  Runtime(std::size_t workers, std::size_t blocking_threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process-wide runtime, started on first use.
  static Runtime& global();

  // Runs a task on a worker. Exceptions leaving the task are caught and logged.
  void spawn(std::function<void()> task);

  // Runs a job on the blocking pool, then `then` on a worker with its result, so a
  // task that waits for a blocking job holds no worker meanwhile. A job that throws
  // reaches `then` as an error naming the job. The job runs to its end even when
  // nobody is interested in the result any more.
  template <class T>
  void spawn_blocking(std::string name, std::function<T()> job, std::function<void(Result<T>)> then);

 private:
  void run_blocking(std::function<void()> job);
  static std::string job_failure(const std::string& name, const char* what);

  std::unique_ptr<ThreadPool> m_workers;
  std::unique_ptr<ThreadPool> m_blocking;
};

template <class T>
void Runtime::spawn_blocking(std::string name, std::function<T()> job, std::function<void(Result<T>)> then) {
  run_blocking([this, name = std::move(name), job = std::move(job), then = std::move(then)]() mutable {
    std::optional<Result<T>> result;
    try {
      result.emplace(job());
    } catch (const std::exception& e) {
      result.emplace(make_error(job_failure(name, e.what())));
    } catch (...) {
      result.emplace(make_error(job_failure(name, nullptr)));
    }
    spawn([then = std::move(then), result = std::move(*result)]() mutable { then(std::move(result)); });
  });
}

}  // namespace shellkit
