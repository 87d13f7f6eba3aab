// The self-update flow: progress events per piece, the installer chosen by file kind,
// and the exit requested 0.9 s after a successful start.
#include <atomic>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "main/update.h"
#include "test_env.h"

namespace varlo {
namespace {

namespace fs = std::filesystem;
using shellkit::Json;
using shellkit::Result;
using testenv::read_file;
using Clock = std::chrono::steady_clock;

struct Emitted {
  std::string event;
  std::string payload;  // as sent: member order matters to the page
};

class UpdateTest : public testing::Test {
 protected:
  testenv::TempDir root;
  fs::path folder = root.path() / "tmp" / "varlo-update";
  testenv::RecordingBin bin{root.path() / "bin"};
  testenv::ScopedEnv tmp_env{"TMPDIR", (root.path() / "tmp").string()};
  testenv::ScopedEnv path_env{"PATH", testenv::path_with(root.path() / "bin")};
  UpdateSlot slot;
  std::vector<Emitted> events;
  EventEmitter emit = [this](const std::string& event, const std::string& payload) -> Result<void> {
    events.push_back({event, payload});
    return {};
  };

  // The exit requests the quit thread makes, with the time each arrived.
  struct ExitLog {
    std::mutex mutex;
    std::vector<std::pair<int, Clock::time_point>> requests;
  };
  std::shared_ptr<ExitLog> exits = std::make_shared<ExitLog>();
  ExitRequester request_exit = [log = exits](int code) -> Result<void> {
    std::lock_guard lock(log->mutex);
    log->requests.emplace_back(code, Clock::now());
    return {};
  };
  std::size_t exit_requests() {
    std::lock_guard lock(exits->mutex);
    return exits->requests.size();
  }

  void SetUp() override { bin.add("xdg-open"); }

  fs::path download(const std::string& name, const std::string& content, std::optional<std::uint64_t> total) {
    auto path = varlo_update_begin(slot, name, total);
    EXPECT_TRUE(path.ok()) << path.error();
    // Pieces are base64 of `content`; a tiny encoder keeps the fixture readable.
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string encoded;
    std::uint32_t bits = 0;
    int count = 0;
    for (unsigned char c : content) {
      bits = (bits << 8) | c;
      count += 8;
      while (count >= 6) encoded.push_back(alphabet[(bits >> (count -= 6)) & 63]);
    }
    if (count > 0) encoded.push_back(alphabet[(bits << (6 - count)) & 63]);
    if (!encoded.empty()) {
      EXPECT_TRUE(varlo_update_chunk(slot, encoded, emit).ok());
    }
    return fs::path(path.ok() ? path->get<std::string>() : "");
  }

  // A download that is a script recording its arguments when started.
  std::string recorder_script() {
    return "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + (root.path() / "installer.log").string() +
           "'; done\necho started >> '" + (root.path() / "installer.log").string() + "'\n";
  }
  std::string installer_log() { return read_file(root.path() / "installer.log"); }
};

TEST_F(UpdateTest, EveryWrittenPieceAnnouncesProgress) {
  ASSERT_TRUE(varlo_update_begin(slot, "shell.AppImage", 4).ok());
  for (const char* piece : {"", "QQ==", "QUJD"}) ASSERT_TRUE(varlo_update_chunk(slot, piece, emit).ok());
  auto bad = varlo_update_chunk(slot, "!!", emit);
  ASSERT_FALSE(bad.ok());  // nothing written, nothing announced

  ASSERT_EQ(events.size(), 3u);
  const std::pair<std::uint64_t, int> expected[] = {{0, 0}, {1, 25}, {4, 100}};
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i].event, "varlo://update-progress");
    EXPECT_EQ(events[i].payload, "{\"received\":" + std::to_string(expected[i].first) +
                                     ",\"total\":4,\"percent\":" + std::to_string(expected[i].second) + "}");
  }

  events.clear();
  ASSERT_TRUE(varlo_update_begin(slot, "shell.AppImage", std::nullopt).ok());
  ASSERT_TRUE(varlo_update_chunk(slot, "QUJD", emit).ok());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Json::parse(events[0].payload)["percent"], -1);
  EXPECT_EQ(folder.filename(), "varlo-update");
  EXPECT_TRUE(fs::exists(folder / "shell.AppImage"));
}

TEST_F(UpdateTest, FailingEmitDoesNotFailThePiece) {
  ASSERT_TRUE(varlo_update_begin(slot, "shell.deb", std::nullopt).ok());
  EventEmitter broken = [](const std::string&, const std::string&) -> Result<void> { return shellkit::make_error("gone"); };
  auto received = varlo_update_chunk(slot, "QUJD", broken);
  ASSERT_TRUE(received.ok());
  EXPECT_EQ(*received, 3);
  EventEmitter throwing = [](const std::string&, const std::string&) -> Result<void> { throw std::runtime_error("x"); };
  EXPECT_EQ(*varlo_update_chunk(slot, "QUJD", throwing), 6);
}

TEST_F(UpdateTest, InstallerChosenByFileKind) {
  struct Case {
    std::string name;
    std::vector<std::string> expected_args;  // the download's own arguments
  };
  const Case cases[] = {
      {"Setup.EXE", {"/S", "/UPDATE", "/R"}},
      {"setup.msi", {"/S", "/UPDATE", "/R"}},
      {"shell.AppImage", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root.path() / "installer.log");
    const fs::path file = download(c.name, recorder_script(), std::nullopt);
    if (!c.name.ends_with("AppImage")) fs::permissions(file, fs::perms(0755));  // as a runnable stand-in

    auto answer = varlo_update_install(slot, request_exit);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, file.string());
    std::string expected;
    for (const auto& arg : c.expected_args) expected += arg + "\n";
    EXPECT_TRUE(testenv::eventually([&] { return installer_log() == expected + "started\n"; })) << installer_log();
    EXPECT_EQ(testenv::mode_of(file), 0755u);
    EXPECT_TRUE(fs::exists(file));  // left for the installer
  }

  const fs::path deb = download("shell.deb", "package", 7);
  auto answer = varlo_update_install(slot, request_exit);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_TRUE(testenv::eventually([&] { return bin.calls("xdg-open").size() == 1; }));
  const auto calls = bin.calls("xdg-open");
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  // The installer opens a copy of its own, out of reach of the next download of the
  // same name; the slot keeps the download itself.
  const fs::path opened = calls[0][0];
  EXPECT_EQ(opened.filename(), "shell.deb");
  EXPECT_EQ(opened.parent_path().parent_path(), deb.parent_path());
  EXPECT_EQ(*answer, deb.string());
  download("shell.deb", "other bytes", std::nullopt);
  EXPECT_EQ(read_file(deb), "other bytes");
  EXPECT_EQ(read_file(opened), "package");
  EXPECT_TRUE(testenv::eventually([] { return testenv::zombie_children() == 0; }));
}

TEST_F(UpdateTest, ExitRequestedAfterTheDelay) {
  download("shell.deb", "package", std::nullopt);
  const auto started = Clock::now();
  ASSERT_TRUE(varlo_update_install(slot, request_exit).ok());
  EXPECT_EQ(exit_requests(), 0u);  // the answer goes back first
  ASSERT_TRUE(testenv::eventually([&] { return exit_requests() == 1; }, std::chrono::seconds(5)));
  std::lock_guard lock(exits->mutex);
  EXPECT_EQ(exits->requests[0].first, 0);
  const auto waited = exits->requests[0].second - started;
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  EXPECT_TRUE(slot.fields.path.has_value());  // the same download can be installed again
}

TEST_F(UpdateTest, RefusalsStartNothing) {
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string error;
  };
  const Case cases[] = {
      {"nothing downloaded", [] {}, "no download in progress"},
      {"empty file", [&] { download("shell.deb", "", std::nullopt); }, "incomplete download"},
      {"file larger than received",
       [&] {
         const fs::path file = download("shell.deb", "package", std::nullopt);
         std::ofstream(file, std::ios::app) << "+";
       },
       "incomplete download"},
      {"file removed", [&] { fs::remove(download("shell.deb", "package", std::nullopt)); }, "incomplete download"},
      {"total not reached", [&] { download("shell.deb", "8 bytes!", 10); }, "size mismatch"},
      {"exe that cannot run", [&] { download("Setup.exe", "MZ", std::nullopt); },
       "Failed to start installer: Permission denied (os error 13)"},
      {"no xdg-open", [&] {
         download("shell.deb", "package", std::nullopt);
         fs::remove(bin.dir() / "xdg-open");
       },
       "Failed to start installer: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.arrange();
    auto answer = varlo_update_install(slot, request_exit);
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error(), c.error);
  }
  EXPECT_TRUE(bin.calls("xdg-open").empty());
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));  // past the quit delay: no quit thread ran
  EXPECT_EQ(exit_requests(), 0u);
}

TEST_F(UpdateTest, PoisonedSlotAnswersEveryCommand) {
  download("shell.deb", "package", std::nullopt);
  try {
    auto guard = slot.lock();
    throw std::runtime_error("failure while locked");
  } catch (const std::runtime_error&) {
  }
  auto begun = varlo_update_begin(slot, "b.deb", std::nullopt);
  auto chunked = varlo_update_chunk(slot, "QUJD", emit);
  auto installed = varlo_update_install(slot, request_exit);
  for (const auto* answer : {&begun, &chunked, &installed}) {
    ASSERT_FALSE(answer->ok());
    EXPECT_EQ(answer->error(), "state poisoned");
  }
  EXPECT_EQ(events.size(), 1u);  // only the piece written before the poisoning
}

TEST(QuitAfterDelay, UndeliverableRequestStillEndsTheProcessWithZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs this body again in a fresh process: it finds the file
  // to write through the environment that it inherits.
  constexpr const char* kOutVariable = "DORVAN_QUIT_TEST_STDOUT";
  std::optional<testenv::TempDir> root;
  fs::path out;
  if (const char* inherited = std::getenv(kOutVariable)) {
    out = inherited;
  } else {
    root.emplace();
    out = root->path() / "stdout";
  }
  testenv::ScopedEnv pass_on{kOutVariable, out.string()};
  EXPECT_EXIT(
      {
        if (std::freopen(out.c_str(), "w", stdout) == nullptr) std::abort();
        std::setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
        std::printf("buffered line");
        quit_after_delay([](int) -> Result<void> { return shellkit::make_error("loop gone"); });
        std::abort();
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(read_file(out), "buffered line");  // flushed before the process ended
}

}  // namespace
}  // namespace varlo
