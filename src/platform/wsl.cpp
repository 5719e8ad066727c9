#include "platform/wsl.hpp"

#include "core/target.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>

namespace tbk::wsl {

namespace {

void append_code_point(std::string& out, char32_t code_point)
{
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

bool equals_ignoring_ascii_case(std::string_view left, std::string_view right)
{
    if (left.size() != right.size()) return false;
    for (std::size_t index = 0; index < left.size(); ++index) {
        auto lower = [](char character) {
            return character >= 'A' && character <= 'Z' ? static_cast<char>(character - 'A' + 'a') : character;
        };
        if (lower(left[index]) != lower(right[index])) return false;
    }
    return true;
}

/// The pattern find matches names against: the query anywhere in the name.
std::string name_pattern(std::string_view query)
{
    return fmt::format("*{}*", query);
}

Result<std::string> wslpath(std::string_view distro, std::string_view flag, std::string_view path, const Limits& limits)
{
    const auto output = TRY(run_wsl({"-d", std::string(distro), "--", "wslpath", std::string(flag), std::string(path)}, limits.call));
    if (output.exit_code != 0) return fail(fmt::format("errors.wslPathFailed|{}", path));
    return std::string(trim_white_space(sanitised_utf8(output.standard_output)));
}

} // namespace

Result<ProcessOutput> run_wsl_limited(ProcessSpec command, std::chrono::milliseconds limit)
{
    // An empty input closes the child's input at once: wsl.exe must never wait for a keyboard.
    command.standard_input.clear();
    command.time_limit = limit;
    auto output = TRY(run_process(command));
    // The runner has killed the whole process group at the limit and collected it.
    if (output.timed_out) return fail(std::string(timeout_text));
    return output;
}

Result<ProcessOutput> run_wsl(const std::vector<std::string>& arguments, std::chrono::milliseconds limit)
{
    ProcessSpec command;
    command.argv.reserve(arguments.size() + 1);
    command.argv.emplace_back("wsl.exe");
    command.argv.insert(command.argv.end(), arguments.begin(), arguments.end());
    return run_wsl_limited(std::move(command), limit);
}

Result<std::vector<std::string>> list_distros(const Limits& limits)
{
    const auto output = run_wsl({"-l", "-q"}, limits.call);
    if (!output) return fail(fmt::format("errors.wslNotDetected|{}", output.error().text));
    if (output->exit_code != 0) return fail("errors.wslEnumFailed");
    return distro_names(output->standard_output);
}

Result<std::vector<FindHit>> find_in_distro(std::string_view distro, std::string_view root, std::string_view query,
                                            const Limits& limits)
{
    // A root that is not absolute could be read by find as part of its expression (an option or
    // a test); such a call answers as a search that found nothing.
    if (!is_valid_distro_name(distro) || !root.starts_with('/')) return fail("find unavailable");
    const auto output = TRY(run_wsl(find_arguments(distro, root, query), limits.search));
    auto hits = parse_find_output(output.standard_output);
    // find reports unreadable sub-folders with an error exit after printing what it found.
    if (hits.empty() && output.exit_code != 0) return fail("find unavailable");
    return hits;
}

bool has_command(std::string_view distro, std::string_view program, const Limits& limits)
{
    if (!is_valid_distro_name(distro)) return false;
    const auto output =
        run_wsl({"-d", std::string(distro), "--", "bash", "-lic", fmt::format("command -v {}", program)}, limits.call);
    return output && output->exit_code == 0;
}

std::optional<std::string> home_dir(std::string_view distro, const Limits& limits)
{
    if (!is_valid_distro_name(distro)) return std::nullopt;
    const auto output = run_wsl({"-d", std::string(distro), "--", "bash", "-lc", R"(printf %s "$HOME")"}, limits.call);
    if (!output || output->exit_code != 0) return std::nullopt;
    auto home = std::string(trim_white_space(sanitised_utf8(output->standard_output)));
    if (home.empty()) return std::nullopt;
    return home;
}

Result<std::string> wslpath_to_windows(std::string_view distro, std::string_view linux_path, const Limits& limits)
{
    // wslpath would read a leading "-" as an option: only absolute Linux paths are converted.
    if (!is_valid_distro_name(distro) || !linux_path.starts_with('/'))
        return fail(fmt::format("errors.wslPathFailed|{}", linux_path));
    return wslpath(distro, "-w", linux_path, limits);
}

Result<std::string> wslpath_to_linux(std::string_view distro, std::string_view windows_path, const Limits& limits)
{
    if (!is_valid_distro_name(distro) || windows_path.empty() || windows_path.starts_with('-'))
        return fail(fmt::format("errors.wslPathFailed|{}", windows_path));
    return wslpath(distro, "-u", windows_path, limits);
}

std::string decode_utf16le(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    const auto unit_at = [&](std::size_t index) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * index]) |
                                     (static_cast<unsigned char>(bytes[2 * index + 1]) << 8));
    };
    const std::size_t units = bytes.size() / 2;
    for (std::size_t index = 0; index < units; ++index) {
        const char16_t unit = unit_at(index);
        if (unit >= 0xD800 && unit <= 0xDBFF && index + 1 < units) {
            const char16_t next = unit_at(index + 1);
            if (next >= 0xDC00 && next <= 0xDFFF) {
                append_code_point(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (next - 0xDC00));
                ++index;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF) append_code_point(out, 0xFFFD);
        else append_code_point(out, unit);
    }
    return out;
}

std::vector<std::string> split_lines(std::string_view text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        lines.emplace_back(line);
        start = end + 1;
    }
    return lines;
}

std::vector<std::string> drop_docker_distros(std::vector<std::string> names)
{
    std::erase_if(names, [](const std::string& name) {
        return name.empty() || equals_ignoring_ascii_case(name, "docker-desktop") ||
               equals_ignoring_ascii_case(name, "docker-desktop-data");
    });
    return names;
}

std::vector<std::string> distro_names(std::string_view output)
{
    std::vector<std::string> names;
    for (const auto& line : split_lines(decode_utf16le(output))) {
        auto name = trim_white_space(line);
        while (!name.empty() && name.front() == '\0') name.remove_prefix(1);
        while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
        names.emplace_back(trim_white_space(name));
    }
    return drop_docker_distros(std::move(names));
}

std::vector<std::string> find_arguments(std::string_view distro, std::string_view root, std::string_view query)
{
    const auto pattern = name_pattern(query);
    // "%y\t%p\n" is find's own format: the escapes print a tab and a line feed.
    const std::string format = R"(%y\t%p\n)";
    return {"-d", std::string(distro), "--exec", "find", std::string(root), "-mindepth", "1",
            "(", "(", "-name", "node_modules", "-o", "-name", ".git", "-o", "-name", "target", "-o", "-name", "dist", ")",
            "-prune", "-iname", pattern, "-printf", format, ")",
            "-o", "-iname", pattern, "-printf", format};
}

std::vector<FindHit> parse_find_output(std::string_view output)
{
    std::vector<FindHit> hits;
    for (const auto& line : split_lines(sanitised_utf8(output))) {
        const auto tab = line.find('\t');
        if (tab == std::string::npos) continue;
        hits.push_back({line.substr(tab + 1), line.compare(0, tab, "d") == 0});
    }
    return hits;
}

} // namespace tbk::wsl
