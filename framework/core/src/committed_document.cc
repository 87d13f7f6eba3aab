/*
 * Derives a local or remote origin from a document's address, keeps the one last committed, and
 * limits how often a crashed page is reloaded.
 */
#include "shellkit/committed_document.h"

#include "shellkit/url.h"

namespace shellkit {

std::optional<Origin> origin_of_address(std::string_view address) {
  auto url = Url::parse(address);
  if (!url) return std::nullopt;
  if (url->scheme() == "shellkit" && url->host() == std::optional<std::string>("localhost")) return Origin::local();
  return Origin::remote(std::move(url).value());
}

// An address that does not parse clears the origin instead of keeping the previous document's.
void CommittedDocument::commit(std::string_view address) {
  m_address.assign(address);
  m_origin = origin_of_address(address);
}

// Only the origin goes; `m_address` keeps its text.
void CommittedDocument::lose() { m_origin.reset(); }

bool CrashReload::should_reload(Clock::time_point now) {
  // A refusal leaves the time stamp alone, so the period runs from the last granted reload.
  if (m_last_reload && now - *m_last_reload < kQuietPeriod) return false;
  m_last_reload = now;
  return true;
}

}  // namespace shellkit
