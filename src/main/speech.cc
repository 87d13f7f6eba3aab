#include "speech.h"

#include <string_view>
#include <vector>

#include "oskit/process.h"
#include "shell_logic.h"
#include "shellkit/text.h"

namespace varlo {

using oskit::ChildProcess;
using oskit::Lookup;
using oskit::Output;
using oskit::ProgramLaunch;

namespace {

constexpr const char* kSpeechClient = "spd-say";

shellkit::Result<ChildProcess> start(std::string program, std::vector<std::string> args, Output output) {
  return ChildProcess::spawn(ProgramLaunch{std::move(program), std::move(args), Lookup::SearchPath, output});
}

// spd-say -C, waited for; whatever happens is ignored.
void cancel_speech() {
  if (auto child = start(kSpeechClient, {"-C"}, Output::Inherit)) (void)child->wait();
}

std::optional<bool>& tts_available_cache() {
  static std::optional<bool> cache;
  return cache;
}

}  // namespace

std::optional<std::string> find_speech_backend() {
  auto child = start("which", {kSpeechClient}, Output::Null);
  if (!child) return std::nullopt;
  auto code = child->wait();
  if (!code || *code != 0) return std::nullopt;
  return std::string(kSpeechClient);
}

bool tts_available() {
  std::optional<bool>& cache = tts_available_cache();
  if (!cache) cache = find_speech_backend().has_value();
  return *cache;
}

shellkit::Result<shellkit::Json> tts_speak(const std::string& text, const std::optional<std::string>& lang,
                                           float rate) {
  std::optional<std::string> client = find_speech_backend();
  if (!client) return shellkit::make_error("no tts backend");

  std::string_view cut = shellkit::take_scalars(text, kSpeechTextMaxChars);
  if (shellkit::trim_unicode(cut).empty()) return shellkit::Json(nullptr);

  cancel_speech();

  std::vector<std::string> args{"-r", std::to_string(speech_rate(rate))};
  if (lang) {
    args.emplace_back("-l");
    args.push_back(speech_language(*lang));
  }
  args.emplace_back("--");
  args.emplace_back(cut);
  for (const std::string& arg : args)
    if (arg.find('\0') != std::string::npos) return shellkit::make_error("nul byte found in provided data");

  // Not waited for: dropping the handle leaves it speaking and reaps it when it ends.
  auto child = start(*client, std::move(args), Output::Null);
  if (!child) return std::move(child).take_error();
  return shellkit::Json(nullptr);
}

void tts_stop() {
  if (find_speech_backend()) cancel_speech();
}

}  // namespace varlo
