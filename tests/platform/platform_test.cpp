#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/browser_launcher.hpp"
#include "platform/data_protection.hpp"
#include "platform/file_identity.hpp"
#include "platform/file_modes.hpp"
#include "platform/files.hpp"
#include "platform/heap.hpp"
#include "platform/local_time.hpp"
#include "platform/net.hpp"
#include "platform/posix/file_key_protection.hpp"
#include "platform/process.hpp"
#include "platform/read_ahead.hpp"
#include "platform/socket.hpp"
#include "support/restore.hpp"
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


TEST(Browser, TheDesktopOpenerRunsOnlyOnADesktop) {
    TempDir dir;
    fs::path opener = dir.write("xdg-open", "#!/bin/sh\nprintf %s \"$1\" > '" + (dir / "opened").string() + "'\n");
    fs::permissions(opener, fs::perms::owner_all);
    EnvFor path("PATH", dir.path().c_str());
    EnvFor x11("DISPLAY", nullptr);
    EnvFor wayland("WAYLAND_DISPLAY", nullptr);
    auto launcher = platform::system_browser_launcher();
    // A console or a service: nothing is started, and the caller says so.
    EXPECT_FALSE(launcher->system_open("http://localhost:8765"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(fs::exists(dir / "opened"));
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        SCOPED_TRACE(name);
        fs::remove(dir / "opened");
        EnvFor desktop(name, name[0] == 'D' ? ":0" : "wayland-0");
        EXPECT_TRUE(launcher->system_open("http://localhost:8765"));
        for (int i = 0; i < 200 && (!fs::exists(dir / "opened") || fs::file_size(dir / "opened") == 0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(dir.read("opened"), "http://localhost:8765");
    }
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

long minor_faults() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

// The page faults of filling 12 MB in blocks the size of a database page,
// in a process of its own: exits 0 when they were fewer than `below`. (Not
// used where the test below is left out, as under the sanitizers.)
[[noreturn, maybe_unused]] void fill_and_count(bool ready, long below) {
    if (ready) platform::ready_heap(24u << 20);
    const long before = minor_faults();
    std::vector<char*> blocks;
    for (int i = 0; i < 12 * 1024 / 16; ++i) {
        blocks.push_back(static_cast<char*>(std::malloc(16 * 1024 + 200)));
        std::memset(blocks.back(), 1, 16 * 1024 + 200);
    }
    const long faults = minor_faults() - before;
    for (char* b : blocks) std::free(b);
    std::_Exit(faults < below ? 0 : 1);
}

// Made ready, the heap a short run then fills is present already: a small
// share of the faults the same filling costs without it (3,000 or more).
TEST(ReadyHeap, WhatFollowsFindsItsPagesPresent) {
#if defined(__SANITIZE_ADDRESS__) || !defined(__GLIBC__) || !defined(__linux__)
    GTEST_SKIP() << "the hint works on glibc's own allocator under Linux";
#else
#ifndef MADV_POPULATE_WRITE
    constexpr int MADV_POPULATE_WRITE = 23;
#endif
    void* probe = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(probe, MAP_FAILED);
    const bool kernel_can = ::madvise(probe, 4096, MADV_POPULATE_WRITE) == 0;
    ::munmap(probe, 4096);
    if (!kernel_can) GTEST_SKIP() << "this kernel cannot make pages present ahead";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(fill_and_count(false, 2500), ::testing::ExitedWithCode(1), "");
    EXPECT_EXIT(fill_and_count(true, 300), ::testing::ExitedWithCode(0), "");
#endif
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

// A durable write replaces what was there, gives the mode asked for whatever
// the umask, and a rename over a file replaces it in one step.
TEST(Files, DurableWriteAndRenameOver) {
    TempDir dir;
    const fs::path a = dir.write("a.json", "old and longer");
    platform::write_file_durably(a, "new", 0640);
    EXPECT_EQ(dir.read("a.json"), "new");
    EXPECT_EQ(platform::permission_bits(a), 0640u);
    const fs::path b = dir.write("b.json", "replacement");
    platform::rename_over(b, a);
    EXPECT_EQ(dir.read("a.json"), "replacement");
    EXPECT_FALSE(fs::exists(b));
    EXPECT_THROW(platform::rename_over(dir / "missing", a), std::system_error);
    EXPECT_THROW(platform::write_file_durably(dir / "no" / "such" / "file", "x", std::nullopt), std::system_error);
    EXPECT_EQ(platform::permission_bits(dir / "missing"), std::nullopt);
}

// Lines appended from many threads at once arrive whole, none lost.
TEST(Files, AppendedLinesNeverInterleave) {
    TempDir dir;
    const fs::path log = dir / "log.jsonl";
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&log, t] {
            const std::string line = std::string(3000, static_cast<char>('a' + t)) + "\n";
            for (int i = 0; i < 50; ++i) platform::append_to_file(log, line);
        });
    }
    for (auto& w : writers) w.join();
    const std::string text = dir.read("log.jsonl");
    ASSERT_EQ(text.size(), 8u * 50u * 3001u);
    for (size_t at = 0; at < text.size(); at += 3001) {
        EXPECT_EQ(text.substr(at, 3000), std::string(3000, text[at])) << "line at " << at;
        EXPECT_EQ(text[at + 3000], '\n');
    }
    EXPECT_THROW(platform::append_to_file(dir / "no" / "log", "x"), std::system_error);
}

TEST(Files, WritableModifiedAndOwnProgram) {
    TempDir dir;
    const fs::path a = dir.write("a.ini", "x");
    EXPECT_TRUE(platform::is_writable(a));
    fs::permissions(a, fs::perms::owner_read);
    // Root may write anything: the answer then is the system's, not a mode's.
    if (::geteuid() != 0) {
        EXPECT_FALSE(platform::is_writable(a));
    }
    EXPECT_FALSE(platform::is_writable(dir / "missing"));
    const auto modified = platform::modified_seconds(a);
    ASSERT_TRUE(modified);
    EXPECT_NEAR(*modified, static_cast<double>(std::time(nullptr)), 60.0);
    EXPECT_EQ(platform::modified_seconds(dir / "missing"), std::nullopt);
    EXPECT_EQ(platform::executable_path().filename(), "test_platform");
}

TEST(Net, NumericAddressesAreReadByTheSystemRules) {
    struct Case {
        const char* text;
        bool v4, v6;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true, false}, {"192.168.1.20", true, false}, {"::1", false, true},
        {"fe80::1", false, true},   {"::ffff:10.0.0.1", false, true}, {"localhost", false, false},
        {"1.2.3", false, false},    {"256.1.1.1", false, false},   {"[::1]", false, false},
        {"", false, false},         {" 10.0.0.1", false, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char v4[4], v6[16];
        EXPECT_EQ(platform::parse_ipv4(c.text, v4), c.v4);
        EXPECT_EQ(platform::parse_ipv6(c.text, v6), c.v6);
    }
    unsigned char v4[4];
    ASSERT_TRUE(platform::parse_ipv4("10.20.30.40", v4));
    EXPECT_EQ(std::vector<int>(v4, v4 + 4), (std::vector<int>{10, 20, 30, 40}));
}

TEST(LocalTime, CalendarFieldsOfAMoment) {
    const std::tm utc = platform::utc_tm(86400 * 365 + 3600 * 5 + 61);
    EXPECT_EQ(utc.tm_year, 71);
    EXPECT_EQ(utc.tm_yday, 0);
    EXPECT_EQ(utc.tm_hour, 5);
    EXPECT_EQ(utc.tm_min, 1);
    EXPECT_EQ(utc.tm_sec, 1);
    const std::time_t now = std::time(nullptr);
    std::tm local = platform::local_tm(now);
    EXPECT_EQ(std::mktime(&local), now);
}

// The sockets the server is built on (whose reads and writes the server's
// tests cover): a connection is waited for and taken, one port has one
// listener, a waker ends a wait from another thread, and entries without a
// socket are passed over.
TEST(Sockets, ListenAcceptAndWake) {
    int port = 0;
    platform::Socket listener = platform::listen_tcp("127.0.0.1", 0, 16, port);
    ASSERT_NE(listener, platform::kNoSocket);
    ASSERT_GT(port, 0);
    int err = 0;
    std::string host;
    int peer_port = 0;
    EXPECT_EQ(platform::accept_connection(listener, std::chrono::milliseconds(200), host, peer_port, err),
              platform::kNoSocket);
    EXPECT_EQ(err, EAGAIN);
    // The same port cannot be taken twice.
    int again = 0;
    EXPECT_THROW(platform::listen_tcp("127.0.0.1", port, 16, again), std::system_error);

    ASSERT_EQ(platform::try_connect("127.0.0.1", port, 2.0), platform::ConnectOutcome::Open);
    std::vector<platform::SocketWait> wait{{listener}, {platform::kNoSocket}};
    ASSERT_EQ(platform::wait_readable(wait, 2000, err), 1);
    EXPECT_TRUE(wait[0].ready);
    EXPECT_FALSE(wait[1].ready);
    platform::Socket conn = platform::accept_connection(listener, std::chrono::milliseconds(200), host, peer_port, err);
    ASSERT_NE(conn, platform::kNoSocket);
    EXPECT_EQ(host, "127.0.0.1");
    EXPECT_GT(peer_port, 0);
    // try_connect closed its side at once: the stream has ended.
    char buf[16];
    EXPECT_EQ(platform::receive(conn, buf, sizeof buf, err), 0);
    platform::close_socket(conn);

    platform::SocketWaker waker;
    std::vector<platform::SocketWait> idle{{waker.socket()}};
    EXPECT_EQ(platform::wait_readable(idle, 50, err), 0);
    std::thread later([&waker] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        waker.wake();
    });
    EXPECT_EQ(platform::wait_readable(idle, 5000, err), 1);
    later.join();
    waker.drain();
    EXPECT_EQ(platform::wait_readable(idle, 50, err), 0);
    platform::close_socket(listener);
}

}  // namespace
}  // namespace zandrel::testing
