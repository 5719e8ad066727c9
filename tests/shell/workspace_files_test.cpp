#include "shell/workspace_files.hpp"

#include "core/files.hpp"
#include "support/fake_program.hpp"
#include "support/temp_folder.hpp"
#include "support/files.hpp"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/stat.h>
#include <unistd.h>
#include <variant>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace tbk;
using namespace tbk::workspace_files;
namespace fs = std::filesystem;

namespace {

std::string read(const fs::path& file)
{
    return read_file_text(file).value();
}

/// A file of `size` bytes of the letter a (valid text).
void write_sized(const fs::path& file, std::size_t size)
{
    tbk::testing::write_text(file, std::string(size, 'a'));
}

std::vector<std::string> names(const std::vector<FileEntry>& entries)
{
    std::vector<std::string> result;
    for (const auto& entry : entries) result.push_back(entry.name);
    return result;
}

/// Waits (generously) for a file that a started program writes.
std::string wait_for_file(const fs::path& file)
{
    for (int attempt = 0; attempt < 1000; ++attempt) {
        std::error_code ignored;
        if (fs::file_size(file, ignored) > 0 && !ignored) {
            // The writer may still be finishing its line.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return read(file);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

const std::string png_bytes("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);

} // namespace

TEST(ReadDir, ListsFoldersFirstThenByLowerCasedName)
{
    tbk::testing::TempFolder root;
    tbk::testing::write_text(root / "b.txt", "b");
    fs::create_directory(root / "A");
    tbk::testing::write_text(root / "a.txt", "a");
    fs::create_directory(root / "c");
    tbk::testing::write_text(root / "\xC3\x89t\xC3\xA9.md", "e"); // Été: é sorts after every ASCII letter
    tbk::testing::write_text(root / "ab.txt", "ab");              // shorter name first on a common prefix
    fs::create_directory_symlink(root / "c", root / "link-to-c");
    fs::create_symlink(root / "nowhere", root / "broken-link");

    const auto entries = read_dir(root.path().string()).value();
    EXPECT_EQ(names(entries), (std::vector<std::string>{"A", "c", "link-to-c", "a.txt", "ab.txt", "b.txt", "broken-link", "\xC3\x89t\xC3\xA9.md"}));
    for (const auto& entry : entries) {
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.path, root.path().string() + "/" + entry.name);
        EXPECT_EQ(entry.is_dir, entry.name == "A" || entry.name == "c" || entry.name == "link-to-c");
    }
    // A folder given with its trailing separator gets no second one.
    EXPECT_EQ(read_dir(root.path().string() + "/").value().front().path, root.path().string() + "/A");
    EXPECT_EQ(encode(entries.front()).dump(), R"({"name":"A","path":")" + root.path().string() + R"(/A","is_dir":true})");
}

TEST(ReadDir, ReplacesNamesThatAreNotUtf8)
{
    tbk::testing::TempFolder root;
    tbk::testing::write_text(root / "caf\xE9.txt", "latin-1 name");
    const auto entries = read_dir(root.path().string()).value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "caf\xEF\xBF\xBD.txt");
}

TEST(ReadDir, FailsWithTheSystemText)
{
    tbk::testing::TempFolder root;
    tbk::testing::write_text(root / "file.txt", "x");
    EXPECT_EQ(read_dir((root / "missing").string()).error().text, "No such file or directory (os error 2)");
    EXPECT_EQ(read_dir((root / "file.txt").string()).error().text, "Not a directory (os error 20)");
}

TEST(ReadText, HoldsTheTwoMillionByteLimitAndRefusesWhatIsNotText)
{
    tbk::testing::TempFolder root;
    write_sized(root / "at-limit.txt", 2'000'000);
    write_sized(root / "past-limit.txt", 2'000'001);
    tbk::testing::write_text(root / "image.png", png_bytes);
    tbk::testing::write_text(root / "bom-crlf.txt", "\xEF\xBB\xBFline one\r\nline two\r\n");
    tbk::testing::write_text(root / "nul.txt", std::string("a\0b", 3));
    fs::create_directory(root / "folder");

    struct Case {
        const char* name;
        const char* file;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"AtLimit", "at-limit.txt", std::nullopt},
        {"OnePast", "past-limit.txt", "Fichier trop volumineux (> 2 Mo)"},
        {"Png", "image.png", "Fichier non affichable (binaire ?)"},
        {"Folder", "folder", "Fichier non affichable (binaire ?)"},
        {"Missing", "missing.txt", "No such file or directory (os error 2)"},
        {"BomAndCrLfKept", "bom-crlf.txt", std::nullopt},
        {"NulIsText", "nul.txt", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = workspace_files::read_text((root / c.file).string());
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().text, *c.error);
        } else {
            ASSERT_TRUE(result.has_value()) << result.error().text;
            EXPECT_EQ(*result, read(root / c.file));
        }
    }
}

TEST(ReadDataUrl, HoldsTheTwentyFiveMillionByteLimit)
{
    tbk::testing::TempFolder root;
    // Holes read as zero bytes: quick to make, as large as wanted.
    for (const auto& [name, size] : {std::pair{"at-limit.bin", 25'000'000}, std::pair{"past-limit.bin", 25'000'001}}) {
        tbk::testing::write_text(root / name, "");
        fs::resize_file(root / name, size);
    }
    const auto at_limit = read_data_url((root / "at-limit.bin").string());
    ASSERT_TRUE(at_limit.has_value()) << at_limit.error().text;
    const std::string prefix = "data:application/octet-stream;base64,";
    ASSERT_TRUE(at_limit->starts_with(prefix));
    EXPECT_EQ(at_limit->size() - prefix.size(), 25'000'000u / 3 * 4 + 4); // the last byte makes a padded group
    EXPECT_TRUE(at_limit->ends_with("AA=="));
    EXPECT_EQ(read_data_url((root / "past-limit.bin").string()).error().text, "Fichier trop volumineux (> 25 Mo)");
}

TEST(ReadDataUrl, EncodesTheContentWithItsType)
{
    tbk::testing::TempFolder root;
    tbk::testing::write_text(root / "Logo.PNG", png_bytes);
    tbk::testing::write_text(root / "hi.svg", "hi?>");
    tbk::testing::write_text(root / "empty.pdf", "");
    fs::create_directory(root / "folder.png");

    EXPECT_EQ(read_data_url((root / "Logo.PNG").string()).value(),
              "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJ");
    EXPECT_EQ(read_data_url((root / "hi.svg").string()).value(), "data:image/svg+xml;base64,aGk/Pg==");
    EXPECT_EQ(read_data_url((root / "empty.pdf").string()).value(), "data:application/pdf;base64,");
    EXPECT_EQ(read_data_url((root / "folder.png").string()).error().text, "Is a directory (os error 21)");
    EXPECT_EQ(read_data_url((root / "missing.png").string()).error().text, "No such file or directory (os error 2)");
}

namespace {

/// Runs `call` on a thread of its own and gives its result, or nothing when it is still waiting
/// after a generous time. A call stuck on the pipe `fifo` is then released (both of its ends are
/// opened and closed at once) so that the test can end.
template <class Call>
auto without_waiting_on(const fs::path& fifo, Call call) -> std::optional<decltype(call())>
{
    auto pending = std::async(std::launch::async, std::move(call));
    if (pending.wait_for(std::chrono::seconds(20)) == std::future_status::ready) return pending.get();
    // A writer released this way finds no reader: that must fail its write, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    const int both_ends = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
    if (both_ends >= 0) ::close(both_ends);
    pending.wait();
    return std::nullopt;
}

} // namespace

TEST(SpecialFiles, AreRefusedAtOnceWithoutWaitingForTheOtherEnd)
{
    tbk::testing::TempFolder root;
    const auto fifo = root / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, root / "link-to-pipe");
    tbk::testing::write_text(root / "real.txt", "real text");
    fs::create_symlink(root / "real.txt", root / "link-to-real.txt");

    const std::string not_supported = "Operation not supported (os error 95)";
    struct Case {
        const char* name;
        std::function<Result<std::string>()> call;
        std::variant<std::string, Error> expected;
    };
    const auto written = [](const Result<void>& result) -> Result<std::string> {
        if (!result) return std::unexpected(result.error());
        return std::string("written");
    };
    const std::vector<Case> cases = {
        {"ReadPipe", [&] { return workspace_files::read_text(fifo.string()); }, Error{"Fichier non affichable (binaire ?)"}},
        {"ReadPipeThroughLink", [&] { return workspace_files::read_text((root / "link-to-pipe").string()); }, Error{"Fichier non affichable (binaire ?)"}},
        {"ReadDevice", [] { return workspace_files::read_text("/dev/zero"); }, Error{"Fichier non affichable (binaire ?)"}},
        {"DataUrlOfPipe", [&] { return read_data_url(fifo.string()); }, Error{not_supported}},
        {"DataUrlOfDevice", [] { return read_data_url("/dev/zero"); }, Error{not_supported}},
        {"WritePipe", [&] { return written(workspace_files::write_text(fifo.string(), "x")); }, Error{not_supported}},
        {"WritePipeThroughLink", [&] { return written(workspace_files::write_text((root / "link-to-pipe").string(), "x")); }, Error{not_supported}},
        {"WriteDevice", [&] { return written(workspace_files::write_text("/dev/null", "x")); }, Error{not_supported}},
        // A link to a regular file is that file.
        {"ReadLinkToFile", [&] { return workspace_files::read_text((root / "link-to-real.txt").string()); }, std::string("real text")},
        {"WriteLinkToFile", [&] { return written(workspace_files::write_text((root / "link-to-real.txt").string(), "new")); }, std::string("written")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = without_waiting_on(fifo, c.call);
        ASSERT_TRUE(result.has_value()) << "still waiting on the pipe";
        if (const auto* error = std::get_if<Error>(&c.expected)) {
            ASSERT_FALSE(result->has_value()) << **result;
            EXPECT_EQ(result->error().text, error->text);
        } else {
            ASSERT_TRUE(result->has_value()) << result->error().text;
            EXPECT_EQ(**result, std::get<std::string>(c.expected));
        }
    }
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_EQ(read(root / "real.txt"), "new");
}

TEST(MimeType, FollowsTheExtensionTable)
{
    const std::vector<std::pair<std::string, std::string_view>> cases = {
        {"a.png", "image/png"},         {"Logo.PNG", "image/png"},       {"a.jpg", "image/jpeg"},
        {"a.JPEG", "image/jpeg"},       {"a.gif", "image/gif"},          {"a.webp", "image/webp"},
        {"a.bmp", "image/bmp"},         {"a.Ico", "image/x-icon"},       {"a.svg", "image/svg+xml"},
        {"a.avif", "image/avif"},       {"report.pdf", "application/pdf"}, {"archive.tar.gz", "application/octet-stream"},
        {".png", "application/octet-stream"}, {"png", "application/octet-stream"}, {"a.", "application/octet-stream"},
        {"x.png.txt", "application/octet-stream"}, {"a.p\xC3\x89g", "application/octet-stream"}, {"a.pn\xFF", "application/octet-stream"},
        {"..png", "image/png"},
    };
    for (const auto& [name, type] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mime_type(name), type);
    }
}

TEST(WriteText, ReplacesTheWholeContentButNeedsTheFolder)
{
    tbk::testing::TempFolder root;
    tbk::testing::write_text(root / "note.txt", "a much longer old content");
    ASSERT_TRUE(workspace_files::write_text((root / "note.txt").string(), "new\r\n"));
    EXPECT_EQ(read(root / "note.txt"), "new\r\n");
    ASSERT_TRUE(workspace_files::write_text((root / "fresh.txt").string(), "\xC3\xA9"));
    EXPECT_EQ(read(root / "fresh.txt"), "\xC3\xA9");
    EXPECT_EQ(workspace_files::write_text((root / "no-folder" / "x.txt").string(), "x").error().text, "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(root / "no-folder"));
}

TEST(CreateAndRename, RefuseTakenNamesAndChangeNothing)
{
    tbk::testing::TempFolder root;
    const auto deep = root / "new" / "deep" / "file.txt";
    ASSERT_TRUE(create_file(deep.string()));
    EXPECT_TRUE(fs::is_regular_file(deep));
    EXPECT_EQ(fs::file_size(deep), 0u);

    tbk::testing::write_text(root / "kept.txt", "kept");
    tbk::testing::write_text(root / "other.txt", "other");
    fs::create_directory(root / "folder");
    fs::create_symlink(root / "kept.txt", root / "link");

    struct Case {
        const char* name;
        std::function<Result<void>()> call;
    };
    const std::vector<Case> cases = {
        {"CreateFileAgain", [&] { return create_file(deep.string()); }},
        {"CreateFileOverFolder", [&] { return create_file((root / "folder").string()); }},
        {"CreateFileOverLink", [&] { return create_file((root / "link").string()); }},
        {"CreateDirOverFile", [&] { return create_dir((root / "kept.txt").string()); }},
        {"CreateDirOverFolder", [&] { return create_dir((root / "folder").string()); }},
        {"RenameOntoFile", [&] { return rename_path((root / "other.txt").string(), (root / "kept.txt").string()); }},
        {"RenameOntoFolder", [&] { return rename_path((root / "other.txt").string(), (root / "folder").string()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.call();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().text, "errors.nameTaken");
        EXPECT_EQ(read(root / "kept.txt"), "kept");
        EXPECT_EQ(read(root / "other.txt"), "other");
        EXPECT_TRUE(fs::is_directory(root / "folder"));
        EXPECT_TRUE(fs::is_empty(root / "folder"));
    }
}

TEST(CreateAndRename, DoTheirWorkOrGiveTheSystemText)
{
    tbk::testing::TempFolder root;
    ASSERT_TRUE(create_dir((root / "a" / "b").string()));
    EXPECT_TRUE(fs::is_directory(root / "a" / "b"));

    tbk::testing::write_text(root / "a" / "old.txt", "content");
    ASSERT_TRUE(rename_path((root / "a" / "old.txt").string(), (root / "a" / "b" / "new.txt").string()));
    EXPECT_FALSE(fs::exists(root / "a" / "old.txt"));
    EXPECT_EQ(read(root / "a" / "b" / "new.txt"), "content");

    ASSERT_TRUE(rename_path((root / "a" / "b").string(), (root / "moved").string()));
    EXPECT_EQ(read(root / "moved" / "new.txt"), "content");

    EXPECT_EQ(rename_path((root / "gone").string(), (root / "there").string()).error().text, "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(root / "there"));
    // A file in the way of a parent folder.
    tbk::testing::write_text(root / "blocker", "");
    EXPECT_EQ(create_file((root / "blocker" / "x.txt").string()).error().text, "Not a directory (os error 20)");
}

TEST(SharePaths, TouchNothingOnThisMachine)
{
    // A WSL project's share path must never become a file name in the working folder.
    tbk::testing::TempFolder root;
    const auto previous = fs::current_path();
    fs::current_path(root.path());
    const std::string share = "\\\\wsl.localhost\\Ubuntu\\home\\dev\\x.txt";
    const std::string missing = "No such file or directory (os error 2)";
    EXPECT_EQ(create_file(share).error().text, missing);
    EXPECT_EQ(create_dir(share).error().text, missing);
    EXPECT_EQ(workspace_files::write_text(share, "x").error().text, missing);
    EXPECT_EQ(read_dir("\\\\wsl.localhost\\Ubuntu\\home").error().text, missing);
    EXPECT_EQ(trash_path(share).error().text, "Error during a `trash` operation: " + missing);
    fs::current_path(previous);
    EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(OpenExternal, OnlyHttpAndHttpsReachTheBrowser)
{
    tbk::testing::TempFolder root;
    const auto record = root / "opened.txt";
    tbk::testing::write_text(root / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
    fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
    tbk::testing::ScopedVariable path("PATH", (root / "bin").string() + ":/usr/bin:/bin");

    for (const char* url : {"HTTP://example.com", "Https://example.com", "ftp://example.com", " https://example.com", "javascript:alert(1)",
                            "file:///etc/passwd", "-https://x", ""}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(is_allowed_url(url));
        EXPECT_EQ(open_external(url).error().text, "errors.urlNotAllowed");
    }
    ASSERT_TRUE(open_external("https://example.com/a b?q=1&r=2"));
    // Only the accepted link was ever handed over, as one argument.
    EXPECT_EQ(wait_for_file(record), "https://example.com/a b?q=1&r=2\n");
}

TEST(OpenExternal, ReportsAHandlerThatCannotStart)
{
    tbk::testing::TempFolder root;
    tbk::testing::ScopedVariable path("PATH", root.path().string());
    EXPECT_EQ(open_external("http://example.com").error().text, "No such file or directory (os error 2)");
}

TEST(Reveal, OpensTheFolderOrTheFolderOfAFile)
{
    tbk::testing::TempFolder root;
    const auto record = root / "opened.txt";
    tbk::testing::write_text(root / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
    fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
    tbk::testing::ScopedVariable path("PATH", (root / "bin").string() + ":/usr/bin:/bin");
    // No file manager on the bus: the folder goes to the default handler.
    tbk::testing::ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (root / "no-bus").string());
    tbk::testing::write_text(root / "project" / "src" / "main.cpp", "int main() {}");

    struct Case {
        const char* name;
        fs::path path;
        fs::path opened;
    };
    const std::vector<Case> cases = {
        {"Folder", root / "project" / "src", root / "project" / "src"},
        {"File", root / "project" / "src" / "main.cpp", root / "project" / "src"},
        {"Missing", root / "project" / "gone.txt", root / "project"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(record);
        ASSERT_TRUE(reveal(c.path.string()));
        EXPECT_EQ(wait_for_file(record), "file://" + c.opened.string() + "\n");
    }
}

TEST(Trash, MovesIntoTheUsersTrash)
{
    // The trash location is read once per process, so the move runs in a fresh copy of this
    // test program whose data folder is a temporary one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    tbk::testing::TempFolder root;
    tbk::testing::write_text(root / "project" / "notes.txt", "keep me");
    tbk::testing::write_text(root / "project" / "sub" / "inner.txt", "inner");
    EXPECT_EXIT(
        {
            ::setenv("HOME", root.path().c_str(), 1);
            ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
            const auto file = trash_path((root / "project" / "notes.txt").string());
            const auto folder = trash_path((root / "project" / "sub").string());
            const auto missing = trash_path((root / "project" / "missing.txt").string());
            const auto trash = root / "data" / "Trash";
            bool ok = file && folder && !missing && missing.error().text.starts_with("Error during a `trash` operation: ") &&
                      missing.error().text.size() > std::string_view("Error during a `trash` operation: ").size();
            ok = ok && !fs::exists(root / "project" / "notes.txt") && !fs::exists(root / "project" / "sub");
            ok = ok && read_file_text(trash / "files" / "notes.txt").value_or("") == "keep me";
            ok = ok && read_file_text(trash / "files" / "sub" / "inner.txt").value_or("") == "inner";
            ok = ok && read_file_text(trash / "info" / "notes.txt.trashinfo").value_or("").find("Path=") != std::string::npos;
            if (!ok) std::fprintf(stderr, "trash: %s | %s\n", file ? "file ok" : file.error().text.c_str(), missing ? "missing ok?" : missing.error().text.c_str());
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
