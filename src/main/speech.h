#pragma once
// Text-to-speech through Speech Dispatcher's command-line client, found on PATH.
// Every function here runs on the main thread: the short waits for `which` and for the
// cancel run are part of the commands' contract.
#include <optional>
#include <string>

#include "shellkit/json.h"
#include "shellkit/result.h"

namespace varlo {

inline constexpr std::size_t kSpeechTextMaxChars = 400;

// "spd-say" when `which spd-say` exits with status 0; nothing otherwise (including when
// `which` cannot be started or is killed).
std::optional<std::string> find_speech_backend();

// The first answer is kept for the life of the process. Main thread only.
bool tts_available();

// Cancels current speech and starts speaking the first 400 scalar values of `text`;
// answers null without waiting for the speech to end, or an error text.
shellkit::Result<shellkit::Json> tts_speak(const std::string& text, const std::optional<std::string>& lang,
                                           float rate);

// Cancels speech when the client exists; never fails.
void tts_stop();

}  // namespace varlo
