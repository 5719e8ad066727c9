#include "platform/image_codec.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <png.h>

namespace tbk::platform {

namespace {

/// Above this many pixel bytes a decoded image is refused rather than allocated: a small file
/// can announce an image of a terabyte.
constexpr std::uint64_t max_decoded_bytes = std::uint64_t{1} << 30;

/// Frees what libpng's simplified API holds for one image, whatever happened.
struct ImageGuard {
    png_image& image;
    ~ImageGuard() { png_image_free(&image); }
};

std::string library_text(const png_image& image, const char* fallback)
{
    return image.message[0] != '\0' ? std::string(image.message) : std::string(fallback);
}

struct AxisWeight {
    std::uint32_t source;
    double weight;
};

/// For every destination index, the source indexes it covers and how much of each.
std::vector<std::vector<AxisWeight>> axis_weights(std::uint32_t source_size, std::uint32_t target_size)
{
    std::vector<std::vector<AxisWeight>> weights(target_size);
    const double scale = static_cast<double>(source_size) / target_size;
    for (std::uint32_t index = 0; index < target_size; ++index) {
        const double start = index * scale;
        const double end = std::min<double>((index + 1) * scale, source_size);
        auto first = static_cast<std::uint32_t>(std::floor(start));
        for (std::uint32_t source = first; source < source_size && source < end; ++source) {
            const double covered = std::min<double>(source + 1, end) - std::max<double>(source, start);
            if (covered > 0) weights[index].push_back({source, covered});
        }
        if (weights[index].empty()) weights[index].push_back({std::min(first, source_size - 1), 1.0});
    }
    return weights;
}

} // namespace

Result<std::string> encode_png(const RgbaImage& image)
{
    png_image header;
    std::memset(&header, 0, sizeof header);
    header.version = PNG_IMAGE_VERSION;
    header.width = image.width;
    header.height = image.height;
    header.format = PNG_FORMAT_RGBA;
    ImageGuard guard{header};
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&header, nullptr, &size, 0, image.pixels.data(), 0, nullptr))
        return fail(library_text(header, "PNG encoding failed"));
    std::string bytes(size, '\0');
    if (!png_image_write_to_memory(&header, bytes.data(), &size, 0, image.pixels.data(), 0, nullptr))
        return fail(library_text(header, "PNG encoding failed"));
    bytes.resize(size);
    return bytes;
}

Result<RgbaImage> decode_png(std::string_view bytes)
{
    png_image header;
    std::memset(&header, 0, sizeof header);
    header.version = PNG_IMAGE_VERSION;
    ImageGuard guard{header};
    if (!png_image_begin_read_from_memory(&header, bytes.data(), bytes.size()))
        return fail(library_text(header, "PNG decoding failed"));
    header.format = PNG_FORMAT_RGBA;
    const std::uint64_t size = std::uint64_t{header.width} * header.height * 4;
    if (size > max_decoded_bytes) return fail("image too large to decode");
    RgbaImage image{header.width, header.height, std::vector<std::uint8_t>(size)};
    if (!png_image_finish_read(&header, nullptr, image.pixels.data(), 0, nullptr))
        return fail(library_text(header, "PNG decoding failed"));
    return image;
}

RgbaImage resample_area_average(const RgbaImage& image, std::uint32_t width, std::uint32_t height)
{
    width = std::max<std::uint32_t>(width, 1);
    height = std::max<std::uint32_t>(height, 1);
    RgbaImage result{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
    if (image.width == 0 || image.height == 0) return result;
    const auto columns = axis_weights(image.width, width);
    const auto rows = axis_weights(image.height, height);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            double red = 0, green = 0, blue = 0, alpha = 0, area = 0;
            for (const auto& row : rows[y]) {
                for (const auto& column : columns[x]) {
                    const double weight = row.weight * column.weight;
                    const auto* pixel = &image.pixels[(std::size_t{row.source} * image.width + column.source) * 4];
                    const double pixel_alpha = pixel[3] * weight;
                    red += pixel[0] * pixel_alpha;
                    green += pixel[1] * pixel_alpha;
                    blue += pixel[2] * pixel_alpha;
                    alpha += pixel_alpha;
                    area += weight;
                }
            }
            auto* out = &result.pixels[(std::size_t{y} * width + x) * 4];
            const auto channel = [](double value) {
                return static_cast<std::uint8_t>(std::clamp(std::lround(value), 0L, 255L));
            };
            if (alpha > 0) {
                out[0] = channel(red / alpha);
                out[1] = channel(green / alpha);
                out[2] = channel(blue / alpha);
            }
            out[3] = channel(alpha / area);
        }
    }
    return result;
}

} // namespace tbk::platform
