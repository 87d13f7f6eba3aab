#pragma once
// Owner of one file descriptor; closes it on every path.
#include <unistd.h>

#include <cerrno>

#include <utility>

namespace oskit {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : m_fd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.m_fd, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return m_fd; }
  explicit operator bool() const { return m_fd >= 0; }
  // Gives the descriptor up to the caller, who closes it.
  int release() { return std::exchange(m_fd, -1); }
  void reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  // Closes now and reports the close's own failure (0, or the errno value).
  int close() {
    int rc = 0;
    if (m_fd >= 0 && ::close(m_fd) != 0) rc = errno;
    m_fd = -1;
    return rc;
  }

 private:
  int m_fd = -1;
};

}  // namespace oskit
