// The dispatcher without a display: name matching, argument kinds, reading order and
// the raw-bytes payload, through the real command table.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "dorvan/dorvan.h"
#include "update.h"

namespace {

using shellkit::Body;
using shellkit::Json;
using shellkit::Result;

// Collects the one answer of a call, which may come from a worker thread.
class Answer {
 public:
  shellkit::Reply reply() {
    return shellkit::Reply([this](Result<Json> result) {
      std::lock_guard lock(m_mutex);
      m_result.emplace(std::move(result));
      m_ready.notify_all();
    });
  }
  std::optional<Result<Json>> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(m_mutex);
    m_ready.wait_for(lock, limit, [&] { return m_result.has_value(); });
    return m_result;
  }
  bool answered() {
    std::lock_guard lock(m_mutex);
    return m_result.has_value();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_ready;
  std::optional<Result<Json>> m_result;
};

class DispatcherTest : public testing::Test {
 protected:
  void SetUp() override {
    app.manage(std::make_shared<varlo::UpdateSlot>());
    app.manage(dorvan);
    // No speech client anywhere: nothing the commands run can speak.
    setenv("PATH", work_dir().c_str(), 1);
    setenv("TMPDIR", work_dir().c_str(), 1);
  }
  void TearDown() override { setenv("PATH", saved_path.c_str(), 1); }

  static const std::string& work_dir() {
    static const std::string dir = [] {
      std::string pattern = "/tmp/dispatcher-test-XXXXXX";
      return std::string(mkdtemp(pattern.data()));
    }();
    return dir;
  }

  // Dispatches one call; gives whether the dispatcher took it.
  bool dispatch(const std::string& name, Body body, Answer& answer) {
    shellkit::CommandCall call{name, std::move(body), shellkit::Window(), answer.reply(), {}, {}};
    return varlo::invoke_handler(call, app);
  }

  std::string error_of(const std::string& name, Body body) {
    Answer answer;
    EXPECT_TRUE(dispatch(name, std::move(body), answer)) << name;
    auto result = answer.wait();
    if (!result) return "(no answer)";
    if (result->ok()) return "(success) " + result->value().dump();
    return result->error();
  }

  shellkit::AppHandle app = shellkit::AppHandle::detached();
  std::shared_ptr<varlo::DorvanSlot> dorvan = std::make_shared<varlo::DorvanSlot>();
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
};

TEST_F(DispatcherTest, NamesMatchExactlyOrNotAtAll) {
  for (const char* name : {"tts_stop ", "TTS_STOP", "tts_sto", "tuvo_private_window", "tuvo_devtools",
                           "tuvo_set_options", "", "plugin:window|close"}) {
    Answer answer;
    shellkit::CommandCall call{name, Json::object(), shellkit::Window(), answer.reply(), {}, {}};
    EXPECT_FALSE(varlo::invoke_handler(call, app)) << name;
    // Handed back unanswered: the framework answers "Command {} not found".
    EXPECT_FALSE(call.reply.answered()) << name;
  }
}

TEST_F(DispatcherTest, ArgumentErrorsNameKeyCommandAndReason) {
  struct Case {
    const char* command;
    Json body;
    const char* expected;
  };
  const Case cases[] = {
      {"tts_speak", Json::object(), "invalid args `text` for command `tts_speak`: command tts_speak missing required key text"},
      {"tts_speak", {{"text", nullptr}}, "invalid args `text` for command `tts_speak`: command tts_speak missing required key text"},
      // The first argument that cannot be read wins.
      {"tts_speak", {{"lang", 5}}, "invalid args `text` for command `tts_speak`: command tts_speak missing required key text"},
      {"tts_speak", {{"text", "hi"}, {"lang", 5}}, "invalid args `lang` for command `tts_speak`: invalid type: integer `5`, expected a string"},
      {"tts_speak", {{"text", "hi"}, {"rate", "fast"}}, "invalid args `rate` for command `tts_speak`: invalid type: string \"fast\", expected f32"},
      {"varlo_dorvan_begin", {{"filename", "a.deb"}, {"total", -1}}, "invalid args `total` for command `varlo_dorvan_begin`: invalid value: integer `-1`, expected u64"},
      {"varlo_dorvan_chunk", {{"data", 7}}, "invalid args `data` for command `varlo_dorvan_chunk`: invalid type: integer `7`, expected a string"},
      {"varlo_open_window", {{"width", 10}}, "invalid args `url` for command `varlo_open_window`: command varlo_open_window missing required key url"},
      {"varlo_open_window", {{"url", "https://x/"}, {"label", 3}}, "invalid args `label` for command `varlo_open_window`: invalid type: integer `3`, expected a string"},
      {"varlo_rd_set_password", Json::array(), "invalid args `password` for command `varlo_rd_set_password`: command varlo_rd_set_password missing required key password"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.command, c.body), c.expected) << c.command << " " << c.body.dump();
}

TEST_F(DispatcherTest, CountArgumentKinds) {
  struct Case {
    const char* total_json;
    bool accepted;
  };
  const Case cases[] = {{"0", true},    {"null", true},  {"18446744073709551615", true}, {"-1", false},
                        {"1.5", false}, {"1e3", false},  {"18446744073709551616", false}, {"\"5\"", false}};
  for (const auto& c : cases) {
    Json body = Json::parse(std::string("{\"filename\":\"tool.deb\",\"total\":") + c.total_json + "}");
    Answer answer;
    ASSERT_TRUE(dispatch("varlo_dorvan_begin", body, answer));
    auto result = answer.wait();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->ok(), c.accepted) << c.total_json << ": " << (result->ok() ? "" : result->error());
    if (c.accepted) {
      auto lock = dorvan->lock();
      EXPECT_EQ(lock->total, c.total_json == std::string("null") ? 0 : std::strtoull(c.total_json, nullptr, 10));
    }
  }
}

TEST_F(DispatcherTest, RefusedArgumentLeavesTheSlotAlone) {
  ASSERT_EQ(error_of("varlo_dorvan_begin", Json{{"filename", "first.deb"}, {"total", 3}}).rfind("(success)", 0), 0u);
  EXPECT_NE(error_of("varlo_dorvan_begin", Json{{"filename", "second.deb"}, {"total", 1.5}}).find("invalid args"),
            std::string::npos);
  auto lock = dorvan->lock();
  ASSERT_TRUE(lock->path);
  EXPECT_EQ(lock->path->filename(), "first.deb");
  EXPECT_EQ(lock->total, 3u);
}

TEST_F(DispatcherTest, BytesPayload) {
  Body bytes = shellkit::Bytes{1, 2, 3};
  EXPECT_EQ(error_of("tts_speak", bytes),
            "invalid args `text` for command `tts_speak`: command tts_speak expected a value for key text but the "
            "IPC call used a bytes payload");
  // A command without page arguments accepts any body.
  Answer answer;
  ASSERT_TRUE(dispatch("tts_stop", bytes, answer));
  auto result = answer.wait();
  ASSERT_TRUE(result && result->ok());
  EXPECT_TRUE(result->value().is_null());
}

TEST_F(DispatcherTest, RemoteDesktopCommandsRefuseInThisBuildAndStartNothing) {
  // Recording stand-ins for every program the commands could start.
  const std::string record = work_dir() + "/started";
  for (const char* program : {"systemctl", "pkexec", "varloremotedesktop"}) {
    const std::string path = work_dir() + "/" + program;
    FILE* script = std::fopen(path.c_str(), "w");
    ASSERT_TRUE(script);
    std::fprintf(script, "#!/bin/sh\necho %s \"$@\" >> '%s'\n", program, record.c_str());
    std::fclose(script);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  for (const char* name : {"varlo_rd_info", "varlo_rd_start", "varlo_rd_new_password"})
    EXPECT_EQ(error_of(name, Json::object()), "not the remote-desktop app") << name;
  EXPECT_EQ(error_of("varlo_rd_set_password", Json{{"password", "long enough"}}), "not the remote-desktop app");
  EXPECT_FALSE(std::filesystem::exists(record));
}

// The chunk commands as the bridge hands them over: the arguments' text, no tree.
TEST_F(DispatcherTest, ChunksAreReadFromTheCallText) {
  const std::vector<std::string> listed = varlo::text_argument_commands();
  EXPECT_EQ(listed, (std::vector<std::string>{"varlo_update_chunk", "varlo_dorvan_chunk"}));
  const struct {
    std::string text;
    std::string expected;  // the answer, or the error
    std::string written;   // what the file holds afterwards
  } rows[] = {
      {R"({"data":"QUJD"})", "3", "ABC"},
      {R"({"data":"QUJD","x":[1,{"y":null}]})", "3", "ABC"},
      // Escapes go the JSON reader's way, and come to the same.
      {R"({"data":"QU\/JD"})", "3", "AO\xC9"},
      {R"({"data":"QU JD\n"})", "3", "ABC"},
      {R"({"data":"QUI="})", "2", "AB"},
      {"{\"data\":\"QU JD\n\"}", "invalid args for command `CMD`: not JSON", ""},  // a raw line feed
      {R"({"data":"QU\u0000JD"})", "bad base64", ""},
      {"{\"data\":\"QUJD\"}\0", "3", "ABC"},
      {"", "invalid args `data` for command `CMD`: command CMD missing required key data", ""},
      {R"({"data":7})", "invalid args `data` for command `CMD`: invalid type: integer `7`, expected a string", ""},
      {R"({"data":"QUJD")", "invalid args for command `CMD`: not JSON", ""},
  };
  for (const char* command : {"varlo_dorvan_chunk", "varlo_update_chunk"}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(command) + " " + testing::PrintToString(row.text));
      const std::string folder = command == std::string("varlo_dorvan_chunk") ? "varlo-dorvan" : "varlo-update";
      Answer begun;
      const std::string begin = command == std::string("varlo_dorvan_chunk") ? "varlo_dorvan_begin" : "varlo_update_begin";
      ASSERT_TRUE(dispatch(begin, Json{{"filename", "piece.deb"}}, begun));
      ASSERT_TRUE(begun.wait());
      // The text lives in a buffer of its own, as GLib's would, and the body is empty.
      auto owner = std::make_shared<std::string>(row.text);
      Answer answer;
      shellkit::CommandCall call{command, Json::object(), shellkit::Window(), answer.reply(), {},
                                 shellkit::ArgumentsText{*owner, owner}};
      ASSERT_TRUE(varlo::invoke_handler(call, app));
      auto result = answer.wait();
      ASSERT_TRUE(result);
      std::string expected = row.expected;
      for (auto at = expected.find("CMD"); at != std::string::npos; at = expected.find("CMD"))
        expected.replace(at, 3, command);
      EXPECT_EQ(result->ok() ? result->value().dump() : result->error(), expected);
      std::ifstream file(work_dir() + "/" + folder + "/piece.deb", std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), row.written);
    }
  }
}

TEST_F(DispatcherTest, MissingSlotIsTheFrameworkError) {
  shellkit::AppHandle bare = shellkit::AppHandle::detached();
  Answer answer;
  shellkit::CommandCall call{"varlo_update_begin", Json{{"filename", "a.exe"}}, shellkit::Window(), answer.reply(), {}, {}};
  ASSERT_TRUE(varlo::invoke_handler(call, bare));
  auto result = answer.wait();
  ASSERT_TRUE(result && !result->ok());
  EXPECT_EQ(result->error(), "state not managed for field `slot` on command `varlo_update_begin`");
}

}  // namespace
