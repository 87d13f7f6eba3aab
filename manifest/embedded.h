#pragma once
// Data written into the program at build time (see tools/): the packed placeholder
// page and the window icon's raw pixels.
#include <cstddef>
#include <cstdint>

namespace varlo::embedded {

// dist-stub/index.html, Brotli-compressed.
extern const std::uint8_t index_html_br[];
extern const std::size_t index_html_br_size;

// desktop-icons/32x32.png, decoded: rows from the top, RGBA, alpha not premultiplied.
extern const std::uint32_t window_icon_width;
extern const std::uint32_t window_icon_height;
extern const std::uint8_t window_icon_rgba[];

}  // namespace varlo::embedded
