/*
 * Exercises atomic writing and guarded reading of files on a real file system. Each test makes its
 * own temporary directory, sets up the files, links or pipe it needs, and then checks what the
 * calls left behind. A refused call is judged by its false result, by errno or by the path named
 * in the error's message.
 */
#include "core/files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/paths.hpp"

namespace corvantide::core {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    // Keeps only the nine permission bits, so the file type held in the same field does not
    // disturb a comparison with a mode such as 0644.
    return st.st_mode & 0777;
}

std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

TEST(FilesWrite, ReplacesInPlaceWithTheModeAskedAndLeavesNoTemporary) {
    test::TempDir dir;
    const fs::path file = dir.path() / "list.txt";
    // The rounds share one path: it is created with 0600, replaced by empty text with 0644, then
    // by 70,000 bytes with 0600 again. Each mode must therefore come from the options and not from
    // the file being replaced.
    for (const auto& [text, mode] : {std::pair{std::string("first"), mode_t{0600}},
                                     {std::string(""), mode_t{0644}},
                                     {std::string(70'000, 'x'), mode_t{0600}}}) {
        ASSERT_TRUE(write_file_atomic(file, text, WriteOptions{.mode = mode}));
        EXPECT_EQ(read_file(file).value(), text);
        EXPECT_EQ(mode_of(file), mode);
        // One entry means that only the target is left; a leftover temporary beside it would make
        // the count two.
        EXPECT_EQ(entries(dir.path()), 1u);
    }
}

TEST(FilesWrite, WithoutReplaceKeepsAnExistingFileAndSaysSo) {
    test::TempDir dir;
    const fs::path file = dir.path() / "key";
    ASSERT_TRUE(write_file_atomic(file, "one", WriteOptions{.replace = false}));
    const auto second = write_file_atomic(file, "two", WriteOptions{.replace = false});
    ASSERT_FALSE(second);
    // errno is part of the expected result, so it is checked before another file call can
    // overwrite it.
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(read_file(file).value(), "one");
    EXPECT_EQ(entries(dir.path()), 1u);
}

TEST(FilesWrite, CreatesParentsOnlyWhenAsked) {
    test::TempDir dir;
    const fs::path file = dir.path() / "a" / "b" / "f";
    const auto refused = write_file_atomic(file, "x");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find(dir.path().string()), std::string::npos);
    ASSERT_TRUE(write_file_atomic(file, "x", WriteOptions{.create_parents = true}));
    EXPECT_EQ(read_file(file).value(), "x");
}

TEST(FilesWrite, ReplacingALinkReplacesTheLinkNotItsTarget) {
    test::TempDir dir;
    const fs::path target = dir.path() / "elsewhere";
    const fs::path link = dir.path() / "file";
    ASSERT_TRUE(write_file_atomic(target, "kept"));
    fs::create_symlink(target, link);
    ASSERT_TRUE(write_file_atomic(link, "new"));
    EXPECT_EQ(read_file(target).value(), "kept");
    // is_symlink looks at the path itself without following it, so this shows that the link is
    // gone. Reading the path alone could not tell, because read_file follows links by default.
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(read_file(link).value(), "new");
}

TEST(FilesRead, RefusesWhatTheOptionsRuleOut) {
    test::TempDir dir;
    const fs::path plain = dir.path() / "plain";
    const fs::path link = dir.path() / "link";
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_TRUE(write_file_atomic(plain, "text"));
    fs::create_symlink(plain, link);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    struct Case {
        fs::path path;
        ReadOptions options;
        int err;  // 0: read
    } cases[] = {
        {plain, {}, 0},
        {link, {}, 0},
        {link, {.no_follow = true}, ELOOP},
        {dir.path(), {.regular_only = true}, EISDIR},
        {fifo, {.regular_only = true}, EINVAL},  // and the open did not wait for a writer
        {dir.path() / "missing", {}, ENOENT},
    };
    for (const auto& c : cases) {
        const auto got = read_file(c.path, c.options);
        if (c.err == 0) {
            EXPECT_EQ(got.value(), "text") << c.path;
        } else {
            ASSERT_FALSE(got) << c.path;
            EXPECT_EQ(errno, c.err) << c.path;
            EXPECT_NE(got.error().message().find(c.path.string()), std::string::npos);
        }
    }
}

TEST(FilesRead, ExistenceAndFreshness) {
    test::TempDir dir;
    const fs::path file = dir.path() / "f";
    EXPECT_FALSE(path_exists(file));
    EXPECT_FALSE(file_age(file));
    EXPECT_FALSE(is_fresh(file, std::chrono::hours(1)));
    ASSERT_TRUE(write_file_atomic(file, "x"));
    EXPECT_TRUE(path_exists(file));
    EXPECT_TRUE(is_fresh(file, std::chrono::hours(1)));
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(2));
    EXPECT_FALSE(is_fresh(file, std::chrono::hours(1)));
    // A time two hours ahead gives a negative age, which is below the one-hour limit; a plain
    // comparison would call it fresh, but it must be refused.
    fs::last_write_time(file, fs::file_time_type::clock::now() + std::chrono::hours(2));
    EXPECT_FALSE(is_fresh(file, std::chrono::hours(1)));
}

}  // namespace
}  // namespace corvantide::core
