#pragma once
// Another process that takes something (a lock, an flock), says whether it got it, and
// keeps it until the holder object goes away.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

namespace varlo::signin::testing {

class ChildHolder {
 public:
  // `take` runs in the child; what it gives (tested as a bool) stays alive there until
  // the parent lets go.
  template <class Take>
  explicit ChildHolder(Take take) {
    int ready[2];
    if (::pipe(ready) != 0 || ::pipe(m_release) != 0) std::abort();
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(ready[0]);
      ::close(m_release[1]);
      {
        const auto taken = take();
        const char held = static_cast<bool>(taken) ? 'y' : 'n';
        (void)!::write(ready[1], &held, 1);
        char byte = 0;
        (void)!::read(m_release[0], &byte, 1);  // Until the parent closes its end.
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(m_release[0]);
    char held = 0;
    m_held = ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  ~ChildHolder() {
    ::close(m_release[1]);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
  }
  ChildHolder(const ChildHolder&) = delete;
  ChildHolder& operator=(const ChildHolder&) = delete;

  bool held() const { return m_held; }

 private:
  pid_t m_pid = -1;
  int m_release[2] = {-1, -1};
  bool m_held = false;
};

}  // namespace varlo::signin::testing
