#pragma once
// Self-update: the shell's own installer streamed into UpdateSlot, progress announced
// to every page after each piece, and the installer started before the shell ends.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "oskit/download_slot.h"
#include "shellkit/json.h"
#include "shellkit/result.h"

namespace varlo {

// The self-update's download slot; a type of its own, so the application registers it
// and finds it by type.
struct UpdateSlot : oskit::DownloadSlot {
  static constexpr std::string_view folder_name = "varlo-update";
};

inline constexpr std::string_view kUpdateProgressEvent = "varlo://update-progress";
inline constexpr std::chrono::milliseconds kQuitDelay{900};
inline constexpr int kUpdateExitCode = 0;

struct UpdateProgress {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  std::int32_t percent = -1;
};

// -1 without a total; otherwise the rounded share of `total`, at most 100.
std::int32_t update_percent(std::uint64_t received, std::uint64_t total);
UpdateProgress make_update_progress(std::uint64_t received, std::uint64_t total);
// Compact JSON with the members in their declared order: received, total, percent.
std::string update_progress_text(const UpdateProgress& progress);
shellkit::Json update_progress_json(const UpdateProgress& progress);

// The application's broadcast emit and its exit request, injected so that this code
// needs no toolkit and tests can watch both.
// Sends a named event; the payload comes as JSON text so its members keep their order.
using EventEmitter = std::function<shellkit::Result<void>(const std::string& event, const std::string& payload_json)>;
using ExitRequester = std::function<shellkit::Result<void>(int code)>;

shellkit::Result<void> emit_update_progress(const EventEmitter& emit, const UpdateProgress& progress);

// Synchronous commands (main thread).
shellkit::Result<shellkit::Json> varlo_update_begin(UpdateSlot& slot, const std::string& filename,
                                                    std::optional<std::uint64_t> total);
// Appends one piece, then (lock released) announces the progress through `emit`.
shellkit::Result<shellkit::Json> varlo_update_chunk(UpdateSlot& slot, std::string_view data,
                                                    const EventEmitter& emit);
// Starts the downloaded installer and a detached quit thread; answers the path text.
shellkit::Result<shellkit::Json> varlo_update_install(UpdateSlot& slot, ExitRequester request_exit);

// The quit thread's body: waits kQuitDelay, then asks for the exit with code 0. When
// the request cannot be delivered, flushes the standard streams and ends the process
// with code 0 at once.
void quit_after_delay(ExitRequester request_exit);

}  // namespace varlo
