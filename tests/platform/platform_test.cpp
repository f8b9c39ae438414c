#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/data_protection.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_modes.hpp"
#include "platform/posix/file_key_protection.hpp"
#include "platform/process.hpp"
#include "platform/read_ahead.hpp"
#include "support/tempdir.hpp"

namespace zandrel::testing {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

TEST(FileKeyProtection, KeyIsMadeOnceForTheUserAlone) {
    TempDir dir;
    auto dp = platform::make_file_key_protection(dir / "kivo-ai");
    EXPECT_TRUE(dp->available());
    // Reading back makes no key.
    EXPECT_THROW(dp->unprotect(std::string(40, 'x')), std::system_error);
    EXPECT_FALSE(fs::exists(dir / "kivo-ai" / "secret.key"));
    std::string sealed = dp->protect("pw");
    EXPECT_EQ(sealed.size(), 12u + 2u + 16u);
    EXPECT_EQ(mode_of(dir / "kivo-ai"), 0700u);
    EXPECT_EQ(mode_of(dir / "kivo-ai" / "secret.key"), 0600u);
    EXPECT_EQ(fs::file_size(dir / "kivo-ai" / "secret.key"), 32u);
    // A second instance (the next start) reads the same key.
    EXPECT_EQ(platform::make_file_key_protection(dir / "kivo-ai")->unprotect(sealed), "pw");
    // Only the key folder is there: no temporary file is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "kivo-ai"), fs::directory_iterator()), 1);
}

TEST(FileKeyProtection, ChangedBytesDoNotReadBack) {
    TempDir dir;
    auto dp = platform::make_file_key_protection(dir.path());
    std::string sealed = dp->protect("secret");
    for (size_t i = 0; i < sealed.size(); ++i) {
        std::string bad = sealed;
        bad[i] = static_cast<char>(bad[i] ^ 1);
        EXPECT_THROW(dp->unprotect(bad), std::system_error) << i;
    }
    try {
        dp->unprotect("short");
        ADD_FAILURE();
    } catch (const std::system_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CryptUnprotectData failed (", 0), 0u) << e.what();
    }
}

TEST(FileKeyProtection, KeyFolderFollowsTheEnvironment) {
    const char* old_xdg = std::getenv("XDG_CONFIG_HOME");
    std::string saved = old_xdg ? old_xdg : "";
    const char* old_home = std::getenv("HOME");
    std::string saved_home = old_home ? old_home : "";
    ::setenv("XDG_CONFIG_HOME", "/cfg/home", 1);
    EXPECT_EQ(platform::default_key_dir(), fs::path("/cfg/home/kivo-ai"));
    ::setenv("XDG_CONFIG_HOME", "relative/dir", 1);  // not absolute: ignored
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(platform::default_key_dir(), fs::path("/home/someone/.config/kivo-ai"));
    if (old_xdg)
        ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    if (old_home)
        ::setenv("HOME", saved_home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST(Process, ProgramsAreFoundOnlyInAbsolutePathEntries) {
    TempDir dir;
    fs::path exe = dir.write("tool", "#!/bin/sh\n");
    fs::permissions(exe, fs::perms::owner_all);
    fs::create_directories(dir / "sub");
    fs::create_directories(dir / "sub" / "tool");  // a folder of that name is no program
    std::string rel = fs::relative(dir.path(), fs::current_path()).string();
    EXPECT_EQ(platform::find_program_in("tool", ":.:" + rel + ":" + (dir / "sub").string()), std::nullopt);
    EXPECT_EQ(platform::find_program_in("tool", "/nonexistent:" + dir.path().string()), exe);
    EXPECT_EQ(platform::find_program_in("../tool", dir.path().string()), std::nullopt);
}

TEST(Process, StartsByAbsolutePathOnly) {
    TempDir dir;
    EXPECT_THROW(platform::start_detached("true", {}), std::system_error);
    auto sh = platform::find_program_in("sh", "/bin:/usr/bin");
    ASSERT_TRUE(sh);
    // The argument reaches the program as one word, untouched by any shell.
    fs::path out = dir / "out";
    platform::start_detached(*sh, {"-c", "printf %s \"$1\" > \"$2\"", "sh", "a b;$(x)", out.string()});
    for (int i = 0; i < 200 && (!fs::exists(out) || fs::file_size(out) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(dir.read("out"), "a b;$(x)");
    EXPECT_THROW(platform::start_detached(dir / "missing", {}), std::system_error);
}

TEST(FileIdentity, SameFileUnderEveryNameAndNotAFileMadeAnew) {
    TempDir dir;
    const fs::path a = dir.write("a.db", "one");
    const auto id = platform::file_identity(a);
    ASSERT_TRUE(id);
    EXPECT_EQ(platform::file_identity(a), id);
    // Written to in place: still the same file.
    dir.write("a.db", "changed");
    EXPECT_EQ(platform::file_identity(a), id);
    // A hard link and a path spelt another way name the same file.
    fs::create_hard_link(a, dir / "link.db");
    EXPECT_EQ(platform::file_identity(dir / "link.db"), id);
    EXPECT_EQ(platform::file_identity(dir.path() / "." / "a.db"), id);
    // Another file is another identity.
    const fs::path b = dir.write("b.db", "one");
    EXPECT_TRUE(platform::file_identity(b));
    EXPECT_NE(platform::file_identity(b), id);
    // A file renamed over the path (how copies are replaced) is not the one
    // opened before, though the path is the same.
    fs::rename(b, a);
    EXPECT_NE(platform::file_identity(a), id);
    EXPECT_EQ(platform::file_identity(dir / "link.db"), id);
    // No file: empty, and equal to no file's identity.
    fs::remove(a);
    const auto gone = platform::file_identity(a);
    EXPECT_FALSE(gone);
    EXPECT_TRUE(gone.empty());
    EXPECT_NE(gone, id);
    EXPECT_EQ(gone, platform::FileIdentity{});
    EXPECT_FALSE(platform::file_identity(dir / "missing" / "a.db"));
    EXPECT_FALSE(platform::file_identity(""));
}

// Only a hint: given for a regular file (which it leaves as it was), refused
// without fault for what is not one, and never waits on a pipe's writer.
TEST(ReadAhead, HintsRegularFilesOnly) {
    TempDir dir;
    const fs::path a = dir.write("a.db", std::string(100000, 'x'));
    EXPECT_TRUE(platform::hint_whole_file_read(a));
    EXPECT_EQ(dir.read("a.db"), std::string(100000, 'x'));
    EXPECT_FALSE(platform::hint_whole_file_read(dir / "missing.db"));
    EXPECT_FALSE(platform::hint_whole_file_read(dir / "missing" / "a.db"));
    EXPECT_FALSE(platform::hint_whole_file_read(""));
    EXPECT_FALSE(platform::hint_whole_file_read(dir.path()));
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_FALSE(platform::hint_whole_file_read(dir / "pipe"));
}

TEST(FileModes, ATreeIsMadeTheUsersAloneWithoutFollowingLinks) {
    TempDir dir;
    const fs::path books = dir / "data";
    struct C {
        const char* path;
        bool folder;
        mode_t before;
    };
    const std::vector<C> cases = {
        {"", true, 0755},
        {"Demo.db", false, 0644},
        {"Demo.db-wal", false, 0666},
        {"json_inbox", true, 0777},
        {"json_inbox/1.json", false, 0604},
        {"logs/deep/entries_log.jsonl", false, 0755},
        {"logs/deep", true, 0750},
        {"logs", true, 0711},
    };
    for (const auto& c : cases) {
        const fs::path p = books / c.path;
        if (c.folder) fs::create_directories(p);
        else dir.write(fs::relative(p, dir.path()).string(), "x");
    }
    for (const auto& c : cases) ASSERT_EQ(::chmod((books / c.path).c_str(), c.before), 0) << c.path;
    // A link out of the folder: what it points at is not the folder's to change.
    const fs::path outside = dir.write("outside.txt", "x");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    fs::create_symlink(outside, books / "link");
    fs::create_directory_symlink(dir.path(), books / "logs" / "up");
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

    EXPECT_TRUE(platform::make_private_tree(books));
    for (const auto& c : cases) EXPECT_EQ(mode_of(books / c.path), c.folder ? 0700u : 0600u) << c.path;
    EXPECT_EQ(mode_of(outside), 0644u);
    EXPECT_EQ(mode_of(dir.path()), 0755u);  // not entered through the link
    EXPECT_TRUE(platform::make_private_tree(dir / "missing"));
}

TEST(FileModes, NewFilesAreTheUsersAlone) {
    TempDir dir;
    const mode_t before = ::umask(022);
    platform::keep_new_files_private();
    fs::create_directories(dir / "data" / "json_inbox");
    const fs::path file = dir.write("data/json_inbox/1.json", "{}");
    const mode_t made = ::umask(before);
    EXPECT_EQ(made, 077u);
    EXPECT_EQ(mode_of(dir / "data"), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
}

}  // namespace
}  // namespace zandrel::testing
