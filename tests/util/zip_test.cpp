// The ZIP reader over bytes in memory: the same members and checks as from a
// file, found by exact name, read whole or stopped early.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process.hpp"
#include "support/tempdir.hpp"
#include "util/text.hpp"
#include "util/zip.hpp"

namespace zandrel::util::zip {
namespace {

std::string archive() {
    ZipWriter w;
    w.add("a.txt", "alpha");
    w.add("dir/B.xml", std::string(150'000, 'b'));
    return w.finish();
}

TEST(ZipInMemory, MembersInOrderFoundByExactNameAndRead) {
    const std::string bytes = archive();
    ZipReader z = ZipReader::in_memory(bytes);
    std::vector<std::string> names;
    while (z.next()) names.push_back(z.name());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "dir/B.xml"}));

    ASSERT_TRUE(z.find("dir/B.xml"));
    EXPECT_EQ(z.name(), "dir/B.xml");
    EXPECT_EQ(z.declared_size(), 150'000u);
    std::string got;
    z.read([&](std::string_view p) { got += p; });
    EXPECT_EQ(got, std::string(150'000, 'b'));
    EXPECT_FALSE(z.find("dir/b.xml"));
    EXPECT_FALSE(z.find("c.txt"));

    ASSERT_TRUE(z.find("a.txt"));
    got.clear();
    ZipReader::ReadEnd end = z.read_until([&](std::string_view p) {
        got += p;
        return true;
    });
    EXPECT_EQ(got, "alpha");
    EXPECT_TRUE(end.opened);
    EXPECT_FALSE(end.stopped);
    EXPECT_EQ(end.read_error, 0);
    EXPECT_FALSE(end.crc_failed());

    ASSERT_TRUE(z.find("dir/B.xml"));
    int pieces = 0;
    end = z.read_until([&](std::string_view p) {
        EXPECT_LE(p.size(), 64u * 1024);
        return ++pieces < 2;
    });
    EXPECT_EQ(pieces, 2);
    EXPECT_TRUE(end.stopped);

    ZipReader moved(std::move(z));
    ASSERT_TRUE(moved.find("a.txt"));
    got.clear();
    moved.read([&](std::string_view p) { got += p; });
    EXPECT_EQ(got, "alpha");
}

// An archive of no members is an archive, in memory and on disk: it has
// nothing to walk or find. An end record cut by a byte, or with a byte more
// than its comment says, is no archive.
TEST(ZipInMemory, AnArchiveOfNoMembersHasNothingToWalk) {
    const std::string empty = ZipWriter().finish();
    const std::string commented = std::string("PK\x05\x06", 4) + std::string(16, '\0') + std::string("\x03\x00", 2) + "abc";
    for (const std::string& bytes : {empty, commented}) {
        ZipReader z = ZipReader::in_memory(bytes);
        EXPECT_FALSE(z.next());
        EXPECT_FALSE(z.find("a.txt"));
        EXPECT_THROW(ZipReader::in_memory(std::string_view(bytes).substr(0, bytes.size() - 1)), ZipError);
        EXPECT_THROW(ZipReader::in_memory(bytes + "x"), ZipError);
    }
    zandrel::testing::TempDir dir;
    ZipReader z(dir.write("empty.zip", empty));
    EXPECT_FALSE(z.next());
}

TEST(ZipInMemory, NoArchiveAndADamagedMember) {
    EXPECT_THROW(ZipReader::in_memory(""), ZipError);
    EXPECT_THROW(ZipReader::in_memory("not a zip file at all"), ZipError);
    const std::string bytes = archive();
    EXPECT_THROW(ZipReader::in_memory(std::string_view(bytes).substr(0, bytes.size() / 2)), ZipError);

    // The first member's content no longer matches the CRC both its headers give.
    std::string bad = bytes;
    bad[14] = static_cast<char>(bad[14] ^ 1);
    std::size_t central = bad.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(central, std::string::npos);
    bad[central + 16] = static_cast<char>(bad[central + 16] ^ 1);
    ZipReader z = ZipReader::in_memory(bad);
    ASSERT_TRUE(z.find("a.txt"));
    try {
        z.read([](std::string_view) {});
        ADD_FAILURE() << "read";
    } catch (const ZipError& e) {
        EXPECT_STREQ(e.what(), "Bad zip file: CRC-32 check failed for a.txt");
    }
    ASSERT_TRUE(z.find("a.txt"));
    EXPECT_TRUE(z.read_until([](std::string_view) { return true; }).crc_failed());
}

// An archive of more members than the end record's short count holds says
// so to every reader, not only to ours: Info-ZIP's lister, which trusts the
// end records, sees every member of archives on both sides of the count,
// written to a file and in memory.
TEST(ZipWriterMembers, ArchivesPastTheShortMemberCountListWholeInAnotherTool) {
    const std::string lister = "/usr/bin/unzip";
    if (!std::filesystem::exists(lister)) GTEST_SKIP() << "no " << lister << " on this machine to list the archives";
    struct Case {
        std::size_t members;
        bool on_disk;
    } cases[] = {{65'535, true}, {65'536, true}, {65'536, false}, {65'537, false}};
    zandrel::testing::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.members) + (c.on_disk ? " members, on disk" : " members, in memory"));
        const std::filesystem::path file = dir / "many.zip";
        auto fill = [&](ZipWriter& w) {
            for (std::size_t i = 0; i < c.members; ++i) w.add("m" + std::to_string(i), "");
            return w.finish();
        };
        if (c.on_disk) {
            ZipWriter w(file);
            fill(w);
        } else {
            ZipWriter w;
            dir.write("many.zip", fill(w));
        }
        platform::CapturedRun listed = platform::run_captured(lister, {"-Z1", file.string()}, 120);
        EXPECT_EQ(listed.exit_code, 0) << listed.err;
        std::vector<std::string> names = util::split(listed.out, "\n");
        if (!names.empty() && names.back().empty()) names.pop_back();
        EXPECT_EQ(names.size(), c.members);
        EXPECT_EQ(names.empty() ? "" : names.back(), "m" + std::to_string(c.members - 1));
        ZipReader ours(file);
        std::size_t walked = 0;
        while (ours.next()) ++walked;
        EXPECT_EQ(walked, c.members);
        std::filesystem::remove(file);
    }
}

}  // namespace
}  // namespace zandrel::util::zip
