#include "oskit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "oskit/os_error.h"
#include "oskit/unique_fd.h"

extern char** environ;

namespace oskit {
namespace {

using shellkit::Result;

class SpawnActions {
 public:
  SpawnActions() { m_rc = posix_spawn_file_actions_init(&m_actions); }
  ~SpawnActions() {
    if (m_rc == 0) posix_spawn_file_actions_destroy(&m_actions);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  void open(int fd, const char* path, int flags) {
    if (m_rc == 0) m_rc = posix_spawn_file_actions_addopen(&m_actions, fd, path, flags, 0);
  }
  void dup2(int from, int to) {
    if (m_rc == 0) m_rc = posix_spawn_file_actions_adddup2(&m_actions, from, to);
  }
  // Our own descriptors are close-on-exec, but not every library's (libcurl's sockets,
  // some of GLib's and WebKit's): a child gets the three standard streams and nothing else.
  void close_the_rest() {
    if (m_rc == 0) m_rc = posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
  }
  int error() const { return m_rc; }
  posix_spawn_file_actions_t* get() { return &m_actions; }

 private:
  posix_spawn_file_actions_t m_actions;
  int m_rc = 0;
};

class SpawnAttributes {
 public:
  SpawnAttributes() {
    m_rc = posix_spawnattr_init(&m_attr);
    if (m_rc != 0) return;
    // The child starts with no blocked signals and SIGPIPE and SIGXFSZ at their
    // defaults, whatever the toolkit and the shell did to their own signal state.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGXFSZ);
    m_rc = posix_spawnattr_setsigmask(&m_attr, &none);
    if (m_rc == 0) m_rc = posix_spawnattr_setsigdefault(&m_attr, &defaults);
    if (m_rc == 0) m_rc = posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    m_initialised = true;
  }
  ~SpawnAttributes() {
    if (m_initialised) posix_spawnattr_destroy(&m_attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int error() const { return m_rc; }
  posix_spawnattr_t* get() { return &m_attr; }

 private:
  posix_spawnattr_t m_attr;
  int m_rc = 0;
  bool m_initialised = false;
};

struct Environment {
  std::vector<std::string> entries;
  std::vector<char*> pointers;
};

// The shell's environment with one variable set or replaced.
Environment environment_with(const std::string& name, const std::string& value) {
  Environment env;
  const std::string prefix = name + "=";
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.substr(0, prefix.size()) == prefix) continue;
    env.entries.emplace_back(text);
  }
  env.entries.push_back(prefix + value);
  for (auto& entry : env.entries) env.pointers.push_back(entry.data());
  env.pointers.push_back(nullptr);
  return env;
}

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A C string ends at its first NUL, so such a text would reach the child cut short.
bool holds_nul(const ProgramLaunch& launch) {
  if (has_nul(launch.program)) return true;
  for (const auto& arg : launch.args) {
    if (has_nul(arg)) return true;
  }
  return launch.env_override && (has_nul(launch.env_override->first) || has_nul(launch.env_override->second));
}

Result<pid_t> spawn_with(const ProgramLaunch& launch, SpawnActions& actions) {
  if (holds_nul(launch)) return shellkit::make_error("nul byte found in provided data");
  actions.close_the_rest();
  if (actions.error() != 0) return os_error(actions.error());
  SpawnAttributes attributes;
  if (attributes.error() != 0) return os_error(attributes.error());

  std::vector<std::string> argv_text;
  argv_text.reserve(launch.args.size() + 1);
  argv_text.push_back(launch.program);
  argv_text.insert(argv_text.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Environment env;
  char** envp = environ;
  if (launch.env_override) {
    env = environment_with(launch.env_override->first, launch.env_override->second);
    envp = env.pointers.data();
  }

  pid_t pid = -1;
  const int rc = launch.lookup == Lookup::SearchPath
                     ? posix_spawnp(&pid, launch.program.c_str(), actions.get(), attributes.get(), argv.data(), envp)
                     : posix_spawn(&pid, launch.program.c_str(), actions.get(), attributes.get(), argv.data(), envp);
  if (rc != 0) return os_error(rc);
  return pid;
}

void quiet_output(const ProgramLaunch& launch, SpawnActions& actions) {
  if (launch.output == Output::Null) {
    actions.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
    actions.dup2(STDOUT_FILENO, STDERR_FILENO);
  }
}

Result<int> wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return os_error(errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const ProgramLaunch& launch) {
  SpawnActions actions;
  quiet_output(launch, actions);
  auto pid = spawn_with(launch, actions);
  if (!pid) return std::move(pid).take_error();
  return ChildProcess(*pid);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : m_pid(std::exchange(other.m_pid, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    if (m_pid > 0) reap_in_background(m_pid);
    m_pid = std::exchange(other.m_pid, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (m_pid > 0) reap_in_background(m_pid);
}

Result<int> ChildProcess::wait() {
  const pid_t pid = std::exchange(m_pid, -1);
  if (pid <= 0) return os_error(ECHILD);
  return wait_for(pid);
}

void reap_in_background(pid_t pid) {
  // The main loop's child watch waits for it (GLib runs one SIGCHLD handler for all
  // children), so no thread waits per child.
  g_child_watch_add(pid, [](GPid child, gint, gpointer) { g_spawn_close_pid(child); }, nullptr);
}

Result<CapturedRun> run_captured(const ProgramLaunch& launch) {
  int out_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return os_error(errno);
  UniqueFd out_read(out_pipe[0]);
  UniqueFd out_write(out_pipe[1]);
  int err_pipe[2];
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return os_error(errno);
  UniqueFd err_read(err_pipe[0]);
  UniqueFd err_write(err_pipe[1]);

  SpawnActions actions;
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.dup2(out_write.get(), STDOUT_FILENO);
  actions.dup2(err_write.get(), STDERR_FILENO);
  auto pid = spawn_with(launch, actions);
  if (!pid) return std::move(pid).take_error();
  ChildProcess child(*pid);
  out_write.reset();
  err_write.reset();

  CapturedRun run;
  struct Stream {
    UniqueFd* fd;
    std::string* sink;
  };
  // Beyond the cap a stream is still read to its end, so the child never blocks on a
  // full pipe, but what it says is dropped.
  Stream streams[] = {{&out_read, &run.out}, {&err_read, &run.err}};
  char buffer[16384];
  for (;;) {
    pollfd fds[2];
    nfds_t count = 0;
    Stream* open_streams[2];
    for (auto& stream : streams) {
      if (!*stream.fd) continue;
      fds[count] = pollfd{stream.fd->get(), POLLIN, 0};
      open_streams[count++] = &stream;
    }
    if (count == 0) break;
    if (poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return os_error(errno);
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::string& sink = *open_streams[i]->sink;
        const std::size_t room = kCapturedOutputCap - std::min(sink.size(), kCapturedOutputCap);
        sink.append(buffer, std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        open_streams[i]->fd->reset();
      }
    }
  }

  auto exit_code = child.wait();
  if (!exit_code) return std::move(exit_code).take_error();
  run.exit_code = *exit_code;
  return run;
}

}  // namespace oskit
