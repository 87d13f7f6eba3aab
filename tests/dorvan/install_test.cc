// Catalogue installs, the installed list and launches, with a private HOME and TMPDIR
// and recording `pkexec` and `xdg-open` first on PATH.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include <gtest/gtest.h>

#include "dorvan/dorvan.h"
#include "test_env.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using shellkit::Json;
using shellkit::Result;
using testenv::mode_of;
using testenv::read_file;

class InstallTest : public testing::Test {
 protected:
  testenv::TempDir root;
  fs::path home = root.path() / "home";
  fs::path apps = home / "Applications";
  fs::path downloads = root.path() / "tmp" / "varlo-dorvan";
  testenv::RecordingBin bin{root.path() / "bin"};
  testenv::ScopedEnv home_env{"HOME", home.string()};
  testenv::ScopedEnv tmp_env{"TMPDIR", (root.path() / "tmp").string()};
  testenv::ScopedEnv path_env{"PATH", testenv::path_with(root.path() / "bin")};
  std::shared_ptr<DorvanSlot> slot = std::make_shared<DorvanSlot>();

  void SetUp() override {
    bin.add("pkexec");
    bin.add("xdg-open");
  }

  // A finished download: begun with `total` and filled with `content` in pieces.
  fs::path download(const std::string& name, const std::string& base64, std::optional<std::uint64_t> total) {
    auto path = varlo_dorvan_begin(*slot, name, total);
    EXPECT_TRUE(path.ok()) << path.error();
    if (!base64.empty()) {
      EXPECT_TRUE(varlo_dorvan_chunk(*slot, base64).ok());
    }
    return path.ok() ? fs::path(path->get<std::string>()) : fs::path();
  }

  Result<Json> install(std::optional<std::string> kind = std::nullopt) {
    return testenv::await_answer([&](Completion done) { varlo_dorvan_install(slot, kind, done); });
  }

  Json installed() {
    auto list = testenv::await_answer([](Completion done) { varlo_dorvan_installed(done); });
    EXPECT_TRUE(list.ok()) << list.error();
    return list.ok() ? *list : Json();
  }
};

TEST_F(InstallTest, AppImageGoesToApplicationsExecutable) {
  const fs::path file = download("Tool-1.2.AppImage", "QUJD", 3);
  auto result = install();
  ASSERT_TRUE(result.ok()) << result.error();
  const fs::path destination = apps / "Tool-1.2.AppImage";
  EXPECT_EQ(*result, (Json{{"exit", 0}, {"path", destination.string()}}));
  EXPECT_EQ(read_file(destination), "ABC");
  EXPECT_EQ(mode_of(destination), 0755u);
  EXPECT_FALSE(fs::exists(file));

  auto second = install();
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), "no download in progress");

  const Json list = installed();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], (Json{{"key", "Tool-1.2.AppImage"},
                           {"location", destination.string()},
                           {"name", "Tool-1.2"},
                           {"version", "1.2"}}));
}

TEST_F(InstallTest, AppImageOverwritesAnEarlierInstall) {
  testenv::write_file(apps / "Tool.AppImage", "old old old", fs::perms(0600));
  download("Tool.AppImage", "bmV3", std::nullopt);
  ASSERT_TRUE(install().ok());
  EXPECT_EQ(read_file(apps / "Tool.AppImage"), "new");
  EXPECT_EQ(mode_of(apps / "Tool.AppImage"), 0755u);
}

TEST_F(InstallTest, KindAppImageWinsOverTheFileName) {
  download("tool.deb", "QUJD", std::nullopt);
  auto result = install("AppImage");
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(apps / "tool.deb"), "ABC");
  EXPECT_TRUE(bin.calls("pkexec").empty());
  EXPECT_TRUE(installed().empty());  // not listed: its name is no AppImage's
}

TEST_F(InstallTest, DebianPackageGoesThroughPkexec) {
  for (int code : {0, 100}) {
    SCOPED_TRACE(code);
    fs::remove(bin.dir() / "pkexec.log");
    bin.set_exit("pkexec", code);
    const fs::path file = download("pkg.deb", "QUJD", 3);
    auto result = install();
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, (Json{{"exit", code}}));
    const auto calls = bin.calls("pkexec");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 4u);
    EXPECT_EQ(std::vector<std::string>(calls[0].begin(), calls[0].begin() + 3),
              (std::vector<std::string>{"apt-get", "install", "-y"}));
    // The package manager reads the claimed file: the download's own name, in a folder
    // of its own inside the private one.
    const fs::path claimed = calls[0][3];
    EXPECT_EQ(claimed.filename(), "pkg.deb");
    EXPECT_EQ(claimed.parent_path().parent_path(), downloads);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::is_empty(downloads)) << "the claimed file and its folder are gone";
  }
}

TEST_F(InstallTest, PkexecMissingRemovesTheDownload) {
  testenv::ScopedEnv no_pkexec{"PATH", (root.path() / "empty").string()};
  download("pkg.deb", "QUJD", std::nullopt);
  auto result = install();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(fs::is_empty(downloads));
  EXPECT_FALSE(slot->fields.path.has_value());
}

TEST_F(InstallTest, IncompleteDownloadsAreDeleted) {
  struct Case {
    const char* label;
    std::string base64;
    std::optional<std::uint64_t> total;
    std::string appended_later;
  };
  const Case cases[] = {
      {"empty file", "", std::nullopt, ""},
      {"total not reached", "QUJD", 10, ""},
      {"file grew behind our back", "QUJD", std::nullopt, "more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path file = download("Tool.AppImage", c.base64, c.total);
    if (!c.appended_later.empty()) std::ofstream(file, std::ios::app) << c.appended_later;
    auto result = install();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "incomplete download");
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(fs::exists(apps / "Tool.AppImage"));
  }
}

TEST_F(InstallTest, FailedInstallsRemoveTheDownload) {
  {
    SCOPED_TRACE("unknown kind");
    download("setup.exe", "QUJD", std::nullopt);
    auto result = install();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "unknown package kind");
    EXPECT_TRUE(fs::is_empty(downloads));
  }
  {
    SCOPED_TRACE("no home");
    testenv::ScopedEnv no_home{"HOME", std::nullopt};
    download("Tool.AppImage", "QUJD", std::nullopt);
    auto result = install();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "no home");
    EXPECT_TRUE(fs::is_empty(downloads));
  }
  {
    SCOPED_TRACE("home not UTF-8");
    testenv::ScopedEnv bad_home{"HOME", (root.path() / "h\xff").string()};
    download("Tool.AppImage", "QUJD", std::nullopt);
    auto result = install();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "no home");
  }
  {
    SCOPED_TRACE("Applications is a file");
    testenv::write_file(apps, "in the way");
    download("Tool.AppImage", "QUJD", std::nullopt);
    auto result = install();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "File exists (os error 17)");
    EXPECT_TRUE(fs::is_empty(downloads));
  }
  EXPECT_FALSE(slot->fields.path.has_value());
}

TEST_F(InstallTest, AppImageReplacesARunningCopy) {
  // Written in place, a running program's file cannot even be opened ("Text file busy").
  const fs::path running = apps / "Tool.AppImage";
  fs::create_directories(apps);
  fs::copy_file("/bin/sleep", running);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(running.c_str(), running.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_TRUE(testenv::eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == running;
  }));

  download("Tool.AppImage", "bmV3", std::nullopt);
  auto result = install();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(read_file(running), "new");
  EXPECT_EQ(mode_of(running), 0755u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(apps)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"Tool.AppImage"})) << "no temporary file left";
}

TEST_F(InstallTest, InstalledListsOnlyAppImageNames) {
  EXPECT_TRUE(installed().empty());  // no Applications folder yet
  testenv::write_file(apps / "notes.appimage", "");
  testenv::write_file(apps / "readme.txt", "");
  testenv::write_file(apps / "Tool-1.2.3-x86_64.AppImage", "");
  fs::create_directories(apps / "x.AppImage");

  Json list = installed();
  std::vector<std::string> names;
  for (const auto& app : list) names.push_back(app["name"].get<std::string>());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Tool-1.2.3-x86_64", "notes.appimage", "x"}));

  testenv::ScopedEnv no_home{"HOME", std::nullopt};
  EXPECT_TRUE(installed().empty());
}

class LaunchTest : public InstallTest {
 protected:
  // A program that records that it ran.
  fs::path program(const fs::path& path, fs::perms mode = fs::perms(0755)) {
    testenv::write_file(path, "#!/bin/sh\necho ran >> '" + (root.path() / "ran.log").string() + "'\n", mode);
    return path;
  }
  std::string ran() { return read_file(root.path() / "ran.log"); }
};

TEST_F(LaunchTest, StartsInstalledProgramsOfThePlatform) {
  const fs::path latin = program(root.path() / "Varlo Apps" / "tool");
  const fs::path persian = program(root.path() / "وارلو" / "tool");
  for (const auto& path : {"\"" + latin.string() + "\"", persian.string()}) {
    SCOPED_TRACE(path);
    fs::remove(root.path() / "ran.log");
    auto answer = varlo_dorvan_launch(path);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer->is_null());
    EXPECT_TRUE(testenv::eventually([&] { return ran() == "ran\n"; }));
  }
  // Not waited for, yet reaped once it ends.
  EXPECT_TRUE(testenv::eventually([] { return testenv::zombie_children() == 0; }));
}

TEST_F(LaunchTest, JudgesTheResolvedPath) {
  const fs::path varlo = root.path() / "varlo";
  const fs::path installed = program(varlo / "tool");
  // Beside the test's folder, under a name without the word.
  const fs::path elsewhere = root.path().parent_path() / ("other-" + root.path().filename().string().substr(6));
  fs::create_directories(elsewhere);
  const auto cleanup = std::unique_ptr<const fs::path, void (*)(const fs::path*)>(
      &elsewhere, [](const fs::path* p) { fs::remove_all(*p); });
  const fs::path outside = program(elsewhere / "prog");
  fs::create_symlink(outside, varlo / "link-out");
  fs::create_symlink(installed, elsewhere / "varlo-link-in");
  std::string climb;
  for (auto part = std::next(varlo.begin()); part != varlo.end(); ++part) climb += "/..";

  struct Case {
    std::string path;
    std::optional<fs::path> started;  // nullopt: refused with `error`
    std::string error;
  };
  const Case cases[] = {
      {installed.string(), installed, ""},
      {"\"" + (varlo / "." / "tool").string() + "\"", installed, ""},
      {(varlo / ".." / "varlo" / "tool").string(), installed, ""},
      // A link whose own name holds the word leads to what it names.
      {(elsewhere / "varlo-link-in").string(), installed, ""},
      {(varlo / ".." / ".." / elsewhere.filename() / "prog").string(), std::nullopt, "not a Varlo program"},
      {varlo.string() + climb + outside.string(), std::nullopt, "not a Varlo program"},
      {varlo.string() + climb + "/../../.." + outside.string(), std::nullopt, "not a Varlo program"},
      {(varlo / "link-out").string(), std::nullopt, "not a Varlo program"},
      {(varlo / "missing" / ".." / "tool").string(), std::nullopt, "not installed"},
      {(varlo / "tool" / "..").string() + "/tool", std::nullopt, "not installed"},
      {"/usr/bin/true", std::nullopt, "not a Varlo program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto target = launch_target(c.path);
    if (c.started) {
      ASSERT_TRUE(target.ok()) << target.error();
      EXPECT_EQ(*target, *c.started);
    } else {
      ASSERT_FALSE(target.ok()) << target->string();
      EXPECT_EQ(target.error(), c.error);
      auto answer = varlo_dorvan_launch(c.path);
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), c.error);
    }
  }
  EXPECT_EQ(ran(), "") << "nothing was started";
}

TEST_F(LaunchTest, RefusesWhatIsNotAnInstalledVarloProgram) {
  const fs::path not_executable = program(root.path() / "varlo" / "data", fs::perms(0644));
  const fs::path runnable = program(root.path() / "varlo" / "tool");
  struct Case {
    std::string path;
    std::string error;
  };
  const Case cases[] = {
      {"/usr/bin/true", "not a Varlo program"},
      {(root.path() / "VARLO" / "missing").string(), "not installed"},
      {not_executable.string(), "Permission denied (os error 13)"},
      // No file has a NUL in its name: the text after it must not make another path pass.
      {"/usr/bin/true" + std::string(1, '\0') + "varlo", "not installed"},
      {runnable.string() + std::string(1, '\0') + "x", "not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto answer = varlo_dorvan_launch(c.path);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_EQ(ran(), "");
}

}  // namespace
}  // namespace varlo
