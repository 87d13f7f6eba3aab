#pragma once
// The device lock: "device.lock" in the sign-in folder exists while one sign-in operation
// of any of the user's desktop shells changes the shared record.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "folder.h"

namespace varlo::signin {

inline constexpr std::chrono::milliseconds SIGNIN_LOCK_TIMEOUT{3000};
inline constexpr std::chrono::seconds DEVICE_LOCK_STALE_AFTER{20};
inline constexpr std::chrono::milliseconds DEVICE_LOCK_RETRY{40};
inline constexpr std::string_view kDeviceLockName = "device.lock";

struct LockError {
  enum class Kind { Busy, Io };
  Kind kind;
  std::string message;  // The system's description for Io; empty for Busy.
};

// A held device lock; releases it when it goes out of scope. Move-only.
class DeviceLockGuard {
 public:
  DeviceLockGuard(DeviceLockGuard&& other) noexcept;
  DeviceLockGuard& operator=(DeviceLockGuard&& other) noexcept;
  DeviceLockGuard(const DeviceLockGuard&) = delete;
  DeviceLockGuard& operator=(const DeviceLockGuard&) = delete;
  ~DeviceLockGuard();

  const std::string& path() const { return m_path; }
  bool armed() const { return m_armed; }

 private:
  friend std::variant<DeviceLockGuard, LockError> acquire_device_lock(const std::string&, std::chrono::milliseconds);
  friend void release_device_lock(DeviceLockGuard&);

  // Identity of the file this guard created, so release never removes another's.
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    std::int64_t mtime_ns = 0;
  };
  DeviceLockGuard(std::string path, UniqueFd dir, FileId id)
      : m_path(std::move(path)), m_dir(std::move(dir)), m_id(id), m_armed(true) {}

  std::string m_path;
  UniqueFd m_dir;  // The folder as checked when the lock was taken.
  FileId m_id;
  bool m_armed = false;
};

using LockResult = std::variant<DeviceLockGuard, LockError>;

// Waits up to `timeout` for the lock of folder `dir`, creating the folder (mode 0700)
// when needed. A lock file older than DEVICE_LOCK_STALE_AFTER is taken over.
LockResult acquire_device_lock(const std::string& dir, std::chrono::milliseconds timeout);

// Removes the lock file if the guard is armed and the file is still the one it created;
// disarms the guard. Releasing twice does nothing the second time.
void release_device_lock(DeviceLockGuard& guard);

}  // namespace varlo::signin
