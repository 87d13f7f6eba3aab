// Remote-desktop engine control, run as a remote-desktop build would run it: a stand-in
// engine beside a test executable and under /opt and /usr/bin stand-ins, and recording
// `systemctl` and `pkexec` first on PATH. Also the refusal in this build.
#include <gtest/gtest.h>

#include "remote/remote.h"
#include "test_env.h"
#include "varlo/build_config.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using shellkit::Json;
using shellkit::Result;
using testenv::read_file;

constexpr const char* kRemotePanel = "https://app.varlo.io/app/remote-desktop?standalone=1";

TEST(CheckRdPassword, LengthInCharactersAndBytesAndNoQuotes) {
  struct Case {
    std::string password;
    bool ok;
  };
  const Case cases[] = {
      {"1234567", false},                           // 7 characters
      {"12345678", true},                           // 8
      {"\xd8\xa7\xd8\xa7\xd8\xa7\xd8\xa7\xd8\xa7\xd8\xa7\xd8\xa7\xd8\xa7", true},  // 8 two-byte characters
      {"\xd8\xa7\xd8\xa7\xd8\xa7\xd8\xa7\xd8\xa7\xd8\xa7\xd8\xa7", false},         // 7 of them, 14 bytes
      {std::string(128, 'a'), true},
      {std::string(129, 'a'), false},
      {std::string(63, 'a') + std::string(33, '\xd8') , false},  // not UTF-8
      {"pass\"word", false},
      {"pass'word", false},
      {"pass word\t\x01", true},  // spaces and control characters are the engine's business
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.password));
    EXPECT_EQ(check_rd_password(c.password), c.ok);
  }
}

TEST(ShapeEngineInfo, FirstObjectLineMarkedInstalled) {
  struct Case {
    const char* label;
    std::string output;
    Json expected;
  };
  const Case cases[] = {
      {"log lines first", "engine 2.1 starting\nlistening\n{\"service\":true,\"id\":\"42 17\",\"version\":\"2.1\"}",
       {{"service", true}, {"id", "42 17"}, {"version", "2.1"}, {"installed", true}}},
      {"carriage returns and indent", "log\r\n  {\"service\":true,\"id\":7}\r\nbye",
       {{"service", true}, {"id", 7}, {"installed", true}}},
      {"no JSON line", "engine broken\nsee log", {{"installed", true}, {"id", nullptr}}},
      {"nothing at all", "", {{"installed", true}, {"id", nullptr}}},
      {"service as text", "{\"service\":\"true\",\"id\":\"7\"}", {{"service", "true"}, {"installed", true}, {"id", nullptr}}},
      {"service as number", "{\"service\":1,\"id\":\"7\"}", {{"service", 1}, {"installed", true}, {"id", nullptr}}},
      {"service false", "{\"service\":false,\"id\":\"7\"}", {{"service", false}, {"installed", true}, {"id", nullptr}}},
      {"no service", "{\"id\":\"7\",\"installed\":false}", {{"installed", true}, {"id", nullptr}}},
      {"service without id", "{\"service\":true}", {{"service", true}, {"installed", true}}},
      {"trailing text", "{\"service\":true,\"id\":1} ok", {{"installed", true}, {"id", nullptr}}},
      {"first object line wins even broken", "{broken\n{\"service\":true,\"id\":2}", {{"installed", true}, {"id", nullptr}}},
      {"later objects ignored", "{\"a\":1}\n{\"service\":true,\"id\":3}", {{"a", 1}, {"installed", true}, {"id", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(shape_engine_info(c.output), c.expected);
  }
}

TEST(IsRemoteDesktopPanel, MarkerAnywhereInThePanelUrl) {
  EXPECT_TRUE(is_remote_desktop_panel(kRemotePanel));
  EXPECT_TRUE(is_remote_desktop_panel("https://x/?next=/app/remote-desktop"));
  EXPECT_FALSE(is_remote_desktop_panel(VARLO_PANEL_URL));
  EXPECT_FALSE(is_remote_desktop_panel("https://app.varlo.io/app/remote_desktop"));
}

class RemoteTest : public testing::Test {
 protected:
  testenv::TempDir root;
  fs::path exe = root.path() / "app" / "shell";
  fs::path beside = root.path() / "app" / "engine" / "varloremotedesktop";
  fs::path opt = root.path() / "opt" / "varlo-remote-desktop" / "varloremotedesktop";
  fs::path usr = root.path() / "usr" / "bin" / "varloremotedesktop";
  fs::path engine_log = root.path() / "engine.log";
  testenv::RecordingBin bin{root.path() / "bin"};
  testenv::ScopedEnv path_env{"PATH", testenv::path_with(root.path() / "bin")};

  void SetUp() override {
    testenv::write_file(exe, "", fs::perms(0755));
    bin.add("systemctl");
    bin.add("pkexec");
  }

  RemoteEnv env(std::string panel = kRemotePanel) const { return RemoteEnv{std::move(panel), exe, {opt, usr}}; }

  // The stand-in engine: records "ARGS|APPDIR=..." and prints `info` for --varlo-info.
  void engine_at(const fs::path& path, const std::string& info = "{}", int exit_code = 0) {
    testenv::write_file(path.parent_path() / "info.out", info);
    testenv::write_file(path,
                        "#!/bin/sh\n"
                        "printf '%s|APPDIR=%s\\n' \"$*\" \"$APPDIR\" >> '" + engine_log.string() + "'\n"
                        "case \"$1\" in\n"
                        "  --varlo-info) cat \"$(dirname \"$0\")/info.out\"; echo 'engine warning' >&2 ;;\n"
                        "  --varlo-new-password) echo 'new password made' ;;\n"
                        "esac\n"
                        "exit " + std::to_string(exit_code) + "\n",
                        fs::perms(0755));
  }
  std::string engine_calls() const { return read_file(engine_log); }

  static Result<Json> run(const std::function<void(Completion)>& command) { return testenv::await_answer(command); }
};

TEST_F(RemoteTest, SearchOrderPrefersTheEngineBesideTheExecutable) {
  EXPECT_EQ(engine_candidates(env()), (std::vector<fs::path>{beside, opt, usr}));
  EXPECT_FALSE(find_remote_engine(env()).has_value());

  engine_at(usr);
  EXPECT_EQ(find_remote_engine(env()), usr);
  engine_at(opt);
  EXPECT_EQ(find_remote_engine(env()), opt);

  fs::create_directories(beside);  // a folder of that name does not count
  EXPECT_EQ(find_remote_engine(env()), opt);
  fs::remove(beside);
  fs::create_symlink(usr, beside);  // a link to a regular file does
  EXPECT_EQ(find_remote_engine(env()), beside);

  RemoteEnv no_exe = env();
  no_exe.exe_path.reset();
  EXPECT_EQ(engine_candidates(no_exe), (std::vector<fs::path>{opt, usr}));
  EXPECT_EQ(find_remote_engine(no_exe), opt);
}

TEST_F(RemoteTest, InfoShapesTheEngineOutput) {
  engine_at(beside, "engine starting\nready\n{\"service\":true,\"id\":\"42\",\"installed\":false}\n", 3);
  auto info = run([&](Completion done) { varlo_rd_info(done, env()); });
  ASSERT_TRUE(info.ok()) << info.error();
  // A failing exit and text on standard error do not matter.
  EXPECT_EQ(*info, (Json{{"service", true}, {"id", "42"}, {"installed", true}}));
  EXPECT_EQ(engine_calls(), "--varlo-info|APPDIR=" + beside.parent_path().string() + "\n");

  engine_at(beside, "{\"service\":\"true\",\"id\":\"42\"}");
  info = run([&](Completion done) { varlo_rd_info(done, env()); });
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(*info, (Json{{"service", "true"}, {"id", nullptr}, {"installed", true}}));
}

TEST_F(RemoteTest, InfoWithoutEngine) {
  auto info = run([&](Completion done) { varlo_rd_info(done, env()); });
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(*info, (Json{{"installed", false}}));
}

TEST_F(RemoteTest, InfoFromAnEngineThatCannotRun) {
  engine_at(usr);
  fs::permissions(usr, fs::perms(0644));
  auto info = run([&](Completion done) { varlo_rd_info(done, env()); });
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "Permission denied (os error 13)");
}

TEST_F(RemoteTest, EngineGetsItsOwnFolderAsAppdir) {
  testenv::ScopedEnv preset{"APPDIR", "/elsewhere"};
  engine_at(usr);
  auto output = run_remote_engine(usr, "--varlo-new-password");
  ASSERT_TRUE(output.ok()) << output.error();
  EXPECT_EQ(*output, "new password made");  // trimmed
  EXPECT_EQ(engine_calls(), "--varlo-new-password|APPDIR=" + (root.path() / "usr" / "bin").string() + "\n");
  EXPECT_STREQ(std::getenv("APPDIR"), "/elsewhere");  // set for the engine only
}

TEST_F(RemoteTest, StartRunsTheUserServiceWhateverItsExit) {
  bin.set_exit("systemctl", 5);
  auto started = run([&](Completion done) { varlo_rd_start(done, env()); });
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_TRUE(started->is_null());
  EXPECT_EQ(bin.calls("systemctl"),
            (std::vector<std::vector<std::string>>{{"--user", "start", "varlo-remote-desktop.service"}}));

  fs::remove(bin.dir() / "systemctl");
  testenv::ScopedEnv bare_path{"PATH", bin.dir().string()};
  started = run([&](Completion done) { varlo_rd_start(done, env()); });
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error(), "No such file or directory (os error 2)");
}

TEST_F(RemoteTest, SetPasswordThroughPkexecWithoutLoggingIt) {
  const std::string password = "s3cret pass";
  for (const std::string bad : {"short", "quote\"quote", "quote'quote"}) {
    SCOPED_TRACE(bad);
    auto refused = run([&](Completion done) { varlo_rd_set_password(bad, done, env()); });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "bad password");  // before the engine is even looked for
  }
  auto missing = run([&](Completion done) { varlo_rd_set_password(password, done, env()); });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "engine not installed");
  EXPECT_TRUE(bin.calls("pkexec").empty());

  engine_at(opt);
  // A NUL cannot travel in an argument: the engine would get a shorter password than
  // the page gave, so pkexec is not run at all.
  auto cut = run([&](Completion done) {
    varlo_rd_set_password("long enough" + std::string(1, '\0') + "tail", done, env());
  });
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "nul byte found in provided data");
  EXPECT_TRUE(bin.calls("pkexec").empty());

  bin.set_exit("pkexec", 126);  // the user dismissed the dialog
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto set = run([&](Completion done) { varlo_rd_set_password(password, done, env()); });
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(set.ok()) << set.error();
  EXPECT_TRUE(set->is_null());
  EXPECT_EQ(bin.calls("pkexec"), (std::vector<std::vector<std::string>>{{opt.string(), "--password", password}}));
  EXPECT_EQ(out.find(password), std::string::npos);
  EXPECT_EQ(err.find(password), std::string::npos);
}

TEST_F(RemoteTest, NewPasswordRunsTheEngine) {
  auto missing = run([&](Completion done) { varlo_rd_new_password(done, env()); });
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "engine not installed");

  engine_at(beside, "{}", 1);
  auto renewed = run([&](Completion done) { varlo_rd_new_password(done, env()); });
  ASSERT_TRUE(renewed.ok()) << renewed.error();
  EXPECT_TRUE(renewed->is_null());
  EXPECT_EQ(engine_calls(), "--varlo-new-password|APPDIR=" + beside.parent_path().string() + "\n");
}

TEST_F(RemoteTest, ThisBuildRefusesAndStartsNothing) {
  engine_at(beside, "{\"service\":true}");
  const RemoteEnv this_build = env(VARLO_PANEL_URL);
  const std::function<void(Completion)> commands[] = {
      [&](Completion done) { varlo_rd_info(done, this_build); },
      [&](Completion done) { varlo_rd_start(done, this_build); },
      [&](Completion done) { varlo_rd_set_password("good password", done, this_build); },
      [&](Completion done) { varlo_rd_new_password(done, this_build); },
  };
  for (const auto& command : commands) {
    auto answer = run(command);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), "not the remote-desktop app");
  }
  EXPECT_EQ(engine_calls(), "");
  EXPECT_TRUE(bin.calls("systemctl").empty());
  EXPECT_TRUE(bin.calls("pkexec").empty());
}

TEST(RemoteEnvShipped, UsesThisBuildsPanelAndExecutable) {
  const RemoteEnv shipped = RemoteEnv::shipped();
  EXPECT_EQ(shipped.panel_url, VARLO_PANEL_URL);
  ASSERT_TRUE(shipped.exe_path.has_value());
  EXPECT_EQ(*shipped.exe_path, fs::canonical("/proc/self/exe"));
  EXPECT_EQ(shipped.fixed_places, (std::vector<fs::path>{"/opt/varlo-remote-desktop/varloremotedesktop",
                                                         "/usr/bin/varloremotedesktop"}));
}

}  // namespace
}  // namespace varlo
