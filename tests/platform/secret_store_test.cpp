// The store that keeps credentials protected at rest: sealed values open again with the same
// key file (also from a second store, as the other program or the next run would), unprotected
// values read as they stand, and a key file anyone else could read or have planted is refused.
#include "platform/secret_store.hpp"

#include "support/temp_folder.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tbk;

namespace {

std::string key_file_bytes(const std::filesystem::path& file)
{
    std::ifstream stream(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(SecretStore, ProtectedValuesOpenWithTheSameKeyFileOnly)
{
    tbk::testing::TempFolder folder;
    const auto key_file = folder / "nested" / "user.key";
    auto store = platform::user_secret_store(key_file);
    const std::string token = "sk-live-0123456789";

    const auto sealed = store->protect(token);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
    EXPECT_TRUE(sealed->starts_with("enc:v1:")) << *sealed;
    EXPECT_EQ(sealed->find(token), std::string::npos);
    // A fresh nonce each time: two seals of one token differ.
    EXPECT_NE(store->protect(token).value_or(""), *sealed);

    // The key file was created on first use: 32 bytes that only the user may read.
    struct stat status {};
    ASSERT_EQ(::stat(key_file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    EXPECT_EQ(status.st_size, 32);

    // Another store on the same file (the next run) opens it; the key file is not replaced.
    const auto key_before = key_file_bytes(key_file);
    auto again = platform::user_secret_store(key_file);
    EXPECT_EQ(again->unprotect(*sealed).value_or("?"), token);
    EXPECT_EQ(key_file_bytes(key_file), key_before);

    // Another user's key, or damage, cannot open it, and the error never shows the value.
    auto stranger = platform::user_secret_store(folder / "other.key");
    for (const auto& stored : {*sealed, sealed->substr(0, sealed->size() - 4) + "AAAA", std::string("enc:v1:%%%")}) {
        SCOPED_TRACE(stored);
        const auto opened = stranger->unprotect(stored);
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().text.find(stored), std::string::npos);
    }
}

TEST(SecretStore, UnprotectedValuesReadAsTheyStand)
{
    tbk::testing::TempFolder folder;
    auto store = platform::user_secret_store(folder / "user.key");
    for (const std::string stored : {"plain-token", "", "enc:v2:not-ours", " enc:v1:x"}) {
        SCOPED_TRACE(stored);
        EXPECT_EQ(store->unprotect(stored).value_or("?"), stored);
    }
    // Reading unprotected values needs no key: none was created.
    EXPECT_FALSE(std::filesystem::exists(folder / "user.key"));

    // The stand-in protects nothing and opens nothing protected, but reads plain values.
    auto none = platform::no_secret_store();
    EXPECT_FALSE(none->protect("x").has_value());
    EXPECT_FALSE(none->unprotect("enc:v1:abc").has_value());
    EXPECT_EQ(none->unprotect("plain").value_or("?"), "plain");
}

TEST(SecretStore, RefusesKeyFilesOthersCouldReadOrPlant)
{
    tbk::testing::TempFolder folder;
    const auto write_key = [&](const std::string& name, std::size_t size, std::filesystem::perms permissions) {
        const auto file = folder / name;
        std::ofstream(file, std::ios::binary) << std::string(size, 'k');
        std::filesystem::permissions(file, permissions);
        return file;
    };
    using std::filesystem::perms;
    const auto good = write_key("good.key", 32, perms::owner_read | perms::owner_write);
    std::filesystem::create_symlink(good, folder / "link.key");
    std::filesystem::create_directory(folder / "folder.key");
    const struct {
        std::filesystem::path file;
        std::string why;
    } cases[] = {
        {write_key("group.key", 32, perms::owner_read | perms::owner_write | perms::group_read), "droits 640"},
        {write_key("world.key", 32, perms::owner_read | perms::owner_write | perms::others_read), "droits 604"},
        {write_key("short.key", 31, perms::owner_read | perms::owner_write), "31 octets"},
        {write_key("long.key", 33, perms::owner_read | perms::owner_write), "33 octets"},
        {folder / "link.key", "lien symbolique"},
        {folder / "folder.key", "pas un fichier ordinaire"},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.file.string());
        auto store = platform::user_secret_store(item.file);
        const auto sealed = store->protect("secret");
        ASSERT_FALSE(sealed.has_value());
        EXPECT_NE(sealed.error().text.find(item.file.string()), std::string::npos) << sealed.error().text;
        EXPECT_NE(sealed.error().text.find(item.why), std::string::npos) << sealed.error().text;
        EXPECT_FALSE(store->unprotect("enc:v1:AAAA").has_value());
    }
    // The well-formed file is used as it is.
    auto store = platform::user_secret_store(good);
    const auto sealed = store->protect("secret");
    ASSERT_TRUE(sealed.has_value()) << sealed.error().text;
    EXPECT_EQ(store->unprotect(*sealed).value_or("?"), "secret");
}

TEST(SecretStore, KeyFileSitsBesideTheDataRoot)
{
    EXPECT_EQ(platform::secret_key_file("/home/u/.config/com.tallowbrook.ide"),
              std::filesystem::path("/home/u/.config/com.tallowbrook.ide.key"));
    EXPECT_EQ(platform::secret_key_file("/home/u/.config/com.tallowbrook.ide/"),
              std::filesystem::path("/home/u/.config/com.tallowbrook.ide.key"));
}
