#pragma once
// One-shot answer channel of a command call. Answering is thread-safe; the first
// answer wins and later ones are dropped. A channel destroyed unanswered answers with
// an error, so no page promise is left hanging.
#include <functional>
#include <memory>
#include <string>

#include "shellkit/json.h"
#include "shellkit/result.h"

namespace shellkit {

// How a command that answers later hands its answer over.
using Completion = std::function<void(Result<Json>)>;

class Reply {
 public:
  using Sink = std::function<void(Result<Json>)>;

  Reply() = default;
  explicit Reply(Sink sink);
  Reply(Reply&&) noexcept = default;
  Reply& operator=(Reply&& other) noexcept;
  ~Reply();

  void resolve(Json value);
  void reject(std::string message);
  void answer(Result<Json> result);
  bool answered() const;
  explicit operator bool() const { return m_state != nullptr; }

 private:
  void release() noexcept;
  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace shellkit
