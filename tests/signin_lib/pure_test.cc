// Pure rules of the sign-in library: no files, no network, no secret store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "folder.h"
#include "language.h"
#include "net.h"
#include "record.h"
#include "store.h"
#include "url.h"
#include "shellkit/url.h"
#include "varlo/build_config.h"

namespace varlo::signin {
namespace {

// Only the primary part of the tag counts: white space is trimmed, the text is cut at "_", "-" or
// "@", and the rest must equal a known code whatever its case. So "prs_AF" passes as "prs", while
// "farsi" and "far" fail because a matching prefix is not enough. "_fa" fails because the part
// before the separator is empty.
TEST(PersianLanguage, TagsAndLocales) {
  struct Case {
    std::string tag;
    bool persian;
  };
  const std::vector<Case> cases = {
      {"fa_IR.UTF-8", true}, {"fa-IR", true},   {"fa", true},     {"FA", true},      {" fa ", true},
      {"fa@latin", true},    {"fas", true},     {"per", true},    {"pes", true},     {"prs_AF", true},
      {"\u00a0fa\u3000", true},  // Unicode white space around it.
      {"", false},           {"   ", false},    {"f", false},     {"far", false},    {"farsi", false},
      {"ps", false},         {"en_US.UTF-8", false}, {"C", false}, {"POSIX", false}, {"_fa", false},
      {"-fa", false},
      {"\u0192a", false},        // LATIN SMALL F WITH HOOK, not 'f'.
      {"\uff46\uff41", false},   // Full-width "fa".
      {"\u0066\u0061\u0301", false},  // "fa" with a combining accent is not "fa".
  };
  for (const auto& c : cases) EXPECT_EQ(is_persian_language(c.tag), c.persian) << "tag '" << c.tag << "'";
}

// Sixteen signs, the shortest token the rules accept: the table refuses 15. Rows that use it and
// still fail must therefore fail for the defect they are named after.
const std::string kToken16 = "abcdefghijklmnop";

// One row per parse rule; `found` is what a load makes of the secret.
struct RecordCase {
  const char* name;
  std::string text;
  bool found;
  // Rows without the member rely on this default, since a missing updated_at must read as 0. It is
  // not compared for rows with `found` false.
  std::int64_t updated_at = 0;
};

TEST(SharedRecordRead, ParseRules) {
  // Strings on each side of the length limits: a user id may have up to 64 bytes, a token from 16
  // to 4096. A limit that is off by one fails exactly one of the rows built from these.
  const std::string id64(64, 'a');
  const std::string id65(65, 'a');
  const std::string tok4096(4096, 'x');
  const std::string tok4097(4097, 'x');
  const std::string tok15(15, 'x');
  // Pastes both values in without JSON escaping, so callers may pass only text that needs none.
  // The time is fixed at 5, which is why accepted rows built with this helper expect 5.
  const auto object = [](const std::string& id, const std::string& token) {
    return R"({"v":1,"user_id":")" + id + R"(","refresh_token":")" + token + R"(","updated_at":5})";
  };
  const std::vector<RecordCase> cases = {
      {"object", object("u1", kToken16), true, 5},
      {"object in another order", R"({"refresh_token":")" + kToken16 + R"(","updated_at":7,"user_id":"u","v":1})",
       true, 7},
      {"missing updated_at reads 0", R"({"v":1,"user_id":"u","refresh_token":")" + kToken16 + R"("})", true, 0},
      {"negative updated_at kept", R"({"v":1,"user_id":"u","refresh_token":")" + kToken16 + R"(","updated_at":-42})",
       true, -42},
      {"updated_at at int64 max",
       R"({"v":1,"user_id":"u","refresh_token":")" + kToken16 + R"(","updated_at":9223372036854775807})", true,
       INT64_MAX},
      {"updated_at beyond int64",
       R"({"v":1,"user_id":"u","refresh_token":")" + kToken16 + R"(","updated_at":9223372036854775808})", false},
      {"updated_at as fraction", R"({"v":1,"user_id":"u","refresh_token":")" + kToken16 + R"(","updated_at":1.5})",
       false},
      {"updated_at null", R"({"v":1,"user_id":"u","refresh_token":")" + kToken16 + R"(","updated_at":null})",
       false},
      {"array of three", R"([1,"u",")" + kToken16 + R"("])", true, 0},
      {"array of four", R"([1,"u",")" + kToken16 + R"(",99])", true, 99},
      {"array of two", R"([1,"u"])", false},
      {"array of five", R"([1,"u",")" + kToken16 + R"(",99,0])", false},
      {"array with string v", R"(["1","u",")" + kToken16 + R"("])", false},
      {"v as 1.0", R"({"v":1.0,"user_id":"u","refresh_token":")" + kToken16 + R"("})", false},
      {"v as 1e0", R"({"v":1e0,"user_id":"u","refresh_token":")" + kToken16 + R"("})", false},
      {"v as 2", R"({"v":2,"user_id":"u","refresh_token":")" + kToken16 + R"("})", false},
      {"v as 0", R"({"v":0,"user_id":"u","refresh_token":")" + kToken16 + R"("})", false},
      {"v as 256", R"({"v":256,"user_id":"u","refresh_token":")" + kToken16 + R"("})", false},
      {"v as -1", R"({"v":-1,"user_id":"u","refresh_token":")" + kToken16 + R"("})", false},
      {"v as string", R"({"v":"1","user_id":"u","refresh_token":")" + kToken16 + R"("})", false},
      {"v missing", R"({"user_id":"u","refresh_token":")" + kToken16 + R"("})", false},
      {"user_id missing", R"({"v":1,"refresh_token":")" + kToken16 + R"("})", false},
      {"refresh_token missing", R"({"v":1,"user_id":"u"})", false},
      {"user_id a number", R"({"v":1,"user_id":7,"refresh_token":")" + kToken16 + R"("})", false},
      {"extra object member", R"({"v":1,"x":{"a":[1,{"v":2}]},"user_id":"u","refresh_token":")" + kToken16 + R"("})",
       true},
      {"extra array and null", R"({"v":1,"y":[],"z":null,"user_id":"u","refresh_token":")" + kToken16 + R"("})",
       true},
      {"nested duplicate names are another member's business",
       R"({"x":{"v":1,"v":2},"v":1,"user_id":"u","refresh_token":")" + kToken16 + R"("})", true},
      {"user_id twice, equal", R"({"v":1,"user_id":"u","user_id":"u","refresh_token":")" + kToken16 + R"("})",
       false},
      {"v twice", R"({"v":1,"v":1,"user_id":"u","refresh_token":")" + kToken16 + R"("})", false},
      {"updated_at twice", R"({"v":1,"user_id":"u","refresh_token":")" + kToken16 + R"(","updated_at":1,"updated_at":1})",
       false},
      {"escaped name is the same name",
       R"({"\u0076":1,"v":1,"user_id":"u","refresh_token":")" + kToken16 + R"("})", false},
      {"escaped values are unescaped", R"({"v":1,"user_\u0069d":"\u0075","refresh_token":")" + kToken16 + R"("})",
       true},
      {"unknown member twice is skipped", R"({"v":1,"q":1,"q":2,"user_id":"u","refresh_token":")" + kToken16 + R"("})",
       true},
      {"trailing line feed", object("u", kToken16) + "\n", true, 5},
      {"surrounding JSON white space", " \t\r\n" + object("u", kToken16) + " \t\r\n", true, 5},
      {"trailing text", object("u", kToken16) + "x", false},
      {"second value", object("u", kToken16) + "{}", false},
      {"NUL and text after the value", object("u", kToken16) + std::string("\0x", 2), false},
      {"NUL after the value", object("u", kToken16) + std::string(1, '\0'), false},
      {"non-JSON white space before", "\v" + object("u", kToken16), false},
      {"byte-order mark before", "\xEF\xBB\xBF" + object("u", kToken16), false},
      {"empty text", "", false},
      {"a string", R"("text")", false},
      {"a number", "1", false},
      {"null", "null", false},
      {"not JSON", "v=1", false},
      {"user id of 64 bytes", object(id64, kToken16), true, 5},
      {"user id of 65 bytes", object(id65, kToken16), false},
      {"empty user id", object("", kToken16), false},
      {"user id with '.'", object("a.b", kToken16), false},
      {"user id with _ and -", object("A-z_09", kToken16), true, 5},
      {"token of 15 bytes", object("u", tok15), false},
      {"token of 4096 bytes", object("u", tok4096), true, 5},
      {"token of 4097 bytes", object("u", tok4097), false},
      {"token with every allowed sign", object("u", "Az09+-./=_~Az09+-"), true, 5},
      {"token with a space", object("u", "abcdefgh ijklmnop"), false},
      {"token with a non-ASCII byte", object("u", "abcdefghijklmno\u00e9"), false},
  };
  // EXPECT keeps the loop going after a failed row, so one run reports every broken rule by name.
  for (const auto& c : cases) {
    const auto record = read_shared_record(c.text);
    EXPECT_EQ(record.has_value(), c.found) << c.name;
    // Checks both the result and the expectation: a row wrongly refused has no record to look
    // into, and a row wrongly accepted has already been reported above.
    if (record && c.found) {
      EXPECT_EQ(record->v, 1) << c.name;
      EXPECT_EQ(record->updated_at, c.updated_at) << c.name;
    }
  }
}

TEST(SharedRecordRead, ShapeIsSeparateFromValueRules) {
  // The shape reader keeps a v of 2 for the caller to refuse.
  const auto parsed = parse_shared_record(R"({"v":2,"user_id":"x.y","refresh_token":"t"})");
  // Must be an ASSERT, because the lines below look into the optional.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->v, 2);
  EXPECT_EQ(parsed->user_id, "x.y");
  // The same text breaks three value rules at once: v is 2, the id holds a ".", and the token has
  // one byte instead of at least 16. Parsing alone accepts it, so callers that need a usable
  // record have to go through read_shared_record.
  EXPECT_FALSE(read_shared_record(R"({"v":2,"user_id":"x.y","refresh_token":"t"})"));
}

TEST(SharedRecordWrite, CompactJsonInDeclaredOrder) {
  // The values are matched to the fields by position. The user id and the token are both strings,
  // so swapping those two fields in the struct would still compile and only show up in the text
  // compared below.
  const SharedRecord record{1, "user-1", kToken16, 1700000000123};
  // Compares the exact text, so added spaces or another member order fail here even though the
  // reader would accept both.
  EXPECT_EQ(shared_record_to_json(record),
            R"({"v":1,"user_id":"user-1","refresh_token":"abcdefghijklmnop","updated_at":1700000000123})");
  const SharedRecord negative{1, "u", kToken16, -5};
  EXPECT_EQ(shared_record_to_json(negative), R"({"v":1,"user_id":"u","refresh_token":"abcdefghijklmnop","updated_at":-5})");
  // What is written reads back as the same record.
  const auto back = read_shared_record(shared_record_to_json(record));
  // Closes the circle between writer and reader: whatever shared_record_to_json emits for a valid
  // record has to pass every rule of read_shared_record.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->user_id, record.user_id);
  EXPECT_EQ(back->refresh_token, record.refresh_token);
  EXPECT_EQ(back->updated_at, record.updated_at);
}

// Creating a record applies the same limits as reading one: an id of 1 to 64 bytes and a token of
// 16 to 4096 allowed signs. A looser check here would let a program store a record that the next
// load refuses.
TEST(SharedRecordNew, RulesAndClock) {
  EXPECT_TRUE(new_shared_record("u", kToken16));
  EXPECT_FALSE(new_shared_record("", kToken16));
  EXPECT_FALSE(new_shared_record(std::string(65, 'u'), kToken16));
  EXPECT_FALSE(new_shared_record("u", std::string(15, 't')));
  EXPECT_FALSE(new_shared_record("u", std::string(4097, 't')));
  // Fifteen letters and "!" make 16 bytes, so the length is fine and only the sign can be the
  // reason for the refusal.
  EXPECT_FALSE(new_shared_record("u", "abcdefghijklmno!"));

  // The clock is read before and after the call and the record's time must lie between the two, so
  // no fake clock is needed. Both ends are inclusive because all three readings may fall in the
  // same millisecond.
  const std::int64_t before = now_millis();
  const auto made = new_shared_record("u", kToken16);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->v, 1);
  EXPECT_GE(made->updated_at, before);
  EXPECT_LE(made->updated_at, now_millis());

  using std::chrono::system_clock;
  // A time before 1970 becomes 0 instead of a negative number.
  EXPECT_EQ(millis_since_epoch(system_clock::time_point{} - std::chrono::hours(24)), 0);
  // 1,999,999 microseconds are 1999.999 milliseconds; the fraction is cut off, not rounded up to
  // 2000.
  EXPECT_EQ(millis_since_epoch(system_clock::time_point{} + std::chrono::microseconds(1'999'999)), 1999);
}

TEST(SharedRecordNew, TokenBadChar) {
  // Empty text has no bad sign. This function judges signs only; the length is a separate rule, so
  // callers need both checks.
  EXPECT_FALSE(token_has_bad_char(""));
  EXPECT_FALSE(token_has_bad_char("AZaz09+-./=_~"));
  // The last entry needs its explicit length of 3: without it the string would end at the NUL and
  // be just "a", which has no bad sign. "\xC3\xA9" is one letter in UTF-8 but two bytes, both
  // outside the allowed set.
  const std::vector<std::string> bad = {" ", "a b", "a\tb", "a!b", "a%b", "a\"b", "\xC3\xA9", std::string("a\0b", 3)};
  for (const auto& text : bad) EXPECT_TRUE(token_has_bad_char(text)) << text;
}

// The service name is the domain's labels in reverse order with ".desktop.signin" added, so
// "example.co.uk" gives "uk.co.example.desktop.signin". A domain with a single label stays as it
// is. Programs find each other's item by this name, so changing the rule would hide records that
// are already stored.
TEST(VaultNamesDerivation, ReversedDomainLabels) {
  struct Case {
    const char* domain;
    const char* service;
  };
  const Case cases[] = {
      {"varlo.io", "io.varlo.desktop.signin"},
      {"example.co.uk", "uk.co.example.desktop.signin"},
      {"localhost", "localhost.desktop.signin"},
  };
  for (const auto& c : cases) EXPECT_EQ(vault_service_for_domain(c.domain), c.service) << c.domain;
  // This build's names follow its VARLO_DOMAIN setting.
  EXPECT_EQ(vault_names().service, vault_service_for_domain(VARLO_DOMAIN));
  EXPECT_EQ(vault_names().account, "shared");
  // The label is built as account@service:target, followed by a library name and version in
  // brackets. The version is part of the expected text, so the two have to change together.
  EXPECT_EQ(vault_item_label(vault_names_for_domain("varlo.io")),
            "shared@io.varlo.desktop.signin:default (varlo-shared-signin 0.1.0)");
  // An empty service yields no entry at all, so a nameless item is never addressed.
  EXPECT_FALSE(open_vault_entry(VaultNames{"", "shared"}));
  const auto entry = open_vault_entry(vault_names());
  ASSERT_TRUE(entry);
  // The target is not part of VaultNames; the entry gets the fixed value "default", and the
  // account turns into its username.
  EXPECT_EQ(entry->target, "default");
  EXPECT_EQ(entry->username, "shared");
}

TEST(SigninDir, FolderFromEnvironment) {
  struct Case {
    const char* name;
    // Filled by position: VARLO_SIGNIN_DIR, XDG_RUNTIME_DIR, TMPDIR, HOME. std::nullopt means
    // unset, which is not the same as set but empty.
    SigninDirEnv env;
    std::string dir;
  };
  // An explicit folder is returned unchanged, without a suffix. Otherwise the base is
  // XDG_RUNTIME_DIR, then TMPDIR, then /tmp, and the suffix depends on HOME alone: "/root" gives
  // d5b83f0a under every base. Empty values are treated differently: an empty VARLO_SIGNIN_DIR or
  // XDG_RUNTIME_DIR counts as unset, while an empty TMPDIR is used and leaves a relative name.
  const std::vector<Case> cases = {
      {"explicit folder used as given", {"rel/dir", "/run/user/1", "/t", "/root"}, "rel/dir"},
      {"empty VARLO_SIGNIN_DIR ignored", {"", "/run/user/1", std::nullopt, "/root"}, "/run/user/1/varlo-signin-d5b83f0a"},
      {"HOME unset", {std::nullopt, "/run", std::nullopt, std::nullopt}, "/run/varlo-signin-84222325"},
      {"HOME /home/user", {std::nullopt, "/run", std::nullopt, "/home/user"}, "/run/varlo-signin-09ba673d"},
      {"HOME not UTF-8 hashes nothing", {std::nullopt, "/run", std::nullopt, "/home/\xff"}, "/run/varlo-signin-84222325"},
      {"empty XDG_RUNTIME_DIR falls back to TMPDIR", {std::nullopt, "", "/var/tmp", "/root"}, "/var/tmp/varlo-signin-d5b83f0a"},
      {"TMPDIR unset gives /tmp", {std::nullopt, std::nullopt, std::nullopt, "/root"}, "/tmp/varlo-signin-d5b83f0a"},
      {"TMPDIR set but empty is used", {std::nullopt, std::nullopt, "", "/root"}, "varlo-signin-d5b83f0a"},
      {"raw bytes of the base kept", {std::nullopt, "/r\xff", std::nullopt, "/root"}, "/r\xff/varlo-signin-d5b83f0a"},
  };
  for (const auto& c : cases) EXPECT_EQ(signin_dir(c.env), c.dir) << c.name;
}

// setenv changes the environment of the whole process. Its last argument, 1, overwrites an
// existing value; with 0 the second call for VARLO_SIGNIN_DIR would leave "/some/where" in place
// and the second check would fail.
TEST(SigninDir, ReadsTheProcessEnvironment) {
  ::setenv("VARLO_SIGNIN_DIR", "/some/where", 1);
  EXPECT_EQ(signin_dir(), "/some/where");
  ::setenv("VARLO_SIGNIN_DIR", "", 1);
  ::setenv("XDG_RUNTIME_DIR", "/xdg", 1);
  ::setenv("HOME", "/root", 1);
  // HOME is "/root" here, so the suffix must be the one the table above expects for that value.
  EXPECT_EQ(signin_dir(), "/xdg/varlo-signin-d5b83f0a");
  ::unsetenv("VARLO_SIGNIN_DIR");
}

// After trimming, the whole text has to be one optional sign and digits that fit an int64.
// Everything else reads as 0, including a number one beyond the maximum, which is neither wrapped
// nor clamped. A caller therefore cannot tell a damaged marker from one that holds 0.
TEST(SignedOutMarker, ReadingTable) {
  struct Case {
    std::string text;
    std::int64_t value;
  };
  // The last row splits its literal on purpose: in "\xff42" the digits would be taken as part of
  // the hex escape.
  const std::vector<Case> cases = {
      {"  42\n", 42},
      {"+5", 5},
      {"-3", -3},
      {"1700000000000\n", 1700000000000},
      {"\u00a042\u2003", 42},  // Unicode white space trimmed too.
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"12ms", 0},
      {"1.5", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"4 2", 0},
      {"\xff" "42", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_signed_out_at(c.text), c.value) << "'" << c.text << "'";
}

TEST(HandOffUrl, PercentEncode) {
  EXPECT_EQ(percent_encode_component("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(percent_encode_component("A-z_0.9~"), "A-z_0.9~");
  EXPECT_EQ(percent_encode_component(""), "");
  EXPECT_EQ(percent_encode_component("\u00e9&=?#%+"), "%C3%A9%26%3D%3F%23%25%2B");
}

TEST(HandOffUrl, NextPath) {
  struct Case {
    const char* address;
    const char* path;
  };
  const Case cases[] = {
      {"https://host/app/forms?x=1#top", "/app/forms?x=1#top"},
      {"https://host", "/"},
      {"https://host?x=1", "/?x=1"},
      {"https://host#f", "/#f"},
      {"host/a", "/a"},
      {"", "/"},
      {"https://host//other/x", "/other/x"},
      {"///", "/"},
      {"/a?u=https://b/c", "/c"},
      {"  https://host/p  ", "/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(next_path(c.address), c.path) << c.address;
}

// Start addresses whose path a URL parser (browsers included) would read as naming
// another host: next must stay a path of the platform's own host.
TEST(HandOffUrl, NextStaysOnThePlatformHost) {
  // Serves as the base for resolving each result below and as the origin that must not change.
  const auto origin = shellkit::Url::parse(VARLO_SIGNIN_BASE_URL);
  ASSERT_TRUE(origin);
  struct Case {
    std::string path;  // After "https://<platform host>".
    std::string next;
  };
  // Tabs and line breaks are removed and backslashes become "%5C", and only then do leading
  // slashes shrink to one. The order matters: "/\t/evil.example/x" first becomes
  // "//evil.example/x" and then "/evil.example/x". Shrinking first would miss the pair hidden by
  // the tab. Sequences that are already encoded, such as "%2F", are kept and not decoded.
  const std::vector<Case> cases = {
      {"/\\evil.example/x", "/%5Cevil.example/x"},
      {"/\\\\evil.example/x", "/%5C%5Cevil.example/x"},
      {"//\\evil.example/x", "/%5Cevil.example/x"},
      {"/\t/evil.example/x", "/evil.example/x"},
      {"/\n\\evil.example/x", "/%5Cevil.example/x"},
      {"/\r\n/evil.example/x", "/evil.example/x"},
      {"/\t\t//evil.example", "/evil.example"},
      {"/%2F%2Fevil.example/x", "/%2F%2Fevil.example/x"},
      {"/%5Cevil.example/x", "/%5Cevil.example/x"},
      {"/%09/evil.example/x", "/%09/evil.example/x"},
      {"////evil.example/x", "/evil.example/x"},
      {"/app/forms\\a?q=\\#\\", "/app/forms%5Ca?q=%5C#%5C"},
      {"?\t/x=1", "/?/x=1"},
      {"/\t", "/"},
      {"/\n", "/"},
  };
  for (const auto& c : cases) {
    const std::string address = std::string(VARLO_SIGNIN_BASE_URL) + c.path;
    const std::string next = next_path(address);
    // PrintToString shows tabs and line breaks as escapes, which would be invisible in the raw
    // address.
    EXPECT_EQ(next, c.next) << "address " << testing::PrintToString(address);
    // Resolves the path against the platform's address the way a browser follows a link. A next of
    // "//evil.example/x" would keep only the scheme and change the host, which the origin check
    // below would catch.
    const auto resolved = shellkit::Url::parse(next, &*origin);
    ASSERT_TRUE(resolved) << testing::PrintToString(next);
    EXPECT_EQ(resolved->origin(), origin->origin()) << "next " << testing::PrintToString(next);
  }
}

TEST(HandOffUrl, SessionUrl) {
  EXPECT_EQ(session_url("https://app.varlo.io", "t k/1", "/"),
            "https://app.varlo.io/api/sso/session?ticket=t%20k%2F1&next=%2F");
  // The path is encoded once more as a parameter value. Its "&b=2" becomes "%26b%3D2"; left as it
  // was, it would be read as another parameter of the session address and be lost from next.
  EXPECT_EQ(session_url("https://h", "abc", next_path("https://h/app/x?a=1&b=2")),
            "https://h/api/sso/session?ticket=abc&next=%2Fapp%2Fx%3Fa%3D1%26b%3D2");
}

TEST(JsonReply, StatusAndBody) {
  struct Case {
    const char* name;
    // By position: the status, the body, and whether the body arrived whole.
    HttpAnswer answer;
    std::optional<NetError> error;
  };
  // The status is judged before the body: 401 is Rejected despite valid JSON, and 403 despite an
  // incomplete body. Only 200 to 299 go on to the body, which must be complete and hold exactly
  // one JSON value. The "cut short" row has valid JSON on purpose, so that only the flag can cause
  // BadReply.
  const std::vector<Case> cases = {
      {"200 object", {200, R"({"a":1})", true}, std::nullopt},
      {"299 array", {299, "[1]", true}, std::nullopt},
      {"401", {401, R"({"a":1})", true}, NetError::Rejected},
      {"403", {403, "", false}, NetError::Rejected},
      {"100", {100, "", false}, NetError::Unavailable},
      {"302", {302, "", false}, NetError::Unavailable},
      {"404", {404, "{}", true}, NetError::Unavailable},
      {"500", {500, "{}", true}, NetError::Unavailable},
      {"200 empty", {200, "", true}, NetError::BadReply},
      {"200 not JSON", {200, "<html>", true}, NetError::BadReply},
      {"200 trailing text", {200, "{} x", true}, NetError::BadReply},
      {"200 NUL and text after the value", {200, std::string("{}\0x", 4), true}, NetError::BadReply},
      {"200 cut short", {200, R"({"a":1})", false}, NetError::BadReply},
  };
  for (const auto& c : cases) {
    const auto reply = read_json_reply(c.answer);
    // Ends the test at the first mismatch, so that error() is not asked of a reply that succeeded.
    ASSERT_EQ(reply.ok(), !c.error.has_value()) << c.name;
    if (c.error) {
      EXPECT_EQ(reply.error(), *c.error) << c.name;
    }
  }
}

TEST(HeaderValue, ControlCharacters) {
  EXPECT_FALSE(has_header_control_char("token\twith tab and spaces \xc3\xa9"));
  // A line feed or carriage return would end the header line early and let the rest of the value
  // pass as a header of its own.
  EXPECT_TRUE(has_header_control_char("a\nb"));
  EXPECT_TRUE(has_header_control_char("a\rb"));
  EXPECT_TRUE(has_header_control_char(std::string_view("a\0b", 3)));
  EXPECT_TRUE(has_header_control_char("a\x7f"));
  EXPECT_TRUE(has_header_control_char("\x1f"));
}

}  // namespace
}  // namespace varlo::signin
