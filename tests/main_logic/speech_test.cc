/*
 * Runs the speech functions against fake command-line programs and checks which commands they
 * started, in what order and with which arguments. The fakes are shell scripts in a temporary
 * folder that append each run to a log, which the fixture parses back into records. Commands that
 * the speech code waits for can be read from the log at once, while the speaking run needs
 * polling. Tables take a fresh folder and an empty log for each row, so record counts start again
 * from zero. Small marker files let a test keep the fake speaker alive and release it later.
 */
#include "speech.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace varlo {
namespace {

namespace fs = std::filesystem;

// One recorded run of a stand-in program: its name and arguments, and where its
// standard output went.
struct Record {
  // The first entry is the name that the script prints for itself, not the path it was started by.
  std::vector<std::string> argv;
  // The link target of the script's descriptor 1, such as /dev/null.
  std::string out;
};

// Each argument gets its own brackets, so an empty one stays visible: "-l" followed by "" prints
// as [-l][].
std::string show(const std::vector<Record>& runs) {
  std::string text;
  for (const Record& run : runs) {
    text += "{";
    for (const std::string& a : run.argv) text += "[" + a + "]";
    text += " out=" + run.out + "} ";
  }
  return text;
}

// Polls about every 10 ms and tests the condition before the deadline, so a condition that already
// holds returns without sleeping. A timeout is reported as false and left to the caller to judge.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // What the shell's main loop does meanwhile: its child watch reaps unwaited children.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Stand-ins for `which` and `spd-say`, alone on PATH, that record every run. The
// stand-in `which` succeeds when a file named spd-say exists beside it, like the real
// one would. The cancel run pauses before recording, so a caller that does not wait
// for it finds no record on return.
class SpeechTest : public ::testing::Test {
 public:
  void SetUp() override {
    // Saved once, before make_stand_ins replaces PATH. Later rows replace it again without
    // touching the saved value.
    if (const char* path = std::getenv("PATH")) m_saved_path = path;
    make_stand_ins();
  }

  void TearDown() override {
    drop_stand_ins();
    setenv("PATH", m_saved_path.c_str(), 1);
  }

  // A fresh folder of stand-ins, alone on PATH; for each row of a table.
  void make_stand_ins() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir_template = std::string(tmp && *tmp ? tmp : "/tmp") + "/main_logic_speech.XXXXXX";
    ASSERT_NE(mkdtemp(dir_template.data()), nullptr) << std::strerror(errno);
    // Taken only after mkdtemp has filled in the final name within the string.
    m_dir = dir_template;
    m_log = m_dir / "log";
    // With nothing else on PATH, an installed spd-say cannot be found. For the same reason the
    // scripts call readlink, sleep and mv by absolute path.
    setenv("PATH", m_dir.c_str(), 1);

    // $$ stays the script's own process id inside the command substitution, so readlink sees the
    // script's standard output and not the substitution's pipe. It is read before the group is
    // redirected to the log. A record is one line for each argument, then the out= line, then
    // --end--.
    write_script("which", R"(out=$(/usr/bin/readlink /proc/$$/fd/1)
{ printf '%s\n' which "$@"; printf 'out=%s\n--end--\n' "$out"; } >> "$DIR/log"
[ -e "$DIR/spd-say" ] || exit 1
exit 0
)");
    // The speaking run, recognised by -r, logs itself first and then publishes its process id by a
    // rename, so a reader never finds a half-written file. It lingers only while "hold" exists and
    // "release" does not, for at most 400 naps of 0.05 s, about 20 s, so a failed test cannot
    // leave it running for good.
    write_script("spd-say", R"(out=$(/usr/bin/readlink /proc/$$/fd/1)
[ "$1" = "-C" ] && /bin/sleep 0.2
{ printf '%s\n' spd-say "$@"; printf 'out=%s\n--end--\n' "$out"; } >> "$DIR/log"
if [ "$1" = "-r" ]; then
  printf '%s\n' "$$" > "$DIR/speaker.tmp" && /bin/mv "$DIR/speaker.tmp" "$DIR/speaker.pid"
  n=0
  while [ -e "$DIR/hold" ] && [ ! -e "$DIR/release" ] && [ $n -lt 400 ]; do /bin/sleep 0.05; n=$((n+1)); done
fi
exit 0
)");
  }

  void drop_stand_ins() {
    // A speaker that is still held has to be told to end before its folder disappears.
    touch("release");
    std::error_code ignored;
    // Errors are ignored because a speaker that is just ending may still be using the folder.
    fs::remove_all(m_dir, ignored);
  }

  // Each script has its folder written into it, so a late record from the previous row goes to the
  // old folder and cannot be counted in the new one.
  void next_row() {
    drop_stand_ins();
    make_stand_ins();
  }

  void write_script(const std::string& name, const std::string& body, fs::perms mode = fs::perms::owner_all) {
    const fs::path path = m_dir / name;
    // The temporary stream is closed at the end of this statement, so the script is complete and
    // no longer open for writing when it is run. An existing script of that name is replaced.
    std::ofstream(path) << "#!/bin/sh\nDIR='" << m_dir.string() << "'\n" << body;
    fs::permissions(path, mode);
  }

  void touch(const std::string& name) { std::ofstream(m_dir / name) << ""; }
  void remove(const std::string& name) { fs::remove(m_dir / name); }

  std::vector<Record> runs() const {
    std::vector<Record> result;
    // Before the first run there is no log; the stream then fails to open and the result is an
    // empty list.
    std::ifstream in(m_log);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(in, line)) {
      // A run counts only once its --end-- line has been read, so a record still being written is
      // left out.
      if (line != "--end--") {
        lines.push_back(line);
        continue;
      }
      Record run;
      // Only the last line is taken as the output, so an argument that itself begins with "out="
      // stays an argument.
      if (!lines.empty() && lines.back().starts_with("out=")) {
        run.out = lines.back().substr(4);
        lines.pop_back();
      }
      run.argv = std::move(lines);
      // A moved-from vector has no guaranteed content, so it is emptied before the next record is
      // collected.
      lines.clear();
      result.push_back(std::move(run));
    }
    return result;
  }

  // The speaking process is not waited for, so its record may come a little later.
  std::vector<Record> wait_for_runs(std::size_t count) const {
    std::vector<Record> found;
    wait_until([&] {
      found = runs();
      // Extra runs also end the wait, and after a timeout the caller gets what was found so far.
      // Callers therefore check the exact size themselves.
      return found.size() >= count;
    });
    return found;
  }

  static Record which_record() { return {{"which", "spd-say"}, "/dev/null"}; }

  // Compares the arguments only; tests that care about the output check it separately.
  static void expect_run(const Record& run, const std::vector<std::string>& argv) {
    EXPECT_EQ(run.argv, argv) << show({run});
  }

  fs::path m_dir;
  fs::path m_log;
  std::string m_saved_path;
};

TEST_F(SpeechTest, FindsTheClientOnlyWhenWhichSucceeds) {
  struct Row {
    const char* name;
    // Runs after the row's fresh scripts are in place and changes just what the row is about.
    std::function<void(SpeechTest&)> prepare;
    bool found;
  };
  // Three kinds of failure must look alike: a nonzero exit, death by a signal, and a program that
  // cannot be started because it is missing or has no execute permission.
  const std::vector<Row> rows = {
      {"which exits 0", [](SpeechTest&) {}, true},
      {"which exits 1", [](SpeechTest& t) { t.remove("spd-say"); }, false},
      {"which exits 2", [](SpeechTest& t) { t.write_script("which", "exit 2\n"); }, false},
      {"which is killed", [](SpeechTest& t) { t.write_script("which", "kill -KILL $$\nexit 0\n"); }, false},
      {"which is missing", [](SpeechTest& t) { t.remove("which"); }, false},
      {"which cannot run", [](SpeechTest& t) { t.write_script("which", "exit 0\n", fs::perms::owner_read); }, false},
  };
  for (const Row& row : rows) {
    next_row();
    row.prepare(*this);
    std::optional<std::string> client = find_speech_backend();
    EXPECT_EQ(client.has_value(), row.found) << row.name;
    if (client) {
      // The answer is the bare program name, not a path; the fake which prints no path at all.
      EXPECT_EQ(*client, "spd-say");
    }
  }
}

TEST_F(SpeechTest, WhichRunsWithOutputDiscarded) {
  ASSERT_TRUE(find_speech_backend());
  // The probe is waited for, so its record is already complete here.
  const std::vector<Record> recorded = runs();
  ASSERT_EQ(recorded.size(), 1u) << show(recorded);
  expect_run(recorded[0], which_record().argv);
  EXPECT_EQ(recorded[0].out, "/dev/null");
}

TEST_F(SpeechTest, SpeakCancelsThenSpeaksWithTheRightArguments) {
  struct Row {
    std::string text;
    std::optional<std::string> lang;
    float rate;
    std::vector<std::string> speaking;
  };
  // A given language adds -l even when its value is empty, while a missing one leaves the option
  // out. The "--" keeps texts such as "-n not an option" from being read as options, and quotes,
  // dollars and backticks arrive unchanged because no shell handles them.
  const std::vector<Row> rows = {
      {"salam", "fa-IR", 0.5f, {"spd-say", "-r", "-50", "-l", "fa", "--", "salam"}},
      {"hello", std::nullopt, 1.0f, {"spd-say", "-r", "0", "--", "hello"}},
      {"hello", "", 1.0f, {"spd-say", "-r", "0", "-l", "", "--", "hello"}},
      {"-n not an option", "en_US", 3.0f, {"spd-say", "-r", "100", "-l", "en", "--", "-n not an option"}},
      {"--", "de", 1.0f, {"spd-say", "-r", "0", "-l", "de", "--", "--"}},
      {"  both blanks  ", std::nullopt, 0.0f, {"spd-say", "-r", "-90", "--", "  both blanks  "}},
      {"x", "-IR", 1.25f, {"spd-say", "-r", "25", "-l", "", "--", "x"}},
      {"sa'y $HOME `id`; \"q\"", "fa", 1.0f, {"spd-say", "-r", "0", "-l", "fa", "--", "sa'y $HOME `id`; \"q\""}},
  };
  for (const Row& row : rows) {
    next_row();
    shellkit::Result<shellkit::Json> answer = tts_speak(row.text, row.lang, row.rate);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer->is_null());
    // The order proves the waiting: the cancel run sleeps 0.2 s before it logs, so a speaker
    // started without waiting for it would be recorded first.
    const std::vector<Record> recorded = wait_for_runs(3);
    ASSERT_EQ(recorded.size(), 3u) << row.text << ": " << show(recorded);
    expect_run(recorded[0], which_record().argv);
    expect_run(recorded[1], {"spd-say", "-C"});
    expect_run(recorded[2], row.speaking);
    EXPECT_EQ(recorded[2].out, "/dev/null");
  }
}

TEST_F(SpeechTest, SpeakCutsTheTextTo400ScalarValues) {
  std::string emoji400;
  for (int i = 0; i < 400; ++i) emoji400 += "😀";
  std::string persian401;
  for (int i = 0; i < 401; ++i) persian401 += "د";
  // The limit counts code points, neither bytes nor UTF-16 units. 400 emoji are 1600 bytes and
  // stay whole, and the Persian letter takes two bytes, so 400 of them are the first 800 bytes. In
  // the last row the cut falls right after the x, and the leading blanks are kept.
  const std::pair<std::string, std::string> rows[] = {
      {std::string(500, 'a'), std::string(400, 'a')},
      {std::string(400, 'b'), std::string(400, 'b')},
      {emoji400, emoji400},
      {emoji400 + "!", emoji400},
      {persian401, persian401.substr(0, 800)},
      {std::string(399, ' ') + "x" + std::string(100, ' '), std::string(399, ' ') + "x"},
  };
  for (const auto& [text, spoken] : rows) {
    next_row();
    ASSERT_TRUE(tts_speak(text, std::nullopt, 1.0f).ok());
    const std::vector<Record> recorded = wait_for_runs(3);
    ASSERT_EQ(recorded.size(), 3u) << show(recorded);
    // Calling back() on an empty list would be undefined, so the test stops here first.
    ASSERT_FALSE(recorded[2].argv.empty());
    EXPECT_EQ(recorded[2].argv.back(), spoken) << "input of " << text.size() << " bytes";
  }
}

TEST_F(SpeechTest, BlankTextRunsNothingButTheProbe) {
  // Unicode spaces count as blank too. The last row shows that the cut comes before the blank
  // test: its first 400 characters are spaces, so the words after them no longer matter.
  const std::string rows[] = {
      "",
      "   ",
      "\t\n \u3000\u00a0",
      std::string(400, ' ') + "cut away",
  };
  for (const std::string& text : rows) {
    next_row();
    shellkit::Result<shellkit::Json> answer = tts_speak(text, "fa-IR", 1.0f);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_TRUE(answer->is_null());
    const std::vector<Record> recorded = runs();
    ASSERT_EQ(recorded.size(), 1u) << show(recorded);
    expect_run(recorded[0], which_record().argv);
  }
}

TEST_F(SpeechTest, WithoutTheClientSpeakAnswersNoBackend) {
  remove("spd-say");
  // Blank texts fail here as well, so the client is looked for before the text is examined.
  for (const char* text : {"", "   ", "hello"}) {
    shellkit::Result<shellkit::Json> answer = tts_speak(text, std::nullopt, 1.0f);
    ASSERT_FALSE(answer.ok()) << text;
    EXPECT_EQ(answer.error(), "no tts backend");
  }
  const std::vector<Record> recorded = runs();
  // Three calls leave three probes, so a negative answer is not remembered between calls.
  ASSERT_EQ(recorded.size(), 3u) << show(recorded);
  for (const Record& run : recorded) expect_run(run, which_record().argv);
}

TEST_F(SpeechTest, NulInTheSpokenArgumentsIsRefusedAfterTheCancelRun) {
  struct Row {
    std::string text;
    std::optional<std::string> lang;
    bool refused;
  };
  // The explicit lengths keep the embedded NUL in the string. In "fa-\0IR" the NUL lies behind the
  // separator, so only "fa" is passed and speaking goes ahead.
  const std::vector<Row> rows = {
      {std::string("a\0b", 3), std::nullopt, true},
      {"ok", std::string("f\0a-IR", 6), true},
      {"ok", std::string("fa-\0IR", 6), false},  // what follows the separator is not passed on
  };
  for (const Row& row : rows) {
    next_row();
    shellkit::Result<shellkit::Json> answer = tts_speak(row.text, row.lang, 1.0f);
    // A refused row ends after the probe and the cancel run; an accepted one adds the speaking
    // run.
    const std::vector<Record> recorded = wait_for_runs(row.refused ? 2 : 3);
    if (row.refused) {
      ASSERT_FALSE(answer.ok());
      EXPECT_EQ(answer.error(), "nul byte found in provided data");
      ASSERT_EQ(recorded.size(), 2u) << show(recorded);
    } else {
      ASSERT_TRUE(answer.ok()) << answer.error();
      ASSERT_EQ(recorded.size(), 3u) << show(recorded);
      expect_run(recorded[2], {"spd-say", "-r", "0", "-l", "fa", "--", "ok"});
    }
    expect_run(recorded[1], {"spd-say", "-C"});
  }
}

TEST_F(SpeechTest, SpeakReportsAClientThatCannotStart) {
  // `which` finds the file, but it is not executable: both runs fail to start.
  write_script("spd-say", "exit 0\n", fs::perms::owner_read | fs::perms::owner_write);
  shellkit::Result<shellkit::Json> answer = tts_speak("hello", std::nullopt, 1.0f);
  ASSERT_FALSE(answer.ok());
  // The error is the system's text followed by the number, which for EACCES is 13 on Linux.
  EXPECT_EQ(answer.error(), std::string(std::strerror(EACCES)) + " (os error 13)");
  const std::vector<Record> recorded = runs();
  ASSERT_EQ(recorded.size(), 1u) << show(recorded);
}

TEST_F(SpeechTest, SpeakDoesNotWaitForSpeechAndReapsIt) {
  // Must exist before speaking starts, or the speaker would end at once.
  touch("hold");
  ASSERT_TRUE(tts_speak("a long text", std::nullopt, 1.0f).ok());
  const fs::path pid_file = m_dir / "speaker.pid";
  ASSERT_TRUE(wait_until([&] { return fs::exists(pid_file); }));
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);

  const fs::path proc = "/proc/" + std::to_string(pid);
  auto state = [&] {
    std::ifstream stat(proc / "stat");
    std::string line;
    std::getline(stat, line);
    // The line reads like "123 (sh) S ...". The name may itself contain a bracket, so the last one
    // is searched for, and the state letter stands two characters after it. A vanished process
    // gives "?".
    const std::size_t paren = line.rfind(')');
    return paren == std::string::npos || paren + 2 >= line.size() ? '?' : line[paren + 2];
  };
  // Answered while the speaker still runs.
  EXPECT_NE(state(), 'Z');
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie would pass too,
  // which is why the state is checked first.
  EXPECT_EQ(kill(pid, 0), 0);

  touch("release");
  // Once it ends, somebody must collect it: a zombie keeps its /proc entry.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(proc); })) << "speaker left in state " << state();
}

TEST_F(SpeechTest, StopCancelsOnlyWhenTheClientExists) {
  tts_stop();
  std::vector<Record> recorded = runs();
  // The cancel run records only after a pause: its record proves it was waited for.
  ASSERT_EQ(recorded.size(), 2u) << show(recorded);
  expect_run(recorded[0], which_record().argv);
  expect_run(recorded[1], {"spd-say", "-C"});
  std::error_code ignored;
  // Unlike the probe and the speaking run, this one keeps the test's own standard output, so both
  // links must name the same target.
  EXPECT_EQ(recorded[1].out, fs::read_symlink("/proc/self/fd/1", ignored).string()) << "the cancel run inherits stdout";

  remove("spd-say");
  tts_stop();
  recorded = runs();
  // The log goes on growing within a test: two runs from the first stop, plus one probe that finds
  // no client and is followed by no cancel run.
  ASSERT_EQ(recorded.size(), 3u) << show(recorded);
  expect_run(recorded[2], which_record().argv);
}

TEST_F(SpeechTest, AvailabilityIsProbedOnceWhileSpeakLooksAgain) {
  // The answer is kept for the whole process, and no other test here asks for it. A call in an
  // earlier test would use up the probe that is counted below.
  EXPECT_TRUE(tts_available());
  remove("spd-say");
  EXPECT_TRUE(tts_available());
  std::vector<Record> recorded = runs();
  ASSERT_EQ(recorded.size(), 1u) << "the second answer must come from the cache: " << show(recorded);

  shellkit::Result<shellkit::Json> answer = tts_speak("hello", std::nullopt, 1.0f);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "no tts backend");
  // The failed lookup inside tts_speak does not update the remembered answer.
  EXPECT_TRUE(tts_available());
  recorded = runs();
  // One probe from the first availability call and one from tts_speak; the last availability call
  // adds none.
  ASSERT_EQ(recorded.size(), 2u) << show(recorded);
}

}  // namespace
}  // namespace varlo
