#pragma once
// Test fixtures: a private folder per test, scoped environment variables, and
// recording stand-ins for external programs placed first on PATH.
#include <dirent.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shellkit/json.h"
#include "shellkit/result.h"

namespace testenv {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "varlo-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    m_path = fs::canonical(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return m_path; }

 private:
  fs::path m_path;
};

// Sets (or, with nullopt, unsets) a variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : m_name(std::move(name)) {
    if (const char* old = std::getenv(m_name.c_str())) m_old = old;
    if (value) {
      ::setenv(m_name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(m_name.c_str());
    }
  }
  ~ScopedEnv() {
    if (m_old) {
      ::setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
      ::unsetenv(m_name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

inline void write_file(const fs::path& path, const std::string& content, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
  fs::permissions(path, mode);
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline mode_t mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Polls until `ready` holds or the time is up, running the default main context
// meanwhile; for effects of processes we do not wait for.
inline bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ready()) return true;
    // What the shell's main loop does meanwhile: its child watch reaps unwaited children.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return ready();
}

// Recording stand-ins: each program appends its arguments to NAME.log, one per line,
// each call closed by a line "--", and exits with the number in NAME.exit (0 without).
class RecordingBin {
 public:
  explicit RecordingBin(fs::path dir) : m_dir(std::move(dir)) { fs::create_directories(m_dir); }

  void add(const std::string& name) {
    const fs::path log = m_dir / (name + ".log");
    const fs::path exit_file = m_dir / (name + ".exit");
    write_file(m_dir / name,
               "#!/bin/sh\n"
               "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + log.string() + "'; done\n"
               "printf -- '--\\n' >> '" + log.string() + "'\n"
               "code=0\n"
               "[ -f '" + exit_file.string() + "' ] && code=$(cat '" + exit_file.string() + "')\n"
               "exit $code\n",
               fs::perms(0755));
  }
  void set_exit(const std::string& name, int code) { write_file(m_dir / (name + ".exit"), std::to_string(code)); }

  std::vector<std::vector<std::string>> calls(const std::string& name) const { return parse(m_dir / (name + ".log")); }

  static std::vector<std::vector<std::string>> parse(const fs::path& log) {
    std::vector<std::vector<std::string>> calls;
    std::istringstream in(read_file(log));
    std::vector<std::string> current;
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        calls.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return calls;
  }

  const fs::path& dir() const { return m_dir; }

 private:
  fs::path m_dir;
};

// PATH with `first` ahead of the usual system folders.
inline std::string path_with(const fs::path& first) { return first.string() + ":/usr/local/bin:/usr/bin:/bin"; }

// Runs an asynchronous command body and waits for its one answer.
inline shellkit::Result<shellkit::Json> await_answer(
    const std::function<void(std::function<void(shellkit::Result<shellkit::Json>)>)>& start,
    std::chrono::seconds limit = std::chrono::seconds(20)) {
  auto promise = std::make_shared<std::promise<shellkit::Result<shellkit::Json>>>();
  auto future = promise->get_future();
  start([promise](shellkit::Result<shellkit::Json> result) { promise->set_value(std::move(result)); });
  if (future.wait_for(limit) != std::future_status::ready) return shellkit::make_error("test: no answer in time");
  return future.get();
}

// Children of this process that have ended but were never reaped.
inline int zombie_children() {
  int zombies = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    std::string parent;
    fields >> state >> parent;
    if (parent == me && state == "Z") ++zombies;
  }
  return zombies;
}

}  // namespace testenv
