#pragma once
// Download slots: one file streamed in base64 pieces from a page, at most one per slot.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "oskit/files.h"
#include "oskit/unique_fd.h"
#include "shellkit/json.h"
#include "shellkit/base64.h"
#include "shellkit/result.h"

namespace oskit {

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

inline constexpr std::string_view kStatePoisoned = "state poisoned";
inline constexpr std::string_view kNoDownload = "no download in progress";

// The cleaned file name, or "bad installer name" / "unsupported installer kind".
shellkit::Result<std::string> check_installer_name(std::string_view proposed);

// The bytes of one base64 piece, or "bad base64".
using shellkit::decode_base64;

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

// An existing folder opened and judged as `open_download_folder` judges its own.
shellkit::Result<DownloadFolder> open_private_folder(const std::filesystem::path& folder);

// A finished download taken out of reach of every later download: moved (or copied)
// into a folder of its own inside the private folder that holds it, under its own
// name. Begin never names such a folder (a cleaned name holds no '/' and does not
// start with '.'), so no later download of the same name can write what an
// installer reads. Removed with its folder when dropped, unless kept.
class ClaimedDownload {
 public:
  enum class How { Move, Copy };
  // `download` must be a file in a private folder (see `open_private_folder`); call
  // with the slot's lock held, so that none of our own commands writes it meanwhile.
  static shellkit::Result<ClaimedDownload> claim(const std::filesystem::path& download, How how);

  ClaimedDownload(ClaimedDownload&& other) noexcept;
  ClaimedDownload& operator=(ClaimedDownload&&) = delete;
  ClaimedDownload(const ClaimedDownload&) = delete;
  ClaimedDownload& operator=(const ClaimedDownload&) = delete;
  ~ClaimedDownload();

  const std::filesystem::path& path() const { return m_path; }
  // For a program that outlives us and still needs the file.
  void keep() { m_path.clear(); }
  // Removes the file and its folder now.
  void remove();

 private:
  explicit ClaimedDownload(std::filesystem::path path) : m_path(std::move(path)) {}
  std::filesystem::path m_path;
};

struct DownloadCounts {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};

// The halves every slot shares. Begin answers the path text of the new file; append
// answers `received` after the piece and, when asked, gives the counts as they stood
// when the lock was released.
shellkit::Result<shellkit::Json> begin_download(DownloadSlot& slot, std::string_view folder_name,
                                                const std::string& filename, std::optional<std::uint64_t> total);
shellkit::Result<shellkit::Json> append_download(DownloadSlot& slot, std::string_view data,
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

}  // namespace oskit
