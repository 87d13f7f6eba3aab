#pragma once
// File and folder helpers on descriptors and plain system calls, where std::filesystem
// does not give what is needed: a copy into a descriptor we opened ourselves (O_EXCL,
// O_NOFOLLOW), a mode from the first moment, the system's own error for a file in the
// way (see README.md).
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "shellkit/result.h"

namespace oskit {

// Writes all bytes, retrying short writes and EINTR.
shellkit::Result<void> write_all(int fd, std::string_view bytes);

// Copies what is left to read of `from` to `to`.
shellkit::Result<void> copy_bytes(int from, int to);

// Creates a folder and its missing parents, each new one with `mode` less the umask;
// one that exists already is fine.
shellkit::Result<void> create_dirs(const std::filesystem::path& path, mode_t mode);

// `bytes` random bytes from the kernel, as lower-case hex digits (at most 32 bytes).
shellkit::Result<std::string> random_hex(std::size_t bytes);

// A path as text: its bytes read as UTF-8 with U+FFFD for invalid sequences.
std::string path_text(const std::filesystem::path& path);

}  // namespace oskit
