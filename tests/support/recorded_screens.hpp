// The screens recorded from the real agents (tests/mission/data/screens, see the recorder in
// tests/mission/data/record): a screen model fed one of them, as the back end would have read it.
#pragma once

#include "support/files.hpp"
#include "terminals/screen.hpp"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace tbk::testing {

/// Registers the session "s" of `provider`, `rows` by `columns`, in `store` and feeds it the
/// recording `name` (the file's name without ".bin").
inline void feed_recorded_screen(screen::Store& store, const std::string& name, const std::string& provider,
                                 std::uint16_t rows, std::uint16_t columns)
{
    const auto file = std::filesystem::path(TBK_SOURCE_DIR) / "tests" / "mission" / "data" / "screens" / (name + ".bin");
    EXPECT_TRUE(std::filesystem::exists(file)) << file;
    store.register_session("s", provider, "/tmp/rec/proj", rows, columns);
    store.feed("s", read_text(file));
}

} // namespace tbk::testing
