#include "core/json_file.hpp"

namespace tbk {

Result<void> save_json_file(const std::filesystem::path& file, const Json& value, FileAccess access)
{
    return write_file_atomically(file, to_pretty_json(value), access);
}

} // namespace tbk
