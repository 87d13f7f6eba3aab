// The device lock and its stale takeover, between threads and between processes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_holder.h"
#include "lock.h"
#include "temp_dir.h"

namespace varlo::signin {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// Sets a file's modification time `age` into the past (negative: the future).
void set_age(const std::string& path, std::chrono::seconds age) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2] = {now, now};
  times[1].tv_sec -= age.count();
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

bool holds(const LockResult& result) { return std::holds_alternative<DeviceLockGuard>(result); }

TEST(DeviceLock, AcquireWritesPidAndReleaseRemoves) {
  TempDir tmp;
  const std::string dir = tmp.join("a/b/signin");  // Missing parents are created.
  {
    auto result = acquire_device_lock(dir, 1s);
    ASSERT_TRUE(holds(result));
    auto& guard = std::get<DeviceLockGuard>(result);
    EXPECT_EQ(guard.path(), dir + "/device.lock");
    EXPECT_TRUE(guard.armed());
    EXPECT_EQ(read_file(guard.path()), std::to_string(::getpid()) + "\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    release_device_lock(guard);
    EXPECT_FALSE(guard.armed());
    EXPECT_NE(::access((dir + "/device.lock").c_str(), F_OK), 0);
    // A second release, or a newer holder's file, is left alone.
    write_file(dir + "/device.lock", "other\n");
    release_device_lock(guard);
    EXPECT_EQ(read_file(dir + "/device.lock"), "other\n");
    ::unlink((dir + "/device.lock").c_str());
  }
  // The guard's scope end releases it too.
  {
    auto result = acquire_device_lock(dir, 1s);
    ASSERT_TRUE(holds(result));
  }
  EXPECT_NE(::access((dir + "/device.lock").c_str(), F_OK), 0);
}

TEST(DeviceLock, StaleAgeDecidesTakeover) {
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool taken;
  };
  const Case cases[] = {
      {"21 s old: taken over at once", 21s, true},
      {"5 s old: busy", 5s, false},
      {"in the future: never stale", -3600s, false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string lock = tmp.join("device.lock");
    write_file(lock, "12345\n");
    set_age(lock, c.age);
    const auto start = Clock::now();
    auto result = acquire_device_lock(tmp.path(), 3s);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(holds(result), c.taken) << c.name;
    if (c.taken) {
      EXPECT_LT(waited, 500ms) << c.name;
      EXPECT_EQ(read_file(lock), std::to_string(::getpid()) + "\n") << c.name;
    } else {
      ASSERT_TRUE(std::holds_alternative<LockError>(result)) << c.name;
      EXPECT_EQ(std::get<LockError>(result).kind, LockError::Kind::Busy) << c.name;
      EXPECT_GE(waited, 3s) << c.name;
      EXPECT_LT(waited, 3s + 500ms) << c.name;
      EXPECT_EQ(read_file(lock), "12345\n") << c.name;  // Another's lock is never touched.
    }
  }
}

// Another process that holds an flock on a file until the holder goes away.
std::unique_ptr<testing::ChildHolder> hold_flock(const std::string& path) {
  return std::make_unique<testing::ChildHolder>([&] {
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (fd && ::flock(fd.get(), LOCK_EX) != 0) fd.reset();
    return fd;
  });
}

// The takeover side lock held by a program that never lets go: neither taking over a
// stale lock nor releasing a held one may wait for it without bound.
TEST(DeviceLock, SideLockHeldByAnotherProcess) {
  TempDir tmp;
  const std::string lock = tmp.join("device.lock");
  write_file(lock, "12345\n");
  set_age(lock, 60s);
  auto holder = hold_flock(tmp.join("device.lock.takeover"));
  ASSERT_TRUE(holder->held());

  auto stale = std::async(std::launch::async, [&] { return acquire_device_lock(tmp.path(), 1s); });
  const bool ended = stale.wait_for(4s) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the takeover waited for the side lock";
  if (!ended) holder.reset();  // Lets it finish.
  auto result = stale.get();
  ASSERT_TRUE(std::holds_alternative<LockError>(result));
  EXPECT_EQ(std::get<LockError>(result).kind, LockError::Kind::Busy);
  EXPECT_EQ(read_file(lock), "12345\n") << "removed without the side lock";

  ASSERT_EQ(::unlink(lock.c_str()), 0);
  if (!holder) holder = hold_flock(tmp.join("device.lock.takeover"));
  auto guard = acquire_device_lock(tmp.path(), 1s);
  ASSERT_TRUE(holds(guard));
  auto release = std::async(std::launch::async, [&] { release_device_lock(std::get<DeviceLockGuard>(guard)); });
  const bool released = release.wait_for(2s) == std::future_status::ready;
  EXPECT_TRUE(released) << "the release waited for the side lock";
  if (!released) holder.reset();
  release.get();
  EXPECT_NE(::access(lock.c_str(), F_OK), 0) << "our own lock file is removed all the same";
}

TEST(DeviceLock, NotReentrant) {
  TempDir tmp;
  auto first = acquire_device_lock(tmp.path(), 1s);
  ASSERT_TRUE(holds(first));
  const auto start = Clock::now();
  auto second = acquire_device_lock(tmp.path(), 300ms);
  EXPECT_FALSE(holds(second));
  EXPECT_GE(Clock::now() - start, 300ms);
}

TEST(DeviceLock, IoErrors) {
  TempDir tmp;
  // The folder's place is taken by a file.
  write_file(tmp.join("file"), "x");
  auto not_a_dir = acquire_device_lock(tmp.join("file"), 1s);
  ASSERT_TRUE(std::holds_alternative<LockError>(not_a_dir));
  EXPECT_EQ(std::get<LockError>(not_a_dir).kind, LockError::Kind::Io);
  EXPECT_FALSE(std::get<LockError>(not_a_dir).message.empty());

  // A folder that belongs to another user is refused, even for root.
  if (::geteuid() == 0) {
    const std::string foreign = tmp.join("foreign");
    ASSERT_EQ(::mkdir(foreign.c_str(), 0777), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto refused = acquire_device_lock(foreign, 1s);
    ASSERT_TRUE(std::holds_alternative<LockError>(refused));
    EXPECT_EQ(std::get<LockError>(refused).kind, LockError::Kind::Io);
    EXPECT_NE(::access((foreign + "/device.lock").c_str(), F_OK), 0);
  }
}

TEST(DeviceLock, ReleaseAfterTakeoverKeepsTheNewHoldersFile) {
  TempDir tmp;
  auto slow = acquire_device_lock(tmp.path(), 1s);
  ASSERT_TRUE(holds(slow));
  // The slow holder's lock turns stale; a waiter takes it over.
  set_age(tmp.join("device.lock"), 25s);
  auto waiter = acquire_device_lock(tmp.path(), 1s);
  ASSERT_TRUE(holds(waiter));
  release_device_lock(std::get<DeviceLockGuard>(slow));
  EXPECT_EQ(::access(tmp.join("device.lock").c_str(), F_OK), 0) << "the slow holder removed the waiter's lock";
  release_device_lock(std::get<DeviceLockGuard>(waiter));
  EXPECT_NE(::access(tmp.join("device.lock").c_str(), F_OK), 0);
}

// Each child takes the lock `rounds` times and, while holding it, appends a begin and
// an end line to a shared file with a pause between them. Any overlap of two holders
// shows as interleaved lines.
int contend(const std::string& dir, const std::string& journal, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto result = acquire_device_lock(dir, 20s);
    if (!holds(result)) return 1;
    const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 2;
    const std::string begin = "begin " + std::to_string(::getpid()) + "\n";
    const std::string end = "end " + std::to_string(::getpid()) + "\n";
    if (::write(fd, begin.data(), begin.size()) != static_cast<ssize_t>(begin.size())) return 3;
    std::this_thread::sleep_for(2ms);
    if (::write(fd, end.data(), end.size()) != static_cast<ssize_t>(end.size())) return 3;
    ::close(fd);
  }
  return 0;
}

void run_contention(bool stale_at_start, int children_count, int rounds) {
  TempDir tmp;
  const std::string dir = tmp.join("signin");
  const std::string journal = tmp.join("journal");
  if (stale_at_start) {
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    write_file(dir + "/device.lock", "1\n");
    set_age(dir + "/device.lock", 60s);
  }
  // All children start together, so that they meet the stale file at the same moment.
  int barrier[2];
  ASSERT_EQ(::pipe(barrier), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < children_count; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(barrier[1]);
      char byte = 0;
      (void)::read(barrier[0], &byte, 1);
      ::_exit(contend(dir, journal, rounds));
    }
    children.push_back(pid);
  }
  ::close(barrier[0]);
  ::close(barrier[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << pid << " status " << status;
  }
  std::istringstream lines(read_file(journal));
  std::string line;
  std::string open_holder;
  int completed = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("begin ")) {
      ASSERT_TRUE(open_holder.empty()) << "two holders at once: " << open_holder << " and " << line;
      open_holder = line.substr(6);
    } else {
      ASSERT_EQ(line, "end " + open_holder) << "interleaved journal";
      open_holder.clear();
      ++completed;
    }
  }
  EXPECT_TRUE(open_holder.empty());
  EXPECT_EQ(completed, children_count * rounds);
  EXPECT_NE(::access((dir + "/device.lock").c_str(), F_OK), 0);
}

TEST(DeviceLockContention, ProcessesNeverOverlap) { run_contention(false, 6, 15); }

TEST(DeviceLockContention, ProcessesNeverOverlapWithStaleLockAtStart) {
  // Repeated: two takers must meet the stale file at the same moment to show the fault.
  for (int i = 0; i < 30 && !HasFatalFailure(); ++i) run_contention(true, 12, 1);
}

}  // namespace
}  // namespace varlo::signin
