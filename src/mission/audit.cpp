#include "mission/audit.hpp"

#include "core/files.hpp"
#include "core/text.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tbk::mc {

namespace {

/// How much of the file one read takes, walking back from its end.
constexpr std::size_t read_block_size = 64 * 1024;

/// A line longer than this is no entry the program wrote: it is skipped without being held whole.
constexpr std::size_t longest_line = 4 * 1024 * 1024;

bool human_source(const std::string& source)
{
    return source == "human" || source == "manual-inject";
}

bool meets(const AuditEntry& entry, const AuditFilter& filter)
{
    if (filter.project && entry.project != *filter.project) return false;
    if (filter.provider && entry.provider != *filter.provider) return false;
    if (filter.decision && entry.decision != *filter.decision) return false;
    if (filter.source_kind) {
        if (*filter.source_kind == "human" && !human_source(entry.source)) return false;
        if (*filter.source_kind == "auto" && human_source(entry.source)) return false;
    }
    return true;
}

/// What a line must hold, as raw text, for its entry to meet a filter: each set condition's
/// value as the program's own writer spells it (quotes included), one of several for a choice.
/// A line that lacks one cannot meet the filter and is skipped without being parsed. That holds
/// whoever wrote the line as long as every character of it has one spelling in JSON, which is
/// so unless the line uses "\u" or "\/" escapes: such a line is always parsed.
class LineSieve {
public:
    explicit LineSieve(const AuditFilter& filter)
    {
        const auto needle = [](const std::string& value) { return to_compact_json(Json(value)); };
        if (filter.project) m_needed.push_back({needle(*filter.project)});
        if (filter.provider) m_needed.push_back({needle(*filter.provider)});
        if (filter.decision) m_needed.push_back({needle(*filter.decision)});
        if (filter.source_kind == "human") m_needed.push_back({needle("human"), needle("manual-inject")});
    }

    /// False only when the line's entry cannot meet the filter.
    bool may_meet(std::string_view line) const
    {
        if (m_needed.empty() || has_other_spellings(line)) return true;
        return std::all_of(m_needed.begin(), m_needed.end(), [&](const std::vector<std::string>& choices) {
            return std::any_of(choices.begin(), choices.end(), [&](const std::string& choice) {
                // The C library's search: every needle starts with a quote, and the search of
                // std::string_view::find stops to compare at each quote of the line.
                return ::memmem(line.data(), line.size(), choice.data(), choice.size()) != nullptr;
            });
        });
    }

private:
    /// Whether the line holds an escape that can spell a character in a second way: "\u" (which
    /// can spell any character) or "\/". The writer's other escapes are each the only spelling of
    /// their character.
    static bool has_other_spellings(std::string_view line)
    {
        for (auto at = line.find('\\'); at != std::string_view::npos; at = line.find('\\', at + 2)) {
            const char next = at + 1 < line.size() ? line[at + 1] : '\0';
            if (next == 'u' || next == '/') return true;
        }
        return false;
    }

    std::vector<std::vector<std::string>> m_needed;
};

std::optional<AuditEntry> parse_line(std::string_view line)
{
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty() || !is_valid_utf8(line)) return std::nullopt;
    auto document = parse_json_strict(line);
    if (!document) return std::nullopt;
    AuditEntry entry;
    if (!decode(*document, entry)) return std::nullopt;
    return entry;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

} // namespace

Json encode(const AuditEntry& entry)
{
    Json out = Json::object();
    out["ts"] = entry.ts;
    out["agent_id"] = entry.agent_id;
    out["project"] = entry.project;
    out["provider"] = entry.provider;
    out["action_summary"] = entry.action_summary;
    out["decision"] = entry.decision;
    out["source"] = entry.source;
    out["keystroke_sent"] = tbk::encode(entry.keystroke_sent);
    out["signature_id"] = entry.signature_id;
    return out;
}

Result<void> decode(const Json& value, AuditEntry& out)
{
    auto reader = TRY(FieldReader::of(value, "AuditEntry"));
    AuditEntry entry;
    TRY_VOID(reader.required("ts", entry.ts));
    TRY_VOID(reader.required("agent_id", entry.agent_id));
    TRY_VOID(reader.required("project", entry.project));
    TRY_VOID(reader.required("provider", entry.provider));
    TRY_VOID(reader.required("action_summary", entry.action_summary));
    TRY_VOID(reader.required("decision", entry.decision));
    TRY_VOID(reader.required("source", entry.source));
    TRY_VOID(reader.field("keystroke_sent", entry.keystroke_sent));
    TRY_VOID(reader.required("signature_id", entry.signature_id));
    TRY_VOID(reader.finish());
    out = std::move(entry);
    return {};
}

Result<void> decode(const Json& value, AuditFilter& out)
{
    auto reader = TRY(FieldReader::of(value, "AuditFilter"));
    AuditFilter filter;
    TRY_VOID(reader.field("project", filter.project));
    TRY_VOID(reader.field("provider", filter.provider));
    TRY_VOID(reader.field("decision", filter.decision));
    TRY_VOID(reader.field("source_kind", filter.source_kind));
    TRY_VOID(reader.field("limit", filter.limit));
    TRY_VOID(reader.finish());
    out = std::move(filter);
    return {};
}

std::filesystem::path audit_log_path(const std::filesystem::path& data_root)
{
    return data_root / "mc" / "audit.jsonl";
}

Result<void> append_audit(const std::filesystem::path& data_root, const AuditEntry& entry)
{
    const auto file = audit_log_path(data_root);
    TRY_VOID(create_folder(file.parent_path()));
    const auto line = to_compact_json(encode(entry)) + "\n";
    const FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail(os_error_text(errno));
    // One write: with O_APPEND the kernel places the whole line at the end, after any other
    // writer's whole line.
    const auto written = ::write(fd.get(), line.data(), line.size());
    if (written < 0) return fail(os_error_text(errno));
    if (static_cast<std::size_t>(written) != line.size()) return fail("audit.jsonl: short write");
    return {};
}

std::vector<AuditEntry> list_audit(const std::filesystem::path& data_root, const AuditFilter& filter)
{
    std::vector<AuditEntry> found;
    const auto limit = filter.limit.value_or(default_audit_limit);
    if (limit == 0) return found;

    const FileDescriptor fd(::open(audit_log_path(data_root).c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return found;
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return found;

    // A filter that matches few entries makes the walk cover much of the file: lines that cannot
    // match are told apart from their raw text, which is many times cheaper than parsing them.
    const LineSieve sieve(filter);
    const auto take = [&](std::string_view line) {
        if (!sieve.may_meet(line)) return;
        auto entry = parse_line(line);
        if (entry && meets(*entry, filter)) found.push_back(std::move(*entry));
    };

    // Walk back from the end of the file. `tail` holds the end of the line that the current block
    // cut: the bytes after the block, up to the next line feed.
    std::string block(read_block_size, '\0');
    std::string tail;
    bool tail_too_long = false;
    auto position = static_cast<std::uint64_t>(info.st_size);
    while (position > 0 && found.size() < limit) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(read_block_size, position));
        position -= length;
        std::size_t have = 0;
        while (have < length) {
            const auto count = ::pread(fd.get(), block.data() + have, length - have, static_cast<off_t>(position + have));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return found; // the file shrank or cannot be read: keep what was found
            have += static_cast<std::size_t>(count);
        }
        std::string_view rest(block.data(), length);
        while (found.size() < limit) {
            const auto* feed_at = static_cast<const char*>(::memrchr(rest.data(), '\n', rest.size()));
            if (!feed_at) {
                if (!tail_too_long && tail.size() + rest.size() <= longest_line) tail.insert(0, rest);
                else {
                    tail_too_long = true;
                    tail.clear();
                }
                break;
            }
            const auto feed = static_cast<std::size_t>(feed_at - rest.data());
            const auto piece = rest.substr(feed + 1);
            if (tail_too_long) {
                // The start of a line already found too long: skipped.
            } else if (tail.empty()) {
                // The whole line is in this block: read in place.
                if (piece.size() <= longest_line) take(piece);
            } else if (tail.size() + piece.size() <= longest_line) {
                tail.insert(0, piece);
                take(tail);
            }
            tail.clear();
            tail_too_long = false;
            rest = rest.substr(0, feed);
        }
    }
    // The file's first line has no line feed before it.
    if (position == 0 && found.size() < limit && !tail_too_long) take(tail);
    return found;
}

} // namespace tbk::mc
