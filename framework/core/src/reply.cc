#include "shellkit/reply.h"

#include <atomic>

namespace shellkit {

struct Reply::State {
  Sink sink;
  std::atomic<bool> answered{false};

  void deliver(Result<Json> result) {
    if (answered.exchange(true)) return;
    if (sink) sink(std::move(result));
  }
};

Reply::Reply(Sink sink) : m_state(std::make_shared<State>()) { m_state->sink = std::move(sink); }

Reply::~Reply() { release(); }

Reply& Reply::operator=(Reply&& other) noexcept {
  if (this != &other) {
    release();
    m_state = std::move(other.m_state);
  }
  return *this;
}

void Reply::release() noexcept {
  // Moved-from handles hold nothing and stay quiet; the one holding an unanswered channel
  // answers for it.
  if (m_state && !m_state->answered.load()) {
    try {
      m_state->deliver(make_error("command ended without an answer"));
    } catch (...) {
      // Nothing is left to tell: the caller is gone or the loop has ended.
    }
  }
  m_state.reset();
}

void Reply::resolve(Json value) { answer(std::move(value)); }
void Reply::reject(std::string message) { answer(make_error(std::move(message))); }

void Reply::answer(Result<Json> result) {
  if (m_state) m_state->deliver(std::move(result));
}

bool Reply::answered() const { return m_state && m_state->answered.load(); }

}  // namespace shellkit
