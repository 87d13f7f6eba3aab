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
#include "oskit/files.h"
#include "oskit/os_error.h"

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
// Nothing ever waits on that flock: another program may hold it for as long as it likes.
// A taker tries it without blocking on each round of its wait and ends "busy" at its
// deadline; a releaser tries it for a moment and then relies on the identity check alone.
//
// The lock file itself keeps the format the platform's other desktop shells share; the
// side file is only an extra guard among programs that use it.

namespace varlo::signin {
namespace {

constexpr std::string_view kTakeoverName = "device.lock.takeover";
constexpr std::chrono::milliseconds kReleaseTakeoverWait{250};
constexpr std::chrono::milliseconds kReleaseTakeoverStep{5};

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

// The takeover flock of a folder, held for this object's lifetime once taken. Never
// waits by itself: another program may keep the side file locked for as long as it
// likes, so every attempt is LOCK_NB and the callers decide how long to retry.
class TakeoverLock {
 public:
  explicit TakeoverLock(int dir_fd)
      : m_fd(open_folder_file(dir_fd, kTakeoverName, O_RDWR | O_CREAT, 0600)) {}

  enum class Try { Held, Later, Failed };
  Try try_lock() {
    if (!m_fd) return Try::Failed;
    int rc = 0;
    do {
      rc = ::flock(m_fd.get(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return Try::Held;
    return errno == EWOULDBLOCK ? Try::Later : Try::Failed;
  }

 private:
  UniqueFd m_fd;  // Closing it releases the flock.
};

enum class Takeover { Retry, Later, Failed };

// Removes the stale lock file `examined` if it is still the file at the lock's name.
Takeover take_over(int dir_fd, const struct stat& examined) {
  TakeoverLock takeover(dir_fd);
  switch (takeover.try_lock()) {
    case TakeoverLock::Try::Held:
      break;
    case TakeoverLock::Try::Later:
      return Takeover::Later;
    case TakeoverLock::Try::Failed:
      return Takeover::Failed;
  }
  const std::string name(kDeviceLockName);
  struct stat now {};
  if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return Takeover::Retry;  // Gone: create.
  if (!same_file(now, examined.st_dev, examined.st_ino, mtime_ns(examined)) || !is_stale(now)) {
    return Takeover::Retry;  // Someone else's lock by now: it is theirs, not ours to remove.
  }
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT ? Takeover::Retry : Takeover::Failed;
}

LockError io_error(int error) { return LockError{LockError::Kind::Io, oskit::os_error_text(error)}; }

}  // namespace

DeviceLockGuard::DeviceLockGuard(DeviceLockGuard&& other) noexcept
    : m_path(std::move(other.m_path)), m_dir(std::move(other.m_dir)), m_id(other.m_id), m_armed(other.m_armed) {
  other.m_armed = false;
}

DeviceLockGuard& DeviceLockGuard::operator=(DeviceLockGuard&& other) noexcept {
  if (this != &other) {
    release_device_lock(*this);
    m_path = std::move(other.m_path);
    m_dir = std::move(other.m_dir);
    m_id = other.m_id;
    m_armed = other.m_armed;
    other.m_armed = false;
  }
  return *this;
}

DeviceLockGuard::~DeviceLockGuard() { release_device_lock(*this); }

LockResult acquire_device_lock(const std::string& dir, std::chrono::milliseconds timeout) {
  if (auto made = oskit::create_dirs(dir, 0777); !made) return LockError{LockError::Kind::Io, made.error()};
  // Checked as a real directory of ours (chmod alone succeeds for root on another
  // user's folder, whose owner could still write into it), then used by descriptor.
  UniqueFd folder = open_signin_folder(dir);
  if (!folder) return io_error(errno);
  if (::fchmod(folder.get(), 0700) != 0) return io_error(errno);

  const std::string name(kDeviceLockName);
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    UniqueFd fd(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                         0666));
    if (fd) {
      const std::string content = std::to_string(::getpid()) + "\n";
      (void)oskit::write_all(fd.get(), content);  // An empty lock file still holds the lock.
      struct stat st {};
      DeviceLockGuard::FileId id;
      if (::fstat(fd.get(), &st) == 0) id = {st.st_dev, st.st_ino, mtime_ns(st)};
      return DeviceLockGuard(join_path(dir, kDeviceLockName), std::move(folder), id);
    }
    if (errno != EEXIST) return io_error(errno);

    struct stat st {};
    if (::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && is_stale(st) &&
        take_over(folder.get(), st) == Takeover::Retry) {
      continue;  // At once: no pause and no timeout test after a takeover.
    }
    if (std::chrono::steady_clock::now() - start >= timeout) return LockError{LockError::Kind::Busy, {}};
    std::this_thread::sleep_for(DEVICE_LOCK_RETRY);
  }
}

void release_device_lock(DeviceLockGuard& guard) {
  if (!guard.m_armed) return;
  guard.m_armed = false;
  const int dir_fd = guard.m_dir.get();
  // A takeover holds the side lock for a moment only; one that is held longer belongs to
  // a program that is stuck, and the identity check below still keeps us from removing
  // a newer holder's file, only not atomically.
  TakeoverLock takeover(dir_fd);
  const auto give_up = std::chrono::steady_clock::now() + kReleaseTakeoverWait;
  while (takeover.try_lock() == TakeoverLock::Try::Later && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(kReleaseTakeoverStep);
  }
  const std::string name(kDeviceLockName);
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!same_file(st, guard.m_id.dev, guard.m_id.ino, guard.m_id.mtime_ns)) return;  // Taken over.
  (void)::unlinkat(dir_fd, name.c_str(), 0);
}

}  // namespace varlo::signin
