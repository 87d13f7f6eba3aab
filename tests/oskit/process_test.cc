// Child processes: what they inherit of our descriptors, how much of their output is
// kept, and how unwaited children are reaped.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oskit/process.h"
#include "oskit/unique_fd.h"
#include "test_env.h"

namespace oskit {
namespace {

namespace fs = std::filesystem;

// The descriptors the shell holds (`$$`), listed by a program of its own.
constexpr const char* kListFds = "ls /proc/$$/fd";

TEST(ChildProcess, InheritsOnlyTheStandardStreams) {
  // Opened the way libcurl opens its sockets: without close-on-exec.
  UniqueFd leaky(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leaky);
  testenv::TempDir dir;
  const fs::path spawned_out = dir.path() / "spawned";

  auto captured = run_captured(ProgramLaunch("/bin/sh", {"-c", kListFds}));
  ASSERT_TRUE(captured.ok()) << captured.error();
  EXPECT_EQ(captured->out, "0\n1\n2\n");

  auto child = ChildProcess::spawn(
      ProgramLaunch("/bin/sh", {"-c", "exec > '" + spawned_out.string() + "'; " + kListFds}));
  ASSERT_TRUE(child.ok()) << child.error();
  ASSERT_TRUE(child->wait().ok());
  EXPECT_EQ(testenv::read_file(spawned_out), "0\n1\n2\n");
}

TEST(ChildProcess, CapturedOutputIsCappedAndTheRestDrained) {
  auto run = run_captured(ProgramLaunch(
      "/bin/sh", {"-c", "head -c 1048576 /dev/zero; head -c 200000 /dev/zero >&2; echo done >&2; exit 3"}));
  ASSERT_TRUE(run.ok()) << run.error();
  constexpr std::size_t kKept = 64 * 1024;
  EXPECT_EQ(run->out.size(), kKept);
  EXPECT_EQ(run->out.find_first_not_of('\0'), std::string::npos);
  EXPECT_EQ(run->err.size(), kKept);
  EXPECT_EQ(run->exit_code, 3) << "the child ran to its end";
}

std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

TEST(ChildProcess, UnwaitedChildrenAreReapedWithoutAThreadEach) {
  // The first one may start GLib's own worker thread; that one serves every child.
  { auto warm_up = ChildProcess::spawn(ProgramLaunch("/bin/true")); }
  ASSERT_TRUE(testenv::eventually([] { return testenv::zombie_children() == 0; }));
  const std::size_t before = thread_count();
  std::vector<pid_t> pids;
  for (int i = 0; i < 6; ++i) {
    auto child = ChildProcess::spawn(ProgramLaunch("/bin/sleep", {"0.3"}));
    ASSERT_TRUE(child.ok()) << child.error();
    pids.push_back(child->pid());
  }
  EXPECT_EQ(thread_count(), before);
  // Gone from the process table: ended and collected.
  EXPECT_TRUE(testenv::eventually([&] {
    for (pid_t pid : pids) {
      if (fs::exists("/proc/" + std::to_string(pid))) return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace oskit
