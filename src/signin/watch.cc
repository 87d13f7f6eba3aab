// Notices a sign-out made elsewhere on the device and shows the sign-in wall again.
#include <chrono>
#include <thread>

#include "commands.h"
#include "folder.h"
#include "log.h"
#include "shellkit/url.h"

namespace varlo {

namespace {
constexpr std::chrono::nanoseconds SIGNIN_WATCH_PERIOD = std::chrono::seconds(1) + std::chrono::milliseconds(500);
}

bool check_signed_out_elsewhere(const shellkit::Window& main_window, const std::string& start_url) {
  std::int64_t marker = signin::read_signed_out_at(signin::signin_dir());
  std::int64_t seen = LAST_SEEN_SIGNED_OUT_AT.load();
  // One compare-and-exchange: of the focus handler and the watcher, only the one that
  // moves the stamp acts on a new marker.
  bool claimed = false;
  while (marker > seen && !(claimed = LAST_SEEN_SIGNED_OUT_AT.compare_exchange_weak(seen, marker))) {
  }
  if (claimed) {
    signin::signin_log("signed out elsewhere: clearing this app's cookies and showing the sign-in wall");
    (void)main_window.clear_all_browsing_data();
    if (auto url = shellkit::Url::parse(start_url)) return main_window.navigate(url->href()).ok();
  }
  return main_window.url().ok();
}

void on_main_window_event(const shellkit::Window& main_window, const std::string& start_url,
                          const shellkit::WindowEvent& event) {
  if (event.kind == shellkit::WindowEvent::Kind::Focused && event.focused)
    (void)check_signed_out_elsewhere(main_window, start_url);
}

void signin_watch_loop(shellkit::Window main_window, std::string start_url) {
  do {
    std::this_thread::sleep_for(SIGNIN_WATCH_PERIOD);
  } while (check_signed_out_elsewhere(main_window, start_url));
}

}  // namespace varlo
