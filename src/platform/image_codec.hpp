// The image codecs: 8-bit RGBA PNG encoding and decoding (libpng) and the area-averaging
// sampling that makes thumbnails. Depends on core.
#pragma once

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tbk::platform {

/// Pixels as 4 bytes each (red, green, blue, alpha), rows from top to bottom, no padding.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
};

/// The PNG file bytes of `image` (8-bit RGBA). `image.pixels` must hold width × height × 4
/// bytes. The error is the image library's text. Thread: any.
Result<std::string> encode_png(const RgbaImage& image);

/// Decodes PNG bytes of any colour type into 8-bit RGBA. The error is the image library's text.
/// Thread: any.
Result<RgbaImage> decode_png(std::string_view bytes);

/// `image` resampled to `width` × `height` (both at least 1) by area averaging: each new pixel
/// is the mean of the source area it covers, weighted by alpha so that transparent pixels lend
/// no colour. Works for enlarging too. Thread: any.
RgbaImage resample_area_average(const RgbaImage& image, std::uint32_t width, std::uint32_t height);

} // namespace tbk::platform
