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

Reply::~Reply() {
  // Only the last owner of an unanswered channel speaks up, so moved-from handles stay quiet.
  if (m_state && m_state.use_count() == 1 && !m_state->answered.load())
    m_state->deliver(make_error("command ended without an answer"));
}

void Reply::resolve(Json value) { answer(std::move(value)); }
void Reply::reject(std::string message) { answer(make_error(std::move(message))); }

void Reply::answer(Result<Json> result) {
  if (m_state) m_state->deliver(std::move(result));
}

bool Reply::answered() const { return m_state && m_state->answered.load(); }

}  // namespace shellkit
