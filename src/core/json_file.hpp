// The JSON state-file store: every JSON file of the data root is read and written here.
// Reading is strict (a repeated key or a byte-order mark is an error); writing is pretty
// two-space JSON, replaced atomically. A file that exists but cannot be used is copied aside
// before defaults replace it.
// Depends on core/json and core/files.
#pragma once

#include "core/files.hpp"
#include "core/json.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tbk {

/// Reads `file`, parses it strictly and turns it into a T with `decode_document` (a callable
/// `Result<T>(const Json&)`). Missing file: nothing, silently. Unreadable, unparsable or
/// undecodable file: nothing, after keeping a copy aside with one line on standard error that
/// starts with `area`.
/// `repeat_allowed` names the objects of the file where a repeated key keeps its last value
/// instead of making the file unusable (parse_json_strict).
template <class T, class Decoder>
std::optional<T> load_json_file(const std::filesystem::path& file, std::string_view area, Decoder&& decode_document,
                                const RepeatedKeyRule& repeat_allowed = {})
{
    std::error_code missing;
    if (!std::filesystem::exists(file, missing)) return std::nullopt;
    auto text = read_file_text(file);
    if (!text) {
        keep_invalid_copy(file, area, text.error().text);
        return std::nullopt;
    }
    auto document = parse_json_strict(*text, repeat_allowed);
    if (!document) {
        keep_invalid_copy(file, area, document.error().text);
        return std::nullopt;
    }
    Result<T> decoded = decode_document(*document);
    if (!decoded) {
        keep_invalid_copy(file, area, decoded.error().text);
        return std::nullopt;
    }
    return std::move(*decoded);
}

/// The records of `file`, which holds one JSON array of them. Missing file: an empty list,
/// silently. A file that exists but cannot be used in full (unreadable, not strict JSON, not an
/// array, one bad record): an empty list, after keeping a copy aside with one line on standard
/// error that starts with `area`.
template <class Record>
std::vector<Record> load_json_list(const std::filesystem::path& file, std::string_view area)
{
    const auto decode_list = [](const Json& document) -> Result<std::vector<Record>> {
        std::vector<Record> list;
        TRY_VOID(decode(document, list));
        return list;
    };
    auto records = load_json_file<std::vector<Record>>(file, area, decode_list);
    return records ? std::move(*records) : std::vector<Record>{};
}

/// Writes `value` as pretty two-space JSON (no trailing line feed) with an atomic replace.
/// The error is the OS error text.
Result<void> save_json_file(const std::filesystem::path& file, const Json& value,
                            FileAccess access = FileAccess::Default);

} // namespace tbk
