#pragma once
// POSIX helpers of the sign-in library.
#include <string>
#include <string_view>

namespace varlo::signin {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  int release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }
  void reset();

 private:
  int m_fd = -1;
};

// The system's text for an errno value, as "<description> (os error <n>)".
std::string system_error_text(int error);

// Creates a folder and its missing parents, new ones with `mode` before the umask.
// Gives 0 or the errno of the failure.
int make_dirs(const std::string& path, unsigned mode);

// Writes all bytes, retrying short writes and EINTR; false on failure.
bool write_all(int fd, std::string_view bytes);

}  // namespace varlo::signin
