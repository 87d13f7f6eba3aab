#pragma once
// The shell core's pure decisions: start address, window title, boot language, init
// scripts, address rules, window labels and sizes, speech arithmetic. Nothing here
// touches GTK, WebKit or the process; the environment comes in through `EnvLookup`.
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shellkit/url.h"

namespace varlo {

inline constexpr std::string_view kEnglishTitle = "Duty Forms";
inline constexpr std::string_view kPersianTitle = "دوتیا";

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDefaultWindowLabel = "varlo-game";
inline constexpr std::string_view kDefaultWindowTitle = "وارلو";
inline constexpr std::size_t kMaxWindowLabelChars = 48;

// Reads one environment variable as raw bytes; absent when unset. Values that are not
// valid UTF-8 are treated as unset by the functions below, not by the lookup.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The default lookup: getenv.
std::optional<std::string> process_env(const char* name);

// `args` holds the program name first. The first real argument becomes the start
// address, exactly as typed, when it is https on the panel's host; otherwise (none,
// unparsable, other scheme or host, not UTF-8) the panel URL is.
std::string resolve_start_url(std::span<const std::string> args, std::string_view panel_url);

// "دوتیا" when the preferred message language is Persian, else "Duty Forms".
std::string window_title_for_locale(const EnvLookup& env = process_env);

// The lower-cased two-byte head of the first usable of LC_ALL, LC_MESSAGES, LANG; or "".
std::string boot_language_from_env(const EnvLookup& env = process_env);

// `text` as a double-quoted script string literal. Invalid UTF-8 sequences are written
// as U+FFFD.
std::string quote_script_string(std::string_view text);

// Init script of the main window: both page globals, then the page script.
std::string main_window_init_script(std::string_view start_url, std::string_view boot_lang,
                                    std::string_view page_script);
// Init script of a further window: the panel address global, then the page script.
std::string further_window_init_script(std::string_view panel_url_href, std::string_view page_script);

// True when `url` is https and has exactly the host of `panel_url` (port, user
// information, path, query and fragment do not matter).
bool same_host_https(const shellkit::Url& url, const shellkit::Url& panel_url);
// The same rule on texts; an address that does not parse fails it.
bool same_host_https(std::string_view url, std::string_view panel_url);

// The address half of the own-page gate: `current_url` is https on the panel host.
// The caller also checks that the window's label is `kMainWindowLabel`.
bool is_own_panel_address(std::string_view current_url, std::string_view panel_url);

// Keeps ASCII letters, digits, '-' and '_' of the label (at most 48 of them); a label
// that is missing or keeps nothing becomes "varlo-game".
std::string filter_window_label(const std::optional<std::string>& label);

struct WindowSize {
  double width = 0;
  double height = 0;
  bool operator==(const WindowSize&) const = default;
};

// The "size" op of varlo_window_ctl: default 1280 x 800, limits 320 x 240 .. 7680 x 4320.
WindowSize clamp_window_ctl_size(std::optional<double> width, std::optional<double> height);
// Further windows of varlo_open_window: default 1280 x 800, limits 480 x 360 .. 7680 x 4320.
WindowSize clamp_open_window_size(std::optional<double> width, std::optional<double> height);

// spd-say's "-r" value for a page rate: -90 .. 100, 1.0 being 0.
int speech_rate(float rate);
// spd-say's "-l" value: the part of the tag before its first '-' or '_'.
std::string speech_language(std::string_view lang);

}  // namespace varlo
