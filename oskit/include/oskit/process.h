#pragma once
// Child processes started from argument vectors, never through a shell.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "shellkit/result.h"

namespace oskit {

enum class Lookup {
  AsGiven,     // the program is a path, relative to the working folder when it has no '/'
  SearchPath,  // a name without '/' is looked up on PATH
};

enum class Output {
  Inherit,  // standard output and error are the shell's
  Null,     // both go to the null device
};

struct ProgramLaunch {
  explicit ProgramLaunch(std::string program_, std::vector<std::string> args_ = {}, Lookup lookup_ = Lookup::AsGiven,
                     Output output_ = Output::Inherit)
      : program(std::move(program_)), args(std::move(args_)), lookup(lookup_), output(output_) {}

  std::string program;
  std::vector<std::string> args;  // without the program itself
  Lookup lookup;
  Output output;
  // One variable set (or replaced) for the child only; the rest is inherited.
  std::optional<std::pair<std::string, std::string>> env_override;
};

struct CapturedRun;

// A started child: the three standard streams are all it inherits of the shell's
// descriptors. Dropping it unwaited leaves the child running on its own, and the
// default main context's child watch reaps it when it ends.
class ChildProcess {
 public:
  static shellkit::Result<ChildProcess> spawn(const ProgramLaunch& launch);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return m_pid; }
  // Waits for the end: the exit code, or -1 when a signal ended it.
  shellkit::Result<int> wait();

 private:
  friend shellkit::Result<CapturedRun> run_captured(const ProgramLaunch& launch);
  explicit ChildProcess(pid_t pid) : m_pid(pid) {}
  pid_t m_pid = -1;
};

// What is kept of each captured stream; the rest is read and dropped.
inline constexpr std::size_t kCapturedOutputCap = 64 * 1024;

struct CapturedRun {
  std::string out;  // standard output, raw bytes, at most kCapturedOutputCap of them
  std::string err;  // standard error, likewise
  int exit_code = 0;
};

// Runs the program with standard input from the null device, reads standard output
// and error to their ends and waits for it.
shellkit::Result<CapturedRun> run_captured(const ProgramLaunch& launch);

// Has the default main context's child watch reap `pid` when it ends.
void reap_in_background(pid_t pid);

}  // namespace oskit
