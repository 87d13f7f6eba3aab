/*
 * Checks the shell's decision functions against tables of inputs and expected results, from
 * picking the start URL to the arithmetic behind speech and window sizes. The table tests use
 * EXPECT checks that print the row's input or expected text, so one bad row neither stops the
 * others nor stays anonymous. Functions that read locale variables get a lookup built from a map,
 * which keeps the results independent of the machine's own locale. One test leaves the process: it
 * writes quoted strings into a script in a temporary folder and lets node compare them, and it is
 * skipped when node cannot be started.
 */
#include "shell_logic.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "shellkit/json.h"

// POSIX leaves this declaration to the program. The node run hands it to posix_spawnp so that the
// child gets this process's environment.
extern char** environ;

namespace varlo {
namespace {

// It names no port, yet rows on port 8443 still match it, so the comparison covers the host and
// not the port.
constexpr const char* kPanel = "https://app.varlo.io/app/dutyforms?standalone=1&sv=1.1.0.11";

using Env = std::map<std::string, std::string>;

// The closure holds its own copy of the map, so the lookup stays valid after the row it was built
// from is gone.
EnvLookup lookup_in(const Env& env) {
  return [env](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    // Unset and empty stay distinct: a missing name gives no value, while a row with LANG set to
    // "" gives an empty string.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Values are printed as JSON so that blanks and control characters show up in a failure message.
// The replace handler is needed for rows such as "en\xff", which a strict dump would reject as
// invalid UTF-8.
std::string describe(const Env& env) {
  std::string out;
  for (const auto& [name, value] : env) out += name + "=" + shellkit::Json(value).dump(-1, ' ', false, shellkit::Json::error_handler_t::replace) + " ";
  return out.empty() ? "(empty environment)" : out;
}

// ---- start URL -------------------------------------------------------------------

TEST(ResolveStartUrl, TakesOnlyAnHttpsFirstArgumentOnThePanelHost) {
  struct Row {
    // Index 0 is the program name and index 1 the candidate URL. Later entries are not searched:
    // with "not-a-url" at index 1, the good URL at index 2 is ignored.
    std::vector<std::string> args;
    std::string expected;  // "" stands for the panel URL
  };
  // The host must match as a whole: a subdomain, a longer name that starts with the panel host and
  // a trailing dot all fall back to the panel. Port, user info, path and fragment may differ
  // freely, and an accepted argument comes back byte for byte, blanks and tabs included.
  const std::vector<Row> rows = {
      {{}, ""},
      {{"varlo"}, ""},
      {{"varlo", "https://app.varlo.io/app/other?x=1#top"}, "https://app.varlo.io/app/other?x=1#top"},
      {{"varlo", "https://app.varlo.io:8443/app/dutyforms"}, "https://app.varlo.io:8443/app/dutyforms"},
      {{"varlo", "https://user:pw@app.varlo.io/"}, "https://user:pw@app.varlo.io/"},
      // The parser normalises scheme and host for the test; the text stays as typed.
      {{"varlo", "HTTPS://APP.Varlo.IO/App"}, "HTTPS://APP.Varlo.IO/App"},
      {{"varlo", "  https://app.varlo.io/a  "}, "  https://app.varlo.io/a  "},
      {{"varlo", "https://app.varlo.io/a\tb"}, "https://app.varlo.io/a\tb"},
      {{"varlo", "https://app.varlo.io/x", "--varlo-signout"}, "https://app.varlo.io/x"},
      {{"varlo", "http://app.varlo.io/app/dutyforms"}, ""},
      {{"varlo", "wss://app.varlo.io/"}, ""},
      {{"varlo", "https://evil.example/app/dutyforms"}, ""},
      {{"varlo", "https://sub.app.varlo.io/"}, ""},
      {{"varlo", "https://app.varlo.io.evil.example/"}, ""},
      {{"varlo", "https://app.varlo.io./"}, ""},
      {{"varlo", "/app/dutyforms"}, ""},
      {{"varlo", "app.varlo.io"}, ""},
      {{"varlo", "--verbose"}, ""},
      {{"varlo", ""}, ""},
      {{"varlo", "not-a-url", "https://app.varlo.io/second"}, ""},
      {{"varlo", "https://app.varlo.io/\xff"}, ""},
  };
  for (const Row& row : rows) {
    std::string args_text;
    for (const std::string& a : row.args) args_text += "[" + a + "] ";
    const std::string expected = row.expected.empty() ? std::string(kPanel) : row.expected;
    EXPECT_EQ(resolve_start_url(row.args, kPanel), expected) << args_text;
  }
}

// MÜNCHEN.example is lower-cased and converted to xn--mnchen-3ya.example for the comparison, which
// makes it equal to the panel host. The result is still the argument as it was typed, not the
// converted form.
TEST(ResolveStartUrl, ComparesInternationalHostsInTheirAsciiForm) {
  const std::string panel = "https://xn--mnchen-3ya.example/app/x";
  const std::vector<std::string> args = {"varlo", "https://MÜNCHEN.example/y"};
  EXPECT_EQ(resolve_start_url(args, panel), "https://MÜNCHEN.example/y");
}

// A panel text that does not parse offers no host to match, so even a good https argument is
// refused and the panel text is returned unchanged.
TEST(ResolveStartUrl, FallsBackToAnUnparsablePanelUrl) {
  const std::vector<std::string> args = {"varlo", "https://app.varlo.io/"};
  EXPECT_EQ(resolve_start_url(args, "no panel"), "no panel");
}

// ---- address rules ---------------------------------------------------------------

TEST(AddressRules, HttpsOnThePanelHostOnly) {
  // One flag serves both functions, which must agree on each row.
  struct Row {
    const char* url;
    bool passes;
  };
  // Path, query, port and user info have no influence here; scheme and host decide. Text that does
  // not parse, the empty string included, is refused rather than reported as an error.
  const Row rows[] = {
      {kPanel, true},
      {"https://app.varlo.io:8443/other/path?q=1#frag", true},
      {"https://app.varlo.io:443/", true},
      {"https://APP.VARLO.IO/app/dutyforms", true},
      {"https://user:pw@app.varlo.io/", true},
      {"http://app.varlo.io/app/dutyforms", false},
      {"wss://app.varlo.io/", false},
      {"https://www.varlo.io/app/dutyforms", false},
      {"https://varlo.io/", false},
      {"https://sub.app.varlo.io/", false},
      {"about:blank", false},
      {"file:///app/dutyforms", false},
      {"", false},
      {"not a url", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(same_host_https(row.url, kPanel), row.passes) << row.url;
    EXPECT_EQ(is_own_panel_address(row.url, kPanel), row.passes) << row.url;
  }
}

// "::" is not a URL, so there is no host to compare with. Both functions then refuse an address
// that would pass against kPanel.
TEST(AddressRules, UnparsablePanelUrlRefusesEverything) {
  EXPECT_FALSE(same_host_https("https://app.varlo.io/", "::"));
  EXPECT_FALSE(is_own_panel_address("https://app.varlo.io/", "::"));
}

TEST(AddressRules, ParsedFormMatchesTextForm) {
  auto panel = shellkit::Url::parse(kPanel);
  auto same = shellkit::Url::parse("https://app.varlo.io:9/z");
  auto other = shellkit::Url::parse("https://other.varlo.io/app/dutyforms");
  // The checks below dereference all three results, so a failed parse has to end the test here.
  ASSERT_TRUE(panel && same && other);
  EXPECT_TRUE(same_host_https(*same, *panel));
  EXPECT_FALSE(same_host_https(*other, *panel));
}

// ---- window title ----------------------------------------------------------------

TEST(WindowTitle, FollowsLanguageThenLocale) {
  const std::string fa(kPersianTitle);
  const std::string en(kEnglishTitle);
  struct Row {
    Env env;
    std::string expected;
  };
  // The locale comes from LC_ALL or LC_MESSAGES before LANG, and a blank value is passed over:
  // LC_ALL="   " with LANG=fa_IR.UTF-8 gives the Persian title. LANGUAGE counts only when that
  // locale is set and is not a C locale, so LANGUAGE=fa alone stays English, while
  // LC_ALL=en_US.UTF-8 with LANGUAGE=fa turns Persian.
  const std::vector<Row> rows = {
      {{}, en},
      {{{"LANGUAGE", "fa"}}, en},
      {{{"LANG", "fa_IR.UTF-8"}}, fa},
      {{{"LC_MESSAGES", "fa_IR"}}, fa},
      {{{"LANG", "  fa_IR.UTF-8 "}}, fa},
      {{{"LC_ALL", "   "}, {"LANG", "fa_IR.UTF-8"}}, fa},
      {{{"LC_ALL", "\u3000"}, {"LANG", "fa_IR.UTF-8"}}, fa},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "fa_IR.UTF-8"}}, en},
      {{{"LC_ALL", "en_US.UTF-8"}, {"LANG", "fa_IR.UTF-8"}, {"LANGUAGE", "fa"}}, fa},
      {{{"LC_MESSAGES", "en_US.UTF-8"}, {"LANG", "fa_IR.UTF-8"}}, en},
      // A C locale ignores LANGUAGE.
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "fa"}}, en},
      {{{"LANG", "C"}, {"LANGUAGE", "fa"}}, en},
      {{{"LANG", " C "}, {"LANGUAGE", "fa"}}, en},
      {{{"LANG", "POSIX"}, {"LANGUAGE", "fa"}}, en},
      {{{"LC_ALL", "C"}, {"LANG", "fa_IR.UTF-8"}}, en},
      // Only the exact upper-case forms are C locales.
      {{{"LANG", "POSIX.UTF-8"}, {"LANGUAGE", "fa"}}, fa},
      {{{"LANG", "c"}, {"LANGUAGE", "fa"}}, fa},
      {{{"LANG", "posix"}, {"LANGUAGE", "fa_IR"}}, fa},
      {{{"LANG", "c.UTF-8"}}, en},
      // LANGUAGE wins over the locale; its first non-empty item decides.
      {{{"LANG", "fa_IR.UTF-8"}, {"LANGUAGE", "en:fa"}}, en},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", ":fa"}}, fa},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", " : fa :en"}}, fa},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "  fa_IR  "}}, fa},
      {{{"LANG", "fa_IR.UTF-8"}, {"LANGUAGE", ": : "}}, fa},
      {{{"LANG", "en_US.UTF-8"}, {"LANGUAGE", "::"}}, en},
      {{{"LANG", "fa_IR.UTF-8"}, {"LANGUAGE", ""}}, fa},
      // Values that are not UTF-8 count as unset.
      {{{"LC_ALL", "en\xff"}, {"LANG", "fa_IR.UTF-8"}}, fa},
      {{{"LANG", "fa_IR.UTF-8"}, {"LANGUAGE", "en\xff"}}, fa},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(window_title_for_locale(lookup_in(row.env)), row.expected) << describe(row.env);
  }
}

// ---- boot language ---------------------------------------------------------------

TEST(BootLanguage, FirstTwoByteHeadOfTheLocaleVariables) {
  struct Row {
    Env env;
    std::string expected;
  };
  // The head ends at the first "_", "-", "." or "@" and must be two bytes long; LANGUAGE is not
  // consulted and blanks are not trimmed. LC_ALL=C has a one-byte head, so the search moves on and
  // LANG=fa_IR.UTF-8 gives "fa", although the window title for the same environment is English.
  // "Ж" passes because it takes two bytes, while "İ" grows from two bytes to three when
  // lower-cased and is refused.
  const std::vector<Row> rows = {
      {{}, ""},
      {{{"LANGUAGE", "fa"}}, ""},
      {{{"LC_ALL", "C"}, {"LANG", "fa_IR.UTF-8"}}, "fa"},
      {{{"LANG", "en_US.UTF-8"}}, "en"},
      {{{"LC_MESSAGES", "sr@latin"}}, "sr"},
      {{{"LC_ALL", "FA"}}, "fa"},
      {{{"LANG", "zh-Hant"}}, "zh"},
      {{{"LANG", "ckb_IQ"}}, ""},
      {{{"LANG", "C.UTF-8"}}, ""},
      {{{"LANG", "POSIX"}}, ""},
      {{{"LANG", " fa"}}, ""},
      {{{"LANG", ""}}, ""},
      // An unusable value does not stop the search.
      {{{"LC_ALL", "ckb"}, {"LC_MESSAGES", "pt_BR"}, {"LANG", "de_DE"}}, "pt"},
      {{{"LC_ALL", ""}, {"LANG", "de"}}, "de"},
      {{{"LC_ALL", "fa\xff"}, {"LANG", "de_DE"}}, "de"},
      // Length is counted in UTF-8 bytes after the full lower-case mapping.
      {{{"LANG", "Ж_RU"}}, "ж"},
      {{{"LANG", "\xc4\xb0"}, {"LC_MESSAGES", "İ.x"}}, ""},
      {{{"LANG", "İt"}}, ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(boot_language_from_env(lookup_in(row.env)), row.expected) << describe(row.env);
  }
}

// ---- script strings --------------------------------------------------------------

TEST(QuoteScriptString, EscapesByCharacterClass) {
  struct Row {
    std::string text;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"", R"("")"},
      {"https://app.varlo.io/app/dutyforms?standalone=1&sv=1.1.0.11",
       R"("https://app.varlo.io/app/dutyforms?standalone=1&sv=1.1.0.11")"},
      {"say \"hi\" \\ it's", R"("say \"hi\" \\ it's")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"\xc2\x85", R"("\u{85}")"},
      {"a\u00a0b", R"("a\u{a0}b")"},
      {"\u3000", R"("\u{3000}")"},
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
      {"\u200c\u200d\ufeff", R"("\u{200c}\u{200d}\u{feff}")"},
      {"e\u0301", R"("e\u{301}")"},
      {"\uff9e", R"("\u{ff9e}")"},  // Grapheme_Extend although a letter modifier
      {"\ue000", R"("\u{e000}")"},
      {"\u0378", R"("\u{378}")"},
      {"\U0010ffff", R"("\u{10ffff}")"},
      {"دوتیا وارلو", "\"دوتیا وارلو\""},
      {"😀 ok", "\"😀 ok\""},
      {"</script>${x}`", R"("</script>${x}`")"},
      {"\xff", "\"\ufffd\""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(quote_script_string(row.text), row.expected) << row.expected;
  }
}

// The literals must read back, in a real JavaScript engine, as the very texts quoted.
TEST(QuoteScriptString, ReadsBackInJavaScript) {
  // The texts are valid UTF-8, because an invalid byte is replaced when quoted and could not read
  // back as itself. The length 15 is 3 for "nul", 1 for the NUL and 11 for "then letter".
  const std::vector<std::string> texts = {
      "plain",
      "quote \" backslash \\ single ' back ` dollar ${x}",
      "tab\tline\ncr\r",
      std::string("nul\0then letter", 15),
      "\u2028\u2029\u0085\u00a0\u3000\u200c\ufeff",
      "e\u0301\u0650 \uff9e",
      "\ue000\U000f0000\u0378\U0010ffff",
      "دوتیا 😀 </script><!--",
      "https://app.varlo.io/a b?\"q\"=\\",
  };
  const char* tmp = std::getenv("TMPDIR");
  // mkdtemp overwrites the six X characters in this string's own buffer, so afterwards the string
  // holds the real folder name. An empty TMPDIR is treated like an unset one.
  std::string dir_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/main_logic_js.XXXXXX";
  ASSERT_NE(mkdtemp(dir_template.data()), nullptr);
  const std::filesystem::path dir = dir_template;
  const std::filesystem::path script = dir / "check.js";
  {
    // The enclosing block closes the stream, and so flushes the script to disk, before node is
    // started on it.
    std::ofstream out(script);
    out << "'use strict';\nconst cases = [\n";
    for (const std::string& text : texts) {
      // Each case pairs the literal under test with the JSON form of the same text. JSON strings
      // are also JavaScript literals, so the JSON form serves as an independent reference.
      out << "  [" << quote_script_string(text) << ", " << shellkit::Json(text).dump() << "],\n";
    }
    // Mismatches are printed with their index, and the exit status carries the verdict back: 0
    // when all pairs are equal, 1 otherwise.
    out << "];\nlet bad = 0;\n"
           "cases.forEach(([got, want], i) => { if (got !== want) { console.error('case', i, JSON.stringify(got)); bad++; } });\n"
           "process.exit(bad ? 1 : 0);\n";
  }
  // The argument array wants pointers to non-const characters, which the two local strings
  // provide; they must outlive the spawn call.
  std::string node = "node";
  std::string path = script.string();
  char* argv[] = {node.data(), path.data(), nullptr};
  pid_t pid = -1;
  // posix_spawnp searches PATH and returns the error number itself instead of setting errno. With
  // glibc a missing node shows up here.
  int rc = posix_spawnp(&pid, "node", nullptr, nullptr, argv, environ);
  if (rc != 0) {
    // The skip below returns from the test at once, so the folder has to be removed first.
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "node is not available";
  }
  int status = 0;
  // Node reads the script while it runs, so the folder may go only after the child has ended.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  std::filesystem::remove_all(dir);
  // The exit status has a meaning only after a normal exit; a node killed by a signal fails here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(InitScripts, PageGlobalsBeforeThePageScript) {
  // Both globals must be assigned before the page script, which is appended unchanged, runs. The
  // quote in the URL comes out escaped, so it cannot end the literal early.
  EXPECT_EQ(main_window_init_script("https://app.varlo.io/a\"b", "fa", "(function(){})();\n"),
            "window.__VL_PANEL_URL=\"https://app.varlo.io/a\\\"b\";\n"
            "window.__VL_BOOT_LANG=\"fa\";\n"
            "(function(){})();\n");
  // An empty language still defines the global, as an empty string, and no newline is added after
  // a page script that lacks one.
  EXPECT_EQ(main_window_init_script(kPanel, "", "X"),
            std::string("window.__VL_PANEL_URL=\"") + kPanel + "\";\nwindow.__VL_BOOT_LANG=\"\";\nX");
  // Further windows get the panel URL but no boot language.
  EXPECT_EQ(further_window_init_script("https://app.varlo.io/\n", "S\n"),
            "window.__VL_PANEL_URL=\"https://app.varlo.io/\\n\";\nS\n");
}

// ---- window labels and sizes -----------------------------------------------------

TEST(WindowLabel, KeepsAllowedCharactersUpTo48) {
  struct Row {
    std::optional<std::string> label;
    std::string expected;
  };
  // ASCII letters, digits, "-" and "_" are kept, and filtering comes before the cut: "." followed
  // by 50 x gives 48 x, not 47. A label that is missing, or that has nothing left, becomes
  // "varlo-game".
  const std::vector<Row> rows = {
      {std::nullopt, "varlo-game"},
      {"", "varlo-game"},
      {" ./\\ ..", "varlo-game"},
      {"وارلو", "varlo-game"},
      {"varlo-battle-7", "varlo-battle-7"},
      {"private_Win-2", "private_Win-2"},
      {"main", "main"},
      {"my window.v2/a", "mywindowv2a"},
      {"é1ß2", "12"},
      {std::string(60, 'a'), std::string(48, 'a')},
      {std::string(48, 'b') + "." + "c", std::string(48, 'b')},
      {"." + std::string(50, 'x'), std::string(48, 'x')},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(filter_window_label(row.label), row.expected) << row.label.value_or("(missing)");
  }
}

TEST(WindowSize, ClampsEachCommandToItsOwnBounds) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::optional<double> width, height;
    // The two commands share the default of 1280 by 800 and the maximum of 7680 by 4320 but differ
    // in the minimum: 320 by 240 for ctl, 480 by 360 for open. A request of 200 by 100 therefore
    // gives two different sizes.
    WindowSize ctl, open;
  };
  // Width and height are handled apart: a missing one takes its default while the other is still
  // clamped. Fractions survive, as 1000.5 shows, and infinities land on the bounds.
  const std::vector<Row> rows = {
      {std::nullopt, std::nullopt, {1280, 800}, {1280, 800}},
      {100, 100, {320, 240}, {480, 360}},
      {200, 100, {320, 240}, {480, 360}},
      {320, 240, {320, 240}, {480, 360}},
      {10000, 10000, {7680, 4320}, {7680, 4320}},
      {-5, 0, {320, 240}, {480, 360}},
      {1000.5, std::nullopt, {1000.5, 800}, {1000.5, 800}},
      {std::nullopt, 700, {1280, 700}, {1280, 700}},
      {inf, -inf, {7680, 240}, {7680, 360}},
  };
  for (const Row& row : rows) {
    // The trace is attached to all four checks below. A missing value prints as -1, which no row
    // uses as a real size.
    SCOPED_TRACE(std::to_string(row.width.value_or(-1)) + " x " + std::to_string(row.height.value_or(-1)));
    const WindowSize ctl = clamp_window_ctl_size(row.width, row.height);
    const WindowSize open = clamp_open_window_size(row.width, row.height);
    EXPECT_EQ(ctl.width, row.ctl.width);
    EXPECT_EQ(ctl.height, row.ctl.height);
    EXPECT_EQ(open.width, row.open.width);
    EXPECT_EQ(open.height, row.open.height);
  }
}

// ---- speech arithmetic -----------------------------------------------------------

TEST(SpeechRate, ScalesClampsAndRoundsHalvesAwayFromZero) {
  struct Row {
    float rate;
    int expected;
  };
  // The expected values follow (rate - 1) * 100, held between -90 and 100. 1.125 gives 12.5 and so
  // 13, and 0.875 gives -12.5 and so -13; both floats are exact in binary, so these are true
  // halves. NaN has no place in that range and gives 0.
  const Row rows[] = {
      {1.0f, 0},     {0.5f, -50},  {0.8f, -20},  {1.25f, 25},   {2.0f, 100}, {3.0f, 100},
      {0.1f, -90},   {0.05f, -90}, {0.0f, -90},  {-1.0f, -90},  {1.125f, 13}, {0.875f, -13},
      {1.999f, 100}, {0.101f, -90},
      {std::numeric_limits<float>::infinity(), 100},
      {-std::numeric_limits<float>::infinity(), -90},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(speech_rate(row.rate), row.expected) << "rate " << row.rate;
  }
}

TEST(SpeechLanguage, PartBeforeTheFirstSeparatorUnchanged) {
  // The separators are "-" and "_", whichever comes first: "a_b-c" gives "a". Unlike in the boot
  // language, "@" does not separate and case is kept, and a leading separator leaves an empty
  // string.
  const std::pair<std::string, std::string> rows[] = {
      {"fa-IR", "fa"}, {"en_US", "en"}, {"de", "de"},       {"", ""},
      {"-IR", ""},     {"_x", ""},      {"FA-ir", "FA"},     {"zh-Hant_TW", "zh"},
      {"a_b-c", "a"},  {"fa@latin", "fa@latin"}, {"??", "??"},
  };
  for (const auto& [lang, expected] : rows) {
    EXPECT_EQ(speech_language(lang), expected) << lang;
  }
}

}  // namespace
}  // namespace varlo
