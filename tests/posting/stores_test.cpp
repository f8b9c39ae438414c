// The pipeline's stores: layout, lenient reading, the name map, the posted
// register under concurrent writers, and the inbox.
#include <gtest/gtest.h>

#include <thread>

#include "posting/posting.hpp"
#include "posting/posting_internal.hpp"
#include "support/tempdir.hpp"
#include "util/files.hpp"
#include "util/json_bounded.hpp"

namespace zandrel::posting {
namespace {

// Exercises the JSON files the pipeline keeps on disk: the name map, the register of posted
// references and the inbox of deliveries, along with the plain read and write beneath them. The
// stores find their files through one process-wide data directory, so the fixture points it at a
// fresh temporary folder before a test and clears it afterwards. Tests can then look at the files
// directly, or damage them, without touching one another. The register tests also cover threads
// writing at once, reservations and a restore from backup.
struct Stores : ::testing::Test {
    testing::TempDir dir;
    void SetUp() override { set_data_dir(dir.path() / "data"); }
    void TearDown() override { set_data_dir({}); }
};

TEST_F(Stores, FiveLineLayoutAndUnicode) {
    // The folder "new" does not exist yet; write_store has to create it.
    fs::path p = dir.path() / "new" / "s.json";
    write_store(p, Json{{"outer", Json{{"inner", "₹ 1"}}}});
    EXPECT_EQ(*util::read_file(p), "{\n \"outer\": {\n  \"inner\": \"₹ 1\"\n }\n}");
    write_store(p, Json::object());
    EXPECT_EQ(*util::read_file(p), "{}");
    EXPECT_FALSE(fs::exists(fs::path(p.string() + ".tmp")));
}

TEST_F(Stores, UnreadableReadsAsDefaultAndWriterKeepsItAside) {
    // Four ways of being unreadable: no bytes, a byte order mark in front, a lone 0xE9 that is not
    // valid UTF-8, and broken syntax. Each must give the caller's default and not throw.
    const std::pair<const char*, std::string> bad[] = {
        {"empty", ""}, {"bom", "\xEF\xBB\xBF{}"}, {"latin", "{\"a\": \"\xE9\"}"}, {"syntax", "{\"a\": }"}};
    for (const auto& [name, bytes] : bad) {
        auto p = dir.write(name, bytes);
        EXPECT_EQ(read_store(p, Json{{"d", 1}}), (Json{{"d", 1}})) << name;
    }
    EXPECT_EQ(read_store(dir.path() / "missing.json", Json::array()), Json::array());
    // Reading must not create the file.
    EXPECT_FALSE(fs::exists(dir.path() / "missing.json"));
    // The default stands in for unreadable content only. A readable file of another shape, here a
    // list where an object was asked for, comes back as it is, so callers must check the shape
    // themselves.
    EXPECT_EQ(read_store(dir.write("list", "[1,2]"), Json::object()), Json::parse("[1,2]"));

    // A damaged map survives the next change beside it.
    fs::create_directories(map_file().parent_path());
    util::write_atomic(map_file(), "{broken");
    set_map("ledger", "A", "B");
    // Exactly one copy is expected, holding the damaged bytes unchanged. The name is matched by
    // its beginning because something may follow ".bad".
    int aside = 0;
    for (auto& e : fs::directory_iterator(map_file().parent_path()))
        if (e.path().filename().string().rfind("json_map.json.bad", 0) == 0) {
            ++aside;
            EXPECT_EQ(*util::read_file(e.path()), "{broken");
        }
    EXPECT_EQ(aside, 1);
}

TEST_F(Stores, NameMap) {
    // With no file yet the map still has its four kinds, each empty and in this fixed order, so
    // callers may index a kind without checking for it.
    Json empty = get_map();
    std::vector<std::string> kinds;
    for (auto& [k, v] : empty.items()) {
        kinds.push_back(k);
        EXPECT_EQ(v, Json::object());
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"ledger", "item", "voucher_type", "group"}));
    // The key is trimmed, its inner spaces are joined and it is lower-cased, so "  ABC   traders "
    // is filed under "abc traders". The target is only trimmed, because its letters must stay as
    // given.
    Json m = set_map("ledger", "  ABC   traders ", "  ABC Traders (Pune) ");
    EXPECT_EQ(m["ledger"]["abc traders"], "ABC Traders (Pune)");
    EXPECT_EQ(get_map(), m);
    // A target that is blank after trimming removes the entry instead of mapping to an empty name.
    m = set_map("ledger", "abc traders", "   ");
    EXPECT_EQ(m["ledger"], Json::object());
    set_map("item", "nothing there", nullptr);  // removing what is not there still writes
    EXPECT_TRUE(fs::exists(map_file()));
    auto refusal = [](auto f) {
        try {
            f();
        } catch (const ValidationError& e) {
            return std::string(e.what());
        }
        return std::string("(accepted)");
    };
    // The name is empty here too, so this also fixes the order of the checks: the kind comes
    // first.
    EXPECT_EQ(refusal([] { set_map("colour", "", "x"); }), "Wrong mapping type");
    EXPECT_EQ(refusal([] { set_map("ledger", "  ", "x"); }), "Name is empty");
}

TEST_F(Stores, RegisterKeepsConcurrentWriters) {
    // Four threads add ten references each to one file. Reading, changing and writing it must be a
    // single step under a lock; otherwise two writers could start from the same content and the
    // later one would drop the other's entry.
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([t] {
            for (int i = 0; i < 10; ++i)
                mark_posted('C' + std::to_string(t), 'R' + std::to_string(i), Json{{"at", "2024-01-01T00:00:0" + std::to_string(i % 10)}});
        });
    for (auto& t : ts) t.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(posted('C' + std::to_string(t)).size(), 10u);
    // Newest first by "at": R9 carries second 09, the latest. The reference, which is the key in
    // the register, is put in front of the entry as ref_id.
    Json recent = recent_posted("C0", 3);
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0]["ref_id"], "R9");
    EXPECT_EQ(recent[0].begin().key(), "ref_id");
    EXPECT_TRUE(recent_posted("nobody").empty());
}

// A restore merges the register instead of rewinding it: a reference posted
// after the backup stays posted, an open intent keeps the dates of every
// attempt, and what the backup alone holds comes in; also when the restore
// fails half-way, and for a restore finished at the next start.
TEST_F(Stores, ARestoreMergesTheRegisterOfPostedReferences) {
    entries::set_log_dir(dir.path() / "data");
    const Json done{{"at", "2024-06-10T10:00:00"}, {"tally_id", 7}};
    // An open intent is an entry whose outcome is unknown, with one send that records the date to
    // look for. The backup and the live register hold different dates for X3, so a right merge
    // ends with two sends.
    auto open = [](const char* date) {
        return Json{{"at", "2024-06-10T11:00:00"}, {"state", "unknown"},
                    {"sends", Json::array({Json{{"at", "2024-06-10T11:00:00"}, {"find", Json{{"date", date}}}}})}};
    };
    const Json backup{{"Demo", Json{{"X1", done}, {"X3", open("2024-06-05")}, {"X4", done}}}};
    mark_posted("Demo", "X1", done);
    mark_posted("Demo", "X2", done);
    mark_posted("Demo", "X3", open("2024-06-06"));
    // Kept so that both cases start from the same register; the first case leaves a merged one
    // behind.
    const Json live = read_store(posted_file(), Json::object());

    struct Case {
        const char* what;
        bool fails;
    };
    for (const Case& c : {Case{"restored", false}, Case{"failed half-way", true}}) {
        SCOPED_TRACE(c.what);
        write_store(posted_file(), live);
        std::vector<std::string> lines;
        auto restore = [&] {
            lines = keep_known_across([&] {
                write_store(posted_file(), backup);
                // Thrown after the register has been overwritten, so the merge has to happen on
                // the way out of a failed restore too, and the exception must still reach the
                // caller.
                if (c.fails) throw std::runtime_error("cut");
            });
        };
        if (c.fails) {
            EXPECT_THROW(restore(), std::runtime_error);
        } else {
            restore();
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0], "Kept from before the restore, known to be in Tally and not sent again: 2 posted references");
        }
        const Json now = posted("Demo");
        // X1 is in both registers, X2 only in the live one and X4 only in the backup; all three
        // must end as settled.
        for (const char* ref : {"X1", "X2", "X4"}) EXPECT_TRUE(now.contains(ref) && settled(now[ref])) << ref;
        ASSERT_TRUE(now.contains("X3"));
        EXPECT_EQ(now["X3"]["sends"].size(), 2u) << now["X3"];
    }

    // Finished at the next start: the old content waits beside the new.
    const fs::path aside = dir.path() / "aside.json";
    write_store(aside, live);
    write_store(posted_file(), backup);
    carry_posted(aside, posted_file());
    EXPECT_TRUE(settled(posted("Demo")["X2"]));
    EXPECT_EQ(posted("Demo")["X3"]["sends"].size(), 2u);
    // An empty path means nothing was set aside, and the register must stay as it is.
    carry_posted(fs::path(), posted_file());
    EXPECT_TRUE(settled(posted("Demo")["X2"]));
    entries::set_log_dir({});
}

TEST_F(Stores, ReservationsAreExclusive) {
    // A reservation belongs to company and reference together: a second claim on C/R1 is busy,
    // while D may still take its own R1.
    EXPECT_EQ(reserve_ref("C", "R1"), Reservation::ok);
    EXPECT_EQ(reserve_ref("C", "R1"), Reservation::busy);
    EXPECT_EQ(reserve_ref("D", "R1"), Reservation::ok);
    // Given back first, so that the answer "posted" below comes from the register and not from a
    // reservation still held.
    release_ref("C", "R1");
    mark_posted("C", "R1", Json{{"at", "x"}});
    EXPECT_EQ(reserve_ref("C", "R1"), Reservation::posted);
    release_ref("D", "R1");
}

TEST_F(Stores, Inbox) {
    EXPECT_TRUE(inbox_list().empty());
    // Neither listing an empty inbox nor refusing a delivery may create the folder.
    EXPECT_FALSE(fs::exists(inbox_dir()));
    try {
        inbox_add(Json::object());
        FAIL();
    } catch (const EntryError& e) {
        EXPECT_STREQ(e.what(), "JSON has no 'ledgers' and no 'vouchers'");
    }
    EXPECT_FALSE(fs::exists(inbox_dir()));
    // A bare list is taken as vouchers, which gives 0 ledgers and 2 vouchers, with "API" as source
    // and no company. The payload is stored as sent, not wrapped.
    Json list = Json::parse(R"([{"lines":[]},{"lines":[]}])");
    Json a = inbox_add(list);
    EXPECT_EQ(a["source"], "API");
    EXPECT_TRUE(a["company"].is_null());
    EXPECT_EQ(a["counts"], (Json{{"ledgers", 0}, {"vouchers", 2}}));
    EXPECT_EQ(a["payload"], list);
    // 14 digits, a hyphen and 6 more characters make 21, the form of the id 20240101000000-abcdef
    // used below.
    EXPECT_EQ(a["id"].get<std::string>().size(), 21u);
    // A blank source in the delivery counts as none, so the name passed by the caller is used.
    Json b = inbox_add(Json{{"source", "  "}, {"company", "Demo"}, {"vouchers", Json::array({Json::object({{"x", 1}})})}}, "Acme ERP");
    EXPECT_EQ(b["source"], "Acme ERP");
    util::write_atomic(inbox_dir() / "zzzz.json.tmp", "x");
    Json l = inbox_list();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_FALSE(l[0].contains("payload"));
    EXPECT_EQ(inbox_list(2).size(), 1u);  // the stray file counts against the limit

    auto verr = [](auto f) {
        try {
            f();
        } catch (const ValidationError& e) {
            return std::string(e.what());
        }
        return std::string("(accepted)");
    };
    // An id becomes part of a file name, so separators, dots and spaces are refused before the
    // disk is looked at.
    for (const char* id : {"", "a/b", "a.b", "a b"}) EXPECT_EQ(verr([&] { inbox_get(id); }), "Wrong inbox id") << id;
    EXPECT_EQ(verr([] { inbox_get("20240101000000-abcdef"); }), "This data was not found in the Inbox");
    // The status is checked before the item is looked up, so an id that is not there still gives
    // this text.
    EXPECT_EQ(verr([] { inbox_set("nope", "done"); }), "Wrong status");
    std::string id = a["id"];
    inbox_set(id, "rejected");
    Json back = inbox_set(id, "pending");
    EXPECT_EQ(back["status"], "pending");
    // A change of status rewrites the item but must leave its time of receipt and its payload
    // alone.
    EXPECT_EQ(back["received"], a["received"]);
    EXPECT_EQ(back["payload"], list);
}

// A small delivery nested deep grew many times over when stored indented:
// the item is kept about the size it came in, also after its status changes.
TEST_F(Stores, AStoredDeliveryStaysAboutTheSizeItCameIn) {
    // 20,001 zeros inside some 400 brackets come to about 41,000 bytes. Indented by one space a
    // level, each zero would sit on its own line behind about 400 spaces, roughly 8 million bytes
    // in all, far past the limit of about 83,000 checked below.
    std::string zeros = "0";
    for (int i = 0; i < 20000; ++i) zeros += ",0";
    const std::string text =
        R"({"vouchers": [{"x": )" + std::string(400, '[') + zeros + std::string(400, ']') + "}]}";
    Json item = inbox_add(util::parse_json(text));
    const fs::path file = inbox_dir() / (item["id"].get<std::string>() + ".json");
    const auto stored = [&] { return fs::file_size(file); };
    EXPECT_LT(stored(), 2 * text.size() + 1024);
    // The status change writes the file again, so it has to use the compact form as well.
    inbox_set(item["id"], "rejected");
    EXPECT_LT(stored(), 2 * text.size() + 1024);
    EXPECT_EQ(inbox_get(item["id"])["payload"], util::parse_json(text));
}

}  // namespace
}  // namespace zandrel::posting
