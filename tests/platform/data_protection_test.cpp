/*
 * Checks how secrets are sealed under a key kept in a file, looking both at the text that comes
 * back and at what is left on disk. Each sealing test works in temporary directories, where a
 * second protector made on the same directory plays a later run that has only the key file to go
 * by. A first protect creates the key that later unprotect calls need. Other cases alter the
 * sealed text, the key file's mode or the key directory itself, and expect no value back. The last
 * test changes process-wide environment variables and then restores them.
 */
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <vector>
#include <string>

#include <gtest/gtest.h>

#include "platform/data_protection.hpp"
#include "support/paths.hpp"

namespace corvantide::platform {
namespace {

TEST(DataProtection, RoundTripCreatesAPrivateKeyFile) {
    test::TempDir dir;
    const auto keys = dir.path() / "conf" / "corvantide";
    auto p = make_user_data_protection(keys);
    auto sealed = p->protect("abcdef0123456789");
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_TRUE(sealed->starts_with("enc:v1:"));
    EXPECT_EQ(sealed->find("abcdef0123456789"), std::string::npos);
    EXPECT_NE(*p->protect("abcdef0123456789"), *sealed);  // a fresh nonce each time

    struct stat st{};
    ASSERT_EQ(::stat((keys / "secret.key").c_str(), &st), 0);
    // The mask keeps the permission bits only, since st_mode also carries the file type.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 32);
    ASSERT_EQ(::stat(keys.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A second instance (the next run) reads the same key file.
    auto next_run = make_user_data_protection(keys);
    auto opened = next_run->unprotect(*sealed);
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(*opened, "abcdef0123456789");
    // An empty secret is sealed like any other and must come back as an empty string, not as a
    // failure.
    auto empty = next_run->protect("");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*next_run->unprotect(*empty), "");
}

TEST(DataProtection, StoredSecretsAsTheProgramReadsThem) {
    test::TempDir dir;
    auto mine = make_user_data_protection(dir.path() / "mine");
    auto other = make_user_data_protection(dir.path() / "other");
    const std::string sealed = *mine->protect("the-key");
    std::string tampered = sealed;
    // 'A' turns into 'B' and anything else into 'A', so the character always changes yet stays in
    // the base64 alphabet. Padding takes at most the last two places, so the third from the end
    // carries data.
    tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';

    struct Case {
        const char* name;
        std::optional<std::string> stored;
        std::optional<std::string> expected;
    };
    // The prefix decides the outcome: text without it is handed back unchanged, even when empty,
    // while text with it must open or yields nothing. A damaged sealed value is thus never
    // mistaken for a plain key.
    const std::vector<Case> cases{
        {"nothing stored", std::nullopt, std::nullopt},
        {"plain key from an earlier run", "plain-key", "plain-key"},
        {"empty plain key", "", ""},
        {"protected by us", sealed, "the-key"},
        {"tampered", tampered, std::nullopt},
        {"not base64", "enc:v1:***", std::nullopt},
        {"too short to hold a tag", "enc:v1:AAAA", std::nullopt},
        {"prefix alone", "enc:v1:", std::nullopt},
    };
    for (const auto& c : cases) {
        // An absent string has to stay absent rather than become an empty view, as the table
        // expects different results for the two. The view borrows from c, which outlives the call.
        std::optional<std::string_view> stored;
        if (c.stored) stored = *c.stored;
        EXPECT_EQ(read_stored_secret(*mine, stored, "test key"), c.expected) << c.name;
    }
    // Another user's key (another key file) does not open it; nor does a missing key file.
    EXPECT_FALSE(read_stored_secret(*other, std::string_view(sealed), "test key"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "other" / "secret.key"));  // reading never creates a key
}

TEST(DataProtection, KeyFileOthersCanReadIsRefused) {
    test::TempDir dir;
    auto p = make_user_data_protection(dir.path());
    const std::string sealed = *p->protect("k");
    ASSERT_EQ(::chmod((dir.path() / "secret.key").c_str(), 0644), 0);
    // A new instance has to read the key file after the mode change, so the result does not hang
    // on whether p still holds the key it used.
    auto fresh = make_user_data_protection(dir.path());
    auto opened = fresh->unprotect(sealed);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().message().find("refused"), std::string::npos);
    EXPECT_FALSE(fresh->protect("k"));  // nor is a new secret sealed with it

    // A link in place of the key file is not followed.
    test::TempDir linked;
    std::filesystem::create_symlink(dir.path() / "secret.key", linked.path() / "secret.key");
    EXPECT_FALSE(make_user_data_protection(linked.path())->protect("k"));
}

// The key directory is the agent's own: a link in its place was followed, its target narrowed to 0700
// and the key written into it. It is refused like the dump directory; a real one is narrowed.
TEST(DataProtection, KeyDirectoryMustBeOurOwnDirectory) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(const fs::path& keys, const fs::path& target)> setup;
        bool usable;
    };
    const std::vector<Case> cases{
        {"link to a directory",
         [](const fs::path& keys, const fs::path& target) {
             fs::create_directory(target);
             // Set explicitly so the umask has no say; the check further down can then tell
             // whether the target was narrowed through the link.
             fs::permissions(target, fs::perms(0755));
             fs::create_directory_symlink(target, keys);
         },
         false},
        {"link to nothing",
         [](const fs::path& keys, const fs::path& target) { fs::create_directory_symlink(target, keys); }, false},
        {"a plain file", [](const fs::path& keys, const fs::path&) { std::ofstream(keys) << "x"; }, false},
        {"a directory others can read",
         [](const fs::path& keys, const fs::path&) {
             fs::create_directory(keys);
             fs::permissions(keys, fs::perms(0755));
         },
         true},
        {"absent", [](const fs::path&, const fs::path&) {}, true},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        const auto keys = dir.path() / "conf" / "corvantide";
        const auto target = dir.path() / "target";
        // Only the parent is made here, which leaves the last name free for setup to fill with a
        // link, a file, a directory or nothing.
        fs::create_directory(dir.path() / "conf");
        c.setup(keys, target);
        auto p = make_user_data_protection(keys);
        auto sealed = p->protect("k");
        EXPECT_EQ(sealed.has_value(), c.usable) << c.name;
        if (!c.usable) {
            EXPECT_NE(sealed.error().message().find("refused"), std::string::npos)
                << c.name << ": " << sealed.error().message();
            // Forty 'A' characters decode to 30 bytes, so the text after the prefix is well-formed
            // base64.
            EXPECT_FALSE(p->unprotect("enc:v1:" + std::string(40, 'A'))) << c.name;
            EXPECT_FALSE(fs::exists(target / "secret.key")) << c.name;
            // Of the refused cases only the link to a directory creates the target, so the mode is
            // compared for that one alone.
            if (fs::is_directory(target)) {
                EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0755)) << c.name;
            }
            continue;
        }
        struct stat st{};
        // lstat describes the name itself; stat would follow a link and report the directory
        // behind it.
        ASSERT_EQ(::lstat(keys.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << c.name;
        EXPECT_EQ(*make_user_data_protection(keys)->unprotect(*sealed), "k") << c.name;
    }
}

TEST(DataProtection, DefaultDirectoryFollowsXdgConfigHome) {
    const char* saved_xdg = std::getenv("XDG_CONFIG_HOME");
    const char* saved_home = std::getenv("HOME");
    // The values are copied because later setenv calls may invalidate what getenv returned. From
    // here on the pointers only tell whether each variable was set.
    const std::string xdg = saved_xdg ? saved_xdg : "";
    const std::string home = saved_home ? saved_home : "";
    ::setenv("XDG_CONFIG_HOME", "/tmp/cfg", 1);
    EXPECT_EQ(default_secret_dir(), std::filesystem::path("/tmp/cfg/corvantide"));
    ::setenv("XDG_CONFIG_HOME", "relative", 1);  // not absolute: ignored
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(default_secret_dir(), std::filesystem::path("/home/u/.config/corvantide"));
    ::unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(default_secret_dir(), std::filesystem::path("/home/u/.config/corvantide"));
    // A variable that was unset is removed again rather than left empty. The checks above are
    // EXPECT, not ASSERT, so a mismatch still reaches this restore.
    saved_xdg ? ::setenv("XDG_CONFIG_HOME", xdg.c_str(), 1) : ::unsetenv("XDG_CONFIG_HOME");
    saved_home ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
}

}  // namespace
}  // namespace corvantide::platform
