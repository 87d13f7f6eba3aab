// Differential test: our parser against Node.js's URL (a second WHATWG implementation) over
// inputs chosen to probe the rules that parsers most often get wrong.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oskit/unique_fd.h"
#include "shellkit/json.h"
#include "shellkit/url.h"
#include "url_test_support.h"

extern char** environ;

namespace {

using shellkit::Json;
using shellkit::Url;

struct Case {
  const char* input;
  const char* base;  // nullptr: parse as an absolute URL
  // Set where Node (v20, whose parser is ada 2) departs from the URL Standard: the
  // standard's result, which we check instead of Node's.
  const char* standard_href = nullptr;
};

const Case kCases[] = {
    // Scheme and host case, IDNA.
    {"HTTPS://Example.COM/Path", nullptr},
    {"https://BÜcher.example/", nullptr},
    {"https://bücher.example:443/x", nullptr},
    {"https://XN--BCHER-KVA.example/", nullptr},
    {"https://faß.de/", nullptr},
    {"https://例子.测试/", nullptr},
    {"https://a\u200Db.com/", nullptr},
    {"https://%41.com/", nullptr},
    {"https://%zz.com/", nullptr},
    {"https://example.com%2F/", nullptr},
    {"https://ex ample.com/", nullptr},
    {"https://example.com./", nullptr},
    {"https://xn--/", nullptr},
    // Ports.
    {"http://EXAMPLE.com:80/", nullptr},
    {"https://example.com:0443/", nullptr},
    {"https://example.com:65535/", nullptr},
    {"https://example.com:65536/", nullptr},
    {"https://example.com:8a/", nullptr},
    {"https://example.com:/", nullptr},
    {"ws://example.com:80/", nullptr},
    {"wss://example.com:443/x", nullptr},
    {"ftp://example.com:21/", nullptr},
    {"foo://host:99/x", nullptr},
    // IPv4 forms.
    {"http://0x7f.0.0.1/", nullptr},
    {"http://0177.0.0.1/", nullptr},
    {"http://2130706433/", nullptr},
    {"http://127.1/", nullptr},
    {"http://127.0.0.1./", nullptr},
    {"http://1.2.3.4.5/", nullptr},
    {"http://256.0.0.1/", nullptr},
    {"http://1.2.3.256/", nullptr},
    {"http://0x100000000/", nullptr},
    {"http://foo.0x/", nullptr},
    {"http://foo.09/", nullptr},
    {"http://1.2.3.09/", nullptr},
    // IPv6.
    {"http://[::ffff:192.168.0.1]/", nullptr},
    {"http://[2001:DB8::0:1]:8080/", nullptr},
    {"http://[1:0:0:2::3:0]/", nullptr},
    {"http://[0:0:0:0:0:0:0:0]/", nullptr},
    {"http://[::1/", nullptr},
    {"http://[1::2::3]/", nullptr},
    // Spaces, tabs, newlines, controls.
    {" \t https://example.com/a\tb\nc \n ", nullptr},
    {"https://ex\tample.com/", nullptr},
    {"https://example.com/a b?c d#e f", nullptr},
    {"https://example.com/\x01\x7f", nullptr},
    // Backslashes and dot segments.
    {"https:\\\\example.com\\a\\b", nullptr},
    {"https://example.com/a/./b/../../c", nullptr},
    {"https://example.com/a/%2e%2E/b", nullptr},
    {"https://example.com/a/.%2e", nullptr},
    {"https://example.com/a/b/..", nullptr},
    {"foo://example.com/a\\b/../c", nullptr},
    // Userinfo.
    {"https://user:pa ss@example.com/", nullptr},
    {"https://us@er:p@ss@example.com/", nullptr},
    {"https://:@example.com/", nullptr},
    {"https://@example.com/", nullptr},
    {"https://user@/", nullptr},
    {"https://üser:pässword@example.com/", nullptr},
    // Percent-encoding of paths, queries and fragments.
    {"https://example.com/ä?ö#ü", nullptr},
    {"https://example.com/?q='a b'&x=<>", nullptr},
    {"foo://example.com/?q='a'", nullptr},
    {"https://example.com/#frag `x` <y>", nullptr},
    {"https://example.com/%zz%41{}|^`", nullptr},
    {"https://example.com/\u2028", nullptr},
    // Non-special schemes, opaque paths and hosts.
    {"mailto:User@Example.COM", nullptr},
    {"data:text/plain,hello world", nullptr},
    {"javascript:alert(1)", nullptr},
    {"foo://Host.Example/Path", nullptr},
    {"sc://ñ.test/", nullptr},
    {"sc://a^b/", nullptr},
    {"foo:/.//p", nullptr},
    {"foo://", nullptr},
    {"blob:https://example.com:443/p", nullptr},
    {"urn:isbn:0451450523", nullptr},
    // File URLs.
    {"file:///C:/a/../b", nullptr},
    {"file://localhost/etc/passwd", nullptr},
    {"file://LOCALHOST/x", nullptr},
    {"file:c:\\foo\\bar", nullptr},
    {"file://host.example/share/x", nullptr},
    {"file:///C|/demo", nullptr},
    // Relative references.
    {"../x", "https://example.com/a/b/c"},
    {"//other.example/p", "https://example.com/a"},
    {"?q", "https://example.com/a?b#c"},
    {"#f", "https://example.com/a?b#c"},
    {"", "https://example.com/a?b#c"},
    {"\\\\x\\y", "https://example.com/"},
    {"/..//x", "https://example.com/a"},
    {"https:rel", "https://example.com/dir/"},
    {"http:rel", "https://example.com/dir/"},
    {"mailto:x", "https://example.com/"},
    {"x", "mailto:a@b"},
    {"#frag", "mailto:a@b"},
    {"C|/x", "file:///D:/y"},
    {"/C:/x", "file:///D:/y"},
    {"..", "file:///C:/"},
    {"a b", "foo://h/p/q"},
    // ada drops the empty segment that a final ".." leaves once the path is used up; the
    // standard keeps it, as it does for "foo://h/a/..".
    {"../../..", "foo://h/a/b", "foo://h/"},
    {"  \n  ", "https://example.com/a"},
    {"//user:pw@h:81", "http://example.com/"},
};

using oskit::UniqueFd;

std::optional<std::string> find_node() {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/node";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Runs `argv` and returns its standard output, or nothing when it could not run or failed.
std::optional<std::string> run_and_capture(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(fds[0]), write_end(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  write_end.reset();
  if (spawned != 0) return std::nullopt;

  std::string output;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(chunk, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

TEST(UrlNode, AgreesWithNodeUrl) {
  auto node = find_node();
  if (!node) GTEST_SKIP() << "node is not on PATH";

  Json inputs = Json::array();
  for (const Case& c : kCases) inputs.push_back({c.input, c.base ? Json(c.base) : Json(nullptr)});
  std::string path = ::testing::TempDir() + "url_node_cases_XXXXXX";
  {
    UniqueFd file(::mkostemp(path.data(), O_CLOEXEC));
    ASSERT_GE(file.get(), 0);
    const std::string text = inputs.dump();
    ASSERT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }
  auto output = run_and_capture({*node, URL_NODE_SCRIPT, path});
  ::unlink(path.c_str());
  ASSERT_TRUE(output.has_value()) << "node failed";
  Json results = Json::parse(*output);
  ASSERT_EQ(results.size(), std::size(kCases));

  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(std::string("input: ") + Json(c.input).dump() + "  base: " + (c.base ? c.base : "none"));
    std::optional<Url> base;
    if (c.base) {
      auto parsed = Url::parse(c.base);
      ASSERT_TRUE(parsed.ok());
      base = std::move(parsed).value();
    }
    auto url = Url::parse(c.input, base ? &*base : nullptr);
    const Json& expected = results[i];
    if (c.standard_href) {
      ASSERT_TRUE(url.ok());
      EXPECT_EQ(url->href(), c.standard_href);
      continue;
    }
    if (expected.value("failure", false)) {
      EXPECT_FALSE(url.ok()) << "node refuses it, we parsed " << url->href();
      continue;
    }
    ASSERT_TRUE(url.ok()) << "node parses it as " << expected.at("href");
    EXPECT_EQ(url_test::components(*url), expected);
  }
}

}  // namespace
