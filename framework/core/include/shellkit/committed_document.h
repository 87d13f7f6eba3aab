#pragma once
// Who speaks in one web view: the document committed there. A load that has started but not
// yet committed changes nothing, because the old document keeps running (and sending) until
// the new one commits; the address a pending load shows is never the sender's.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "shellkit/acl.h"

namespace shellkit {

// The origin a page address gives for the permission check: local for the framework's own
// scheme, remote with the parsed address otherwise; nothing when it does not parse.
std::optional<Origin> origin_of_address(std::string_view address);

class CommittedDocument {
 public:
  // At each commit, with the committed document's address; parsed here, once per commit.
  void commit(std::string_view address);
  // The web process ended: no document is left to send anything.
  void lose();

  // The committed document's origin; null before the first commit, after a loss, and for an
  // address that does not parse (such a document is refused everything).
  const Origin* origin() const { return m_origin ? &*m_origin : nullptr; }
  // The committed address (kept after a loss, so the page can be loaded again).
  const std::string& address() const { return m_address; }

 private:
  std::string m_address;
  std::optional<Origin> m_origin;
};

// Whether to load the page again after its web process ended. A page that ends again soon
// after such a reload is left alone, so a page that kills its process is not reloaded in a loop.
class CrashReload {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kQuietPeriod{30};

  bool should_reload(Clock::time_point now);

 private:
  std::optional<Clock::time_point> m_last_reload;
};

}  // namespace shellkit
