#include "shell_logic.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "language.h"
#include "shellkit/text.h"

namespace varlo {

namespace {

// An environment value as text: unset and non-UTF-8 values are alike.
std::optional<std::string> env_utf8(const EnvLookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  if (!value || !shellkit::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[U8_MAX_LENGTH];
  std::int32_t len = 0;
  UBool error = false;
  U8_APPEND(buf, len, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buf, static_cast<std::size_t>(len));
}

void append_hex_escape(std::string& out, UChar32 c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  auto v = static_cast<std::uint32_t>(c);
  do {
    buf[n++] = kDigits[v & 0xf];
    v >>= 4;
  } while (v != 0);
  out += "\\u{";
  while (n > 0) out += buf[--n];
  out += '}';
}

// Characters a reader could not see or that would join the quote's neighbours.
bool needs_hex_escape(UChar32 c) {
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_UNASSIGNED:
      return true;
    case U_SPACE_SEPARATOR:
      return c != U' ';
    default:
      return false;
  }
}

WindowSize clamp_size(std::optional<double> width, std::optional<double> height, WindowSize low) {
  constexpr WindowSize kDefault{1280, 800};
  constexpr WindowSize kHigh{7680, 4320};
  return WindowSize{std::clamp(width.value_or(kDefault.width), low.width, kHigh.width),
                    std::clamp(height.value_or(kDefault.height), low.height, kHigh.height)};
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string resolve_start_url(std::span<const std::string> args, std::string_view panel_url) {
  if (args.size() < 2) return std::string(panel_url);
  const std::string& first = args[1];
  if (!shellkit::is_valid_utf8(first)) return std::string(panel_url);
  if (!same_host_https(first, panel_url)) return std::string(panel_url);
  return first;
}

std::string window_title_for_locale(const EnvLookup& env) {
  std::optional<std::string> locale;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = env_utf8(env, name);
    if (!value) continue;
    std::string_view trimmed = shellkit::trim_unicode(*value);
    if (trimmed.empty()) continue;
    locale = std::string(trimmed);
    break;
  }
  if (!locale) return std::string(kEnglishTitle);
  if (*locale == "C" || *locale == "POSIX" || locale->starts_with("C.")) {
    return std::string(kEnglishTitle);
  }

  std::string tag = *locale;
  if (std::optional<std::string> language = env_utf8(env, "LANGUAGE")) {
    std::string_view rest = shellkit::trim_unicode(*language);
    while (true) {
      std::size_t colon = rest.find(':');
      std::string_view item = shellkit::trim_unicode(rest.substr(0, colon));
      if (!item.empty()) {
        tag = std::string(item);
        break;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::string(signin::is_persian_language(tag) ? kPersianTitle : kEnglishTitle);
}

std::string boot_language_from_env(const EnvLookup& env) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::optional<std::string> value = env_utf8(env, name);
    if (!value) continue;
    std::string_view head(*value);
    head = head.substr(0, head.find_first_of("_.-@"));
    std::string lowered = shellkit::to_lower_full(head);
    if (lowered.size() == 2) return lowered;
  }
  return {};
}

std::string quote_script_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) c = 0xFFFD;
    switch (c) {
      case 0: out += "\\0"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      default: break;
    }
    if (needs_hex_escape(c)) {
      append_hex_escape(out, c);
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
  return out;
}

std::string main_window_init_script(std::string_view start_url, std::string_view boot_lang,
                                    std::string_view page_script) {
  std::string script = "window.__VL_PANEL_URL=";
  script += quote_script_string(start_url);
  script += ";\nwindow.__VL_BOOT_LANG=";
  script += quote_script_string(boot_lang);
  script += ";\n";
  script += page_script;
  return script;
}

std::string further_window_init_script(std::string_view panel_url_href, std::string_view page_script) {
  std::string script = "window.__VL_PANEL_URL=";
  script += quote_script_string(panel_url_href);
  script += ";\n";
  script += page_script;
  return script;
}

bool same_host_https(const shellkit::Url& url, const shellkit::Url& panel_url) {
  return url.scheme() == "https" && url.host().has_value() && url.host() == panel_url.host();
}

bool same_host_https(std::string_view url, std::string_view panel_url) {
  shellkit::Result<shellkit::Url> panel = shellkit::Url::parse(panel_url);
  if (!panel) return false;
  shellkit::Result<shellkit::Url> parsed = shellkit::Url::parse(url);
  if (!parsed) return false;
  return same_host_https(*parsed, *panel);
}

bool is_own_panel_address(std::string_view current_url, std::string_view panel_url) {
  shellkit::Result<shellkit::Url> panel = shellkit::Url::parse(panel_url);
  if (!panel) return false;
  shellkit::Result<shellkit::Url> current = shellkit::Url::parse(current_url);
  if (!current) return false;
  return current->scheme() == "https" && current->host() == panel->host();
}

std::string filter_window_label(const std::optional<std::string>& label) {
  std::string kept;
  for (char ch : label.value_or(std::string(kDefaultWindowLabel))) {
    if (kept.size() == kMaxWindowLabelChars) break;
    const bool allowed = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                         (ch >= '0' && ch <= '9') || ch == '-' || ch == '_';
    if (allowed) kept += ch;
  }
  if (kept.empty()) return std::string(kDefaultWindowLabel);
  return kept;
}

WindowSize clamp_window_ctl_size(std::optional<double> width, std::optional<double> height) {
  return clamp_size(width, height, WindowSize{320, 240});
}

WindowSize clamp_open_window_size(std::optional<double> width, std::optional<double> height) {
  return clamp_size(width, height, WindowSize{480, 360});
}

int speech_rate(float rate) {
  const float c = std::clamp(rate, 0.1f, 2.0f);
  const float v = std::round((c - 1.0f) * 100.0f);
  // Saturating conversion; NaN gives 0.
  std::int32_t whole = 0;
  if (std::isnan(v)) {
    whole = 0;
  } else if (v >= static_cast<float>(std::numeric_limits<std::int32_t>::max())) {
    whole = std::numeric_limits<std::int32_t>::max();
  } else if (v <= static_cast<float>(std::numeric_limits<std::int32_t>::min())) {
    whole = std::numeric_limits<std::int32_t>::min();
  } else {
    whole = static_cast<std::int32_t>(v);
  }
  return std::clamp(whole, -100, 100);
}

std::string speech_language(std::string_view lang) {
  return std::string(lang.substr(0, lang.find_first_of("-_")));
}

}  // namespace varlo
