#include "usage/collect_subscription.hpp"

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/sqlite.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "heartbeat/spool.hpp"
#include "heartbeat/units.hpp"
#include "memory/ingest_providers.hpp"
#include "usage/usage_db.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <memory>
#include <system_error>
#include <tuple>

namespace tbk::usage::collect_subscription {

namespace {

constexpr std::int64_t day_ms = 86'400'000;
/// How much of a transcript one read brings in at a time.
constexpr std::size_t tail_block_bytes = std::size_t{4} << 20;

std::int64_t saturating_add(std::int64_t left, std::int64_t right)
{
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(left, right, &sum)) return sum;
    return right > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

/// Whether `bytes` is well-formed UTF-8; runs of ASCII are skipped eight bytes at a time, since
/// transcripts are mostly ASCII.
bool tally_utf8_well_formed(std::string_view bytes)
{
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t at = 0;
    while (at < size) {
        if (at + 8 <= size) {
            std::uint64_t word = 0;
            std::memcpy(&word, data + at, 8);
            if ((word & 0x8080808080808080ULL) == 0) {
                at += 8;
                continue;
            }
        }
        const unsigned char lead = data[at];
        if (lead < 0x80) {
            ++at;
            continue;
        }
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF; // the range of the second byte
        if (lead >= 0xC2 && lead <= 0xDF) length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else
            return false;
        if (at + length > size) return false;
        if (data[at + 1] < low || data[at + 1] > high) return false;
        for (std::size_t next = 2; next < length; ++next)
            if ((data[at + next] & 0xC0) != 0x80) return false;
        at += length;
    }
    return true;
}

std::uint64_t count_characters(std::string_view text)
{
    std::uint64_t count = 0;
    for (const char byte : text) count += (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    return count;
}

std::int64_t count_occurrences(std::string_view text, std::string_view marker)
{
    std::int64_t count = 0;
    for (auto at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + marker.size()))
        ++count;
    return count;
}

std::string path_text(const std::filesystem::path& file)
{
    return sanitised_utf8(file.string());
}

/// Reads the parts of one Claude Code record that count: its "type", and of its "message" the
/// "usage" token counts and the "model". Builds no document, so that large tool outputs cost
/// only their scan.
class ClaudeRecordReader {
public:
    enum class Count : std::uint8_t { Other, In, Out, CacheRead, CacheWrite };

    bool top_object = false;
    std::optional<std::string> type;
    bool message_object = false;
    bool usage_present = false;
    bool usage_object = false;
    std::array<std::int64_t, 5> counts{};
    std::optional<std::string> model;

    bool null() { return scalar(Value::Other); }
    bool boolean(bool) { return scalar(Value::Other); }
    bool number_integer(std::int64_t value) { return integer(value); }
    bool number_unsigned(std::uint64_t value)
    {
        if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return scalar(Value::Other);
        return integer(static_cast<std::int64_t>(value));
    }
    bool number_float(double, const std::string&) { return scalar(Value::Other); }
    bool string(std::string& text)
    {
        m_text = &text;
        const bool ok = scalar(Value::Text);
        m_text = nullptr;
        return ok;
    }
    bool binary(Json::binary_t&) { return scalar(Value::Other); }
    bool start_object(std::size_t)
    {
        scalar(Value::Object);
        ++m_depth;
        if (m_depth == 1) top_object = true;
        else if (m_depth == 2 && top_object && m_key1 == Key1::Message) m_in_message = true;
        else if (m_depth == 3 && m_in_message && m_key2 == Key2::Usage) m_in_usage = true;
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t)
    {
        scalar(Value::Other);
        ++m_depth;
        return true;
    }
    bool end_array() { return close(); }
    bool key(std::string& name)
    {
        if (m_depth == 1) m_key1 = name == "type" ? Key1::Type : name == "message" ? Key1::Message : Key1::Other;
        else if (m_depth == 2 && m_in_message) m_key2 = name == "usage" ? Key2::Usage : name == "model" ? Key2::Model : Key2::Other;
        else if (m_depth == 3 && m_in_usage)
            m_key3 = name == "input_tokens"                  ? Count::In
                     : name == "output_tokens"               ? Count::Out
                     : name == "cache_read_input_tokens"     ? Count::CacheRead
                     : name == "cache_creation_input_tokens" ? Count::CacheWrite
                                                             : Count::Other;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const std::exception&) { return false; }

private:
    enum class Value : std::uint8_t { Other, Text, Object, Integer };
    enum class Key1 : std::uint8_t { Other, Type, Message };
    enum class Key2 : std::uint8_t { Other, Usage, Model };

    bool integer(std::int64_t value)
    {
        m_integer = value;
        return scalar(Value::Integer);
    }

    /// A value (or the start of a container) at the current depth, under the last key.
    bool scalar(Value kind)
    {
        if (m_depth == 1 && top_object) {
            if (m_key1 == Key1::Type) type = kind == Value::Text ? std::optional(*m_text) : std::nullopt;
            else if (m_key1 == Key1::Message) {
                // A repeated "message" replaces the earlier one, as a parsed document would.
                message_object = kind == Value::Object;
                usage_present = usage_object = false;
                counts = {};
                model.reset();
            }
        } else if (m_depth == 2 && m_in_message) {
            if (m_key2 == Key2::Usage) {
                usage_present = true;
                usage_object = kind == Value::Object;
                counts = {};
            } else if (m_key2 == Key2::Model)
                model = kind == Value::Text ? std::optional(*m_text) : std::nullopt;
        } else if (m_depth == 3 && m_in_usage && m_key3 != Count::Other) {
            counts[static_cast<std::size_t>(m_key3)] = kind == Value::Integer ? m_integer : 0;
        }
        return true;
    }

    bool close()
    {
        if (m_depth == 3) m_in_usage = false;
        if (m_depth == 2) m_in_message = false;
        --m_depth;
        return true;
    }

    int m_depth = 0;
    bool m_in_message = false;
    bool m_in_usage = false;
    Key1 m_key1 = Key1::Other;
    Key2 m_key2 = Key2::Other;
    Count m_key3 = Count::Other;
    std::int64_t m_integer = 0;
    std::string* m_text = nullptr;
};

struct AntigravityLabel {
    std::string_view label;
    std::string_view id;
};

constexpr std::array<AntigravityLabel, 13> antigravity_labels{{
    {"claude sonnet 4.6", "claude-sonnet-4-6"},
    {"claude opus 4.6 thinking", "claude-opus-4-6-thinking"},
    {"claude opus 4.6 (thinking)", "claude-opus-4-6-thinking"},
    {"gemini 3.1 pro (low)", "gemini-3.1-pro-low"},
    {"gemini 3.1 pro (high)", "gemini-3.1-pro-high"},
    {"gemini 3.6 flash (low)", "gemini-3.6-flash-low"},
    {"gemini 3.6 flash (medium)", "gemini-3.6-flash-medium"},
    {"gemini 3.6 flash (high)", "gemini-3.6-flash-high"},
    {"gemini 3.5 flash (low)", "gemini-3.5-flash-low"},
    {"gemini 3.5 flash (medium)", "gemini-3.5-flash-medium"},
    {"gemini 3.5 flash (high)", "gemini-3.5-flash-high"},
    {"gpt-oss 120b (medium)", "gpt-oss-120b-medium"},
    {"gpt-oss-120b (medium)", "gpt-oss-120b-medium"},
}};

/// The models the Antigravity tool serves, as the built-in price snapshot names them.
constexpr std::array<std::string_view, 11> antigravity_model_ids{
    "gemini-3.6-flash-high", "gemini-3.6-flash-medium", "gemini-3.6-flash-low", "gemini-3.5-flash-high",
    "gemini-3.5-flash-medium", "gemini-3.5-flash-low", "gemini-3.1-pro-high", "gemini-3.1-pro-low",
    "claude-sonnet-4-6", "claude-opus-4-6-thinking", "gpt-oss-120b-medium",
};

constexpr std::string_view model_selection_marker = "Model Selection";

/// The label that follows " to " at `start` of `text`, cleaned up.
std::string antigravity_label_at(std::string_view text, std::size_t start)
{
    std::string_view rest = text.substr(start);
    std::size_t end = rest.size();
    for (const std::string_view stop : {std::string_view(". "), std::string_view("\n"), std::string_view("\\n")})
        end = std::min(end, rest.find(stop));
    std::string_view label = trim_white_space(rest.substr(0, end));
    while (!label.empty() && label.back() == '.') label.remove_suffix(1);
    std::string lowered(trim_white_space(label));
    for (char& character : lowered)
        if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
    return lowered;
}

} // namespace

std::string offset_key(std::string_view session_id)
{
    return fmt::format("usage_off:{}", session_id);
}

std::uint64_t parse_offset(const std::optional<std::string>& stored)
{
    if (!stored) return 0;
    std::string_view digits = *stored;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return 0;
    std::uint64_t value = 0;
    for (const char digit : digits) {
        if (digit < '0' || digit > '9') return 0;
        if (__builtin_mul_overflow(value, 10U, &value) || __builtin_add_overflow(value, static_cast<unsigned>(digit - '0'), &value))
            return 0;
    }
    return value;
}

std::string day_key(std::int64_t epoch_ms)
{
    // Whole days since 1970-01-01, rounded down, then the civil calendar from a day count.
    std::int64_t days = epoch_ms / day_ms;
    if (epoch_ms % day_ms < 0) --days;
    const std::int64_t shifted = days + 719468;
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const std::int64_t day_of_era = shifted - era * 146097;
    const std::int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const std::int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const std::int64_t month_index = (5 * day_of_year + 2) / 153;
    const std::int64_t day = day_of_year - (153 * month_index + 2) / 5 + 1;
    const std::int64_t month = month_index < 10 ? month_index + 3 : month_index - 9;
    const std::int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

TailProgress read_new_lines(const std::filesystem::path& file, std::uint64_t offset,
                            const std::function<void(std::string_view block)>& on_block)
{
    std::error_code error;
    const std::uint64_t size = std::filesystem::file_size(file, error);
    if (error) return {offset, false};
    // A file shorter than what was read of it was replaced or cut: it is read again whole.
    const std::uint64_t start = size < offset ? 0 : offset;
    if (start == size) return {start, true};

    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> stream(std::fopen(file.c_str(), "rb"), &std::fclose);
    if (!stream) return {offset, false};
    if (start > 0 && ::fseeko(stream.get(), static_cast<off_t>(start), SEEK_SET) != 0) return {offset, false};

    // Only the bytes present when the read began: a file that keeps growing is not chased.
    std::uint64_t remaining = size - start;
    std::uint64_t consumed = 0;
    std::string buffer;
    std::string clean;
    while (remaining > 0) {
        const std::size_t kept = buffer.size();
        const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, tail_block_bytes));
        buffer.resize(kept + wanted);
        const std::size_t got = std::fread(buffer.data() + kept, 1, wanted, stream.get());
        buffer.resize(kept + got);
        if (got < wanted && std::ferror(stream.get())) return {offset, false};
        remaining -= got;
        const std::size_t last_feed = buffer.rfind('\n');
        if (last_feed != std::string::npos) {
            const std::string_view block(buffer.data(), last_feed + 1);
            if (tally_utf8_well_formed(block)) on_block(block);
            else {
                clean = sanitised_utf8(block);
                on_block(clean);
            }
            consumed += last_feed + 1;
            buffer.erase(0, last_feed + 1);
        }
        if (got == 0) break; // the file was cut while being read
    }
    return {start + consumed, true};
}

std::pair<std::string, std::uint64_t> read_tail(const std::filesystem::path& file, std::uint64_t offset)
{
    std::string text;
    const auto progress = read_new_lines(file, offset, [&](std::string_view block) { text.append(block); });
    if (!progress.read) return {std::string(), offset};
    return {std::move(text), progress.offset};
}

void ClaudeMeter::feed(std::string_view block)
{
    std::size_t at = 0;
    while (at < block.size()) {
        std::size_t end = block.find('\n', at);
        if (end == std::string_view::npos) end = block.size();
        std::string_view line = block.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        add_line(trim_white_space(line));
        at = end + 1;
    }
}

void ClaudeMeter::add_line(std::string_view line)
{
    if (line.empty() || line.front() != '{') return; // only objects count
    ClaudeRecordReader record;
    if (!Json::sax_parse(line.begin(), line.end(), &record) || !record.top_object || !record.type) return;
    if (*record.type == "user") {
        m_tally.messages = saturating_add(m_tally.messages, 1);
        return;
    }
    if (*record.type != "assistant" || !record.message_object || !record.usage_present) return;
    using Count = ClaudeRecordReader::Count;
    const auto count = [&](Count which) { return record.usage_object ? record.counts[static_cast<std::size_t>(which)] : 0; };
    m_tally.tokens_in = saturating_add(m_tally.tokens_in, count(Count::In));
    m_tally.tokens_out = saturating_add(m_tally.tokens_out, count(Count::Out));
    m_tally.cache_read = saturating_add(m_tally.cache_read, count(Count::CacheRead));
    m_tally.cache_write = saturating_add(m_tally.cache_write, count(Count::CacheWrite));
    if (!record.model) return;
    const std::int64_t weight = std::max<std::int64_t>(count(Count::Out), 1);
    const auto known = std::find_if(m_weights.begin(), m_weights.end(), [&](const auto& entry) { return entry.first == *record.model; });
    if (known == m_weights.end()) m_weights.emplace_back(*record.model, weight);
    else known->second = saturating_add(known->second, weight);
}

UsageTally ClaudeMeter::tally() const
{
    UsageTally tally = m_tally;
    tally.provider = "claude";
    tally.exact = true;
    const std::pair<std::string, std::int64_t>* heaviest = nullptr;
    for (const auto& entry : m_weights)
        if (!heaviest || entry.second > heaviest->second) heaviest = &entry;
    if (heaviest) tally.model = heaviest->first;
    return tally;
}

EstimateMeter::EstimateMeter(std::string provider)
{
    m_tally.provider = std::move(provider);
}

void EstimateMeter::feed(std::string_view block)
{
    m_characters += count_characters(block);
    for (const std::string_view marker : {std::string_view("user_message"), std::string_view("\"role\":\"user\""),
                                          std::string_view("\"role\": \"user\""), std::string_view("\"USER_INPUT\"")})
        m_tally.messages = saturating_add(m_tally.messages, count_occurrences(block, marker));
    if (m_tally.provider == "antigravity") scan_model_changes(block);
}

void EstimateMeter::scan_model_changes(std::string_view block)
{
    const auto take = [&](std::size_t after) {
        if (auto id = antigravity_model_id(antigravity_label_at(block, after))) m_tally.model = std::move(*id);
    };
    // Blocks end at line feeds and neither the marker nor " to " holds one, so a selection whose
    // " to " comes in a later block still meets the first " to " after it, as in one text.
    if (m_selection_pending) {
        const auto to = block.find(" to ");
        if (to == std::string_view::npos) return;
        m_selection_pending = false;
        take(to + 4);
    }
    for (auto at = block.find(model_selection_marker); at != std::string_view::npos;
         at = block.find(model_selection_marker, at + model_selection_marker.size())) {
        const auto to = block.find(" to ", at + model_selection_marker.size());
        if (to == std::string_view::npos) {
            m_selection_pending = true;
            return;
        }
        take(to + 4);
    }
}

UsageTally EstimateMeter::tally() const
{
    UsageTally tally = m_tally;
    const auto quarter = static_cast<std::int64_t>(std::min<std::uint64_t>(m_characters / 16, std::numeric_limits<std::int64_t>::max()));
    const auto half = static_cast<std::int64_t>(std::min<std::uint64_t>(m_characters / 8, std::numeric_limits<std::int64_t>::max()));
    tally.tokens_in = quarter;
    tally.tokens_out = half - quarter;
    tally.exact = false;
    return tally;
}

std::optional<std::string> antigravity_model_id(std::string_view label)
{
    for (const auto& entry : antigravity_labels)
        if (entry.label == label) return std::string(entry.id);
    for (const auto id : antigravity_model_ids)
        if (id == label) return std::string(id);
    return std::nullopt;
}

std::pair<UsageTally, TailProgress> collect_claude(const std::filesystem::path& file, std::uint64_t offset)
{
    ClaudeMeter meter;
    const auto progress = read_new_lines(file, offset, [&](std::string_view block) { meter.feed(block); });
    UsageTally tally = progress.read ? meter.tally() : ClaudeMeter().tally();
    tally.source = path_text(file);
    return {std::move(tally), progress};
}

std::pair<UsageTally, TailProgress> collect_estimated(std::string_view provider, const std::filesystem::path& file,
                                                      std::uint64_t offset)
{
    EstimateMeter meter{std::string(provider)};
    const auto progress = read_new_lines(file, offset, [&](std::string_view block) { meter.feed(block); });
    UsageTally tally = progress.read ? meter.tally() : EstimateMeter(std::string(provider)).tally();
    tally.source = path_text(file);
    return {std::move(tally), progress};
}

Result<std::int64_t> collect(sqlite3* db, std::string_view project)
{
    const std::string today = day_key(tbk::now_ms());
    const std::int64_t sampled_at = tbk::now_ms();
    const auto transcripts = memory::ingest_providers::discover_transcripts(project);

    // One transaction for the whole pass: a collection over many transcripts is then one disk
    // sync. It is committed whatever happens, so offsets and rows stay together.
    TRY_VOID(sqlite::exec(db, "BEGIN"));
    std::int64_t inserted = 0;
    Result<std::int64_t> outcome = 0;
    for (const auto& transcript : transcripts) {
        const std::string key = offset_key(transcript.session_id);
        const std::uint64_t offset = parse_offset(meta_get(db, key));
        auto [tally, progress] = transcript.provider == "claude" ? collect_claude(transcript.path, offset)
                                 : transcript.provider == "vibe"
                                     ? collect_estimated("vibe", transcript.path / "messages.jsonl", offset)
                                     : collect_estimated(transcript.provider, transcript.path, offset);
        // A transcript that could not be read this time keeps its offset for the next collection.
        if (!progress.read) continue;
        if (progress.offset != offset) {
            if (auto stored = meta_set(db, key, std::to_string(progress.offset)); !stored) {
                std::fprintf(stderr, "usage tally %s: %s\n", transcript.session_id.c_str(), stored.error().text.c_str());
                continue;
            }
        }
        if (tally.messages == 0 && tally.tokens_in == 0 && tally.tokens_out == 0) continue;

        auto prepared = sqlite::prepare_cached(
            db, "INSERT INTO sub_usage (provider, model, target, project, day, messages, tokens_in, tokens_out, "
                "cache_read, cache_write, tokens_exact, source, sampled_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
        if (!prepared) {
            outcome = fail(prepared.error().text);
            break;
        }
        sqlite::Statement& statement = **prepared;
        statement.bind(1, tally.provider);
        if (tally.model) statement.bind(2, *tally.model);
        else statement.bind_null(2);
        statement.bind(3, std::string_view("local"))
            .bind(4, project)
            .bind(5, today)
            .bind(6, tally.messages)
            .bind(7, tally.tokens_in)
            .bind(8, tally.tokens_out)
            .bind(9, tally.cache_read)
            .bind(10, tally.cache_write)
            .bind(11, std::int64_t{tally.exact ? 1 : 0})
            .bind(12, tally.source)
            .bind(13, sampled_at);
        if (auto ran = statement.run(); !ran) {
            outcome = fail(ran.error().text);
            break;
        }
        ++inserted;
    }
    TRY_VOID(sqlite::exec(db, "COMMIT"));
    if (!outcome) return outcome;
    return inserted;
}

Result<void> rebuild_orch_rollup(sqlite3* db, spool::Spool& spool)
{
    struct Counts {
        std::int64_t sessions = 0;
        std::int64_t agents_launched = 0;
        std::int64_t units_done = 0;
        std::int64_t units_failed = 0;
        std::int64_t active_ms = 0;
    };
    Result<void> outcome;
    // Both locks only by trying: the scheduler pass may hold them, and the previous rollup then
    // stays until the next refresh.
    spool.campaigns.try_with_if_free([&](std::vector<spool::Campaign>& campaigns) {
        spool.workers.try_with_if_free([&](std::vector<spool::Worker>& workers) {
            const std::int64_t now = tbk::now_ms();
            std::map<std::pair<std::string, std::string>, Counts> rollup;
            for (const auto& campaign : campaigns) {
                Counts& counts = rollup[{campaign.project, campaign.provider}];
                for (const auto& worker : workers) {
                    if (worker.campaign_id != campaign.id) continue;
                    ++counts.sessions;
                    if (!worker.started) continue;
                    ++counts.agents_launched;
                    if (worker.last_heartbeat > 0)
                        counts.active_ms += std::clamp<std::int64_t>(now - worker.last_heartbeat, 0, day_ms);
                }
                counts.units_done += static_cast<std::int64_t>(spool::campaign_progress(campaign).done);
                counts.units_failed += static_cast<std::int64_t>(campaign.failures.size());
            }
            if (auto cleared = sqlite::exec(db, "DELETE FROM orch_rollup_daily"); !cleared) {
                outcome = cleared;
                return;
            }
            const std::string today = day_key(now);
            for (const auto& [key, counts] : rollup) {
                auto statement = sqlite::Statement::prepare(
                    db, "INSERT OR REPLACE INTO orch_rollup_daily (day, project, provider, sessions, agents_launched, "
                        "units_done, units_failed, active_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
                if (!statement) {
                    outcome = fail(statement.error().text);
                    return;
                }
                statement->bind(1, today)
                    .bind(2, key.first)
                    .bind(3, key.second)
                    .bind(4, counts.sessions)
                    .bind(5, counts.agents_launched)
                    .bind(6, counts.units_done)
                    .bind(7, counts.units_failed)
                    .bind(8, counts.active_ms);
                if (auto ran = statement->run(); !ran) {
                    outcome = ran;
                    return;
                }
            }
        });
    });
    return outcome;
}

} // namespace tbk::usage::collect_subscription
