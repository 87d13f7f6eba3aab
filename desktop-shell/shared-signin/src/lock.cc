#include "lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "folder.h"
#include "sys_util.h"

// Taking over a stale lock file.
//
// Plain "see it is stale, then unlink the path" lets two waiters that saw the same stale
// file both unlink something: the second may remove the lock that the first has just
// created, and then both believe they hold the lock. The same happens when a holder that
// outlived the stale age releases by path after a waiter took over.
//
// So every unlink of "device.lock" by this code happens while holding an flock on a side
// file, "device.lock.takeover", which is never deleted (deleting it would let two
// takers hold flocks on different files). Under that flock the taker checks that the
// file at the path is still the very file it examined (device, inode and modification
// time) and still stale, and only then removes it; a releaser checks that the file is
// still the one it created. Lock files are created without the flock: exclusive creation
// succeeds only on an empty path, and nobody can empty the path without the flock and
// the check, so a fresh lock can never be removed by anyone but its holder.
//
// The lock file itself keeps the format the platform's other desktop shells share; the
// side file is only an extra guard among programs that use it.

namespace varlo::signin {
namespace {

constexpr std::string_view kTakeoverName = "device.lock.takeover";

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

bool same_file(const struct stat& st, dev_t dev, ino_t ino, std::int64_t mtime) {
  return st.st_dev == dev && st.st_ino == ino && mtime_ns(st) == mtime;
}

bool is_stale(const struct stat& st) {
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const std::int64_t now_ns = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  const std::int64_t stale_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(DEVICE_LOCK_STALE_AFTER).count();
  // Exactly the stale age is not enough, and a time in the future is never stale.
  return now_ns - mtime_ns(st) > stale_ns;
}

// Holds the takeover flock of a folder for its lifetime; not held when the side file
// could not be opened or locked.
class TakeoverLock {
 public:
  explicit TakeoverLock(const std::string& dir) {
    const std::string path = join_path(dir, kTakeoverName);
    m_fd = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!m_fd) return;
    int rc = 0;
    do {
      rc = ::flock(m_fd.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    m_held = rc == 0;
  }
  bool held() const { return m_held; }

 private:
  UniqueFd m_fd;  // Closing it releases the flock.
  bool m_held = false;
};

enum class Takeover { Retry, Failed };

// Removes the stale lock file `examined` if it is still the file at `path`.
Takeover take_over(const std::string& dir, const std::string& path, const struct stat& examined) {
  const TakeoverLock takeover(dir);
  if (!takeover.held()) return Takeover::Failed;
  struct stat now {};
  if (::lstat(path.c_str(), &now) != 0) return Takeover::Retry;  // Gone: try to create.
  if (!same_file(now, examined.st_dev, examined.st_ino, mtime_ns(examined)) || !is_stale(now)) {
    return Takeover::Retry;  // Someone else's lock by now: it is theirs, not ours to remove.
  }
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? Takeover::Retry : Takeover::Failed;
}

LockError io_error(int error) { return LockError{LockError::Kind::Io, system_error_text(error)}; }

}  // namespace

DeviceLockGuard::DeviceLockGuard(DeviceLockGuard&& other) noexcept
    : m_path(std::move(other.m_path)), m_id(other.m_id), m_armed(other.m_armed) {
  other.m_armed = false;
}

DeviceLockGuard& DeviceLockGuard::operator=(DeviceLockGuard&& other) noexcept {
  if (this != &other) {
    release_device_lock(*this);
    m_path = std::move(other.m_path);
    m_id = other.m_id;
    m_armed = other.m_armed;
    other.m_armed = false;
  }
  return *this;
}

DeviceLockGuard::~DeviceLockGuard() { release_device_lock(*this); }

LockResult acquire_device_lock(const std::string& dir, std::chrono::milliseconds timeout) {
  if (const int error = make_dirs(dir, 0777); error != 0) return io_error(error);
  if (::chmod(dir.c_str(), 0700) != 0) return io_error(errno);
  // chmod also succeeds for root on another user's folder, whose owner could still
  // write into it.
  struct stat dir_stat {};
  if (::stat(dir.c_str(), &dir_stat) != 0) return io_error(errno);
  if (!S_ISDIR(dir_stat.st_mode)) return io_error(ENOTDIR);
  if (dir_stat.st_uid != ::geteuid()) return io_error(EPERM);

  const std::string path = join_path(dir, kDeviceLockName);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd) {
      const std::string content = std::to_string(::getpid()) + "\n";
      (void)write_all(fd.get(), content);  // An empty lock file still holds the lock.
      struct stat st {};
      DeviceLockGuard::FileId id;
      if (::fstat(fd.get(), &st) == 0) id = {st.st_dev, st.st_ino, mtime_ns(st)};
      return DeviceLockGuard(path, id);
    }
    if (errno != EEXIST) return io_error(errno);

    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && is_stale(st) && take_over(dir, path, st) == Takeover::Retry) {
      continue;  // At once: no pause and no timeout test after a takeover.
    }
    if (std::chrono::steady_clock::now() - start >= timeout) return LockError{LockError::Kind::Busy, {}};
    std::this_thread::sleep_for(DEVICE_LOCK_RETRY);
  }
}

void release_device_lock(DeviceLockGuard& guard) {
  if (!guard.m_armed) return;
  guard.m_armed = false;
  const auto slash = guard.m_path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : guard.m_path.substr(0, slash);
  // Without the side file the check below still keeps us from removing a newer
  // holder's file, only not atomically.
  const TakeoverLock takeover(dir);
  struct stat st {};
  if (::lstat(guard.m_path.c_str(), &st) != 0) return;
  if (!same_file(st, guard.m_id.dev, guard.m_id.ino, guard.m_id.mtime_ns)) return;  // Taken over.
  (void)::unlink(guard.m_path.c_str());
}

}  // namespace varlo::signin
