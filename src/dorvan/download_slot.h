#pragma once
// Download slots: one file streamed in base64 pieces from a page, at most one per slot.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dorvan/unique_fd.h"
#include "shellkit/json.h"
#include "shellkit/base64.h"
#include "shellkit/result.h"

namespace varlo {

struct DownloadFields {
  std::optional<std::filesystem::path> path;  // absent: no download in progress
  std::uint64_t total = 0;                    // announced size, 0 when none
  std::uint64_t received = 0;                 // bytes appended since the begin
};

class SlotGuard;

struct DownloadSlot {
  std::mutex mutex;
  bool poisoned = false;  // guarded by `mutex`; set once, never cleared
  DownloadFields fields;  // guarded by `mutex`

  // Takes the lock. An exception that leaves the guard's scope poisons the slot.
  SlotGuard lock();
};

// The lock of one slot. Its destructor runs while the exception is in flight, which is
// how the slot learns that a locked region ended abnormally.
class [[nodiscard]] SlotGuard {
 public:
  explicit SlotGuard(DownloadSlot& slot)
      : m_slot(slot), m_lock(slot.mutex), m_exceptions(std::uncaught_exceptions()) {}
  ~SlotGuard() {
    if (std::uncaught_exceptions() > m_exceptions) m_slot.poisoned = true;
  }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

  bool poisoned() const { return m_slot.poisoned; }
  DownloadFields* operator->() { return &m_slot.fields; }
  DownloadFields& operator*() { return m_slot.fields; }

 private:
  DownloadSlot& m_slot;
  std::unique_lock<std::mutex> m_lock;
  int m_exceptions;
};

inline SlotGuard DownloadSlot::lock() { return SlotGuard(*this); }

// Distinct types so the application can register each slot and find it by type.
struct UpdateSlot : DownloadSlot {
  static constexpr std::string_view folder_name = "varlo-update";
};
struct DorvanSlot : DownloadSlot {
  static constexpr std::string_view folder_name = "varlo-dorvan";
};

inline constexpr std::string_view kStatePoisoned = "state poisoned";
inline constexpr std::string_view kNoDownload = "no download in progress";

// The cleaned file name, or "bad installer name" / "unsupported installer kind".
shellkit::Result<std::string> check_installer_name(std::string_view proposed);

// The bytes of one base64 piece, or "bad base64".
using shellkit::decode_base64;

// Creates a folder and its missing parents with mode 0777 less the umask; one that
// exists already is fine.
shellkit::Result<void> create_dir_all(const std::filesystem::path& path);

// `TMPDIR` unchanged when set, else "/tmp".
std::filesystem::path temp_folder();

// The slot's private folder under the temporary folder, held open so that files are
// created inside exactly the folder that was checked.
struct DownloadFolder {
  std::filesystem::path path;
  UniqueFd fd;
};

// Created with mode 0700 when missing; refused when it is a symbolic link, not a
// directory, not owned by us, or writable by group or others.
shellkit::Result<DownloadFolder> open_download_folder(std::string_view folder_name);

// A path as page text: its bytes read as UTF-8 with U+FFFD for invalid sequences.
std::string path_text(const std::filesystem::path& path);

struct DownloadCounts {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};

// The halves every slot shares. Begin answers the path text of the new file; append
// answers `received` after the piece and, when asked, gives the counts as they stood
// when the lock was released.
shellkit::Result<shellkit::Json> begin_download(DownloadSlot& slot, std::string_view folder_name,
                                                const std::string& filename, std::optional<std::uint64_t> total);
shellkit::Result<shellkit::Json> append_download(DownloadSlot& slot, const std::string& data,
                                                 DownloadCounts* counts = nullptr);

// Runs a command body so that no exception leaves it: one that escapes becomes the
// command's error text (and has poisoned any slot whose lock it crossed).
template <class F>
shellkit::Result<shellkit::Json> run_command(F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    return shellkit::make_error(e.what());
  } catch (...) {
    return shellkit::make_error("unexpected failure");
  }
}

}  // namespace varlo
