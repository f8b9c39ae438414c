// The phone entry store and the phone companion settings.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "mobile_fixture.hpp"
#include "util/files.hpp"
#include "support/records_changed_count.hpp"

namespace zandrel::mobile {
namespace {

using testing::PhoneData;

// Holds the columns a caller gives, with updated equal to created. pushed and rev are left out
// because the store adds them itself.
Json row(const std::string& id, const std::string& created, const std::string& status, const std::string& device = "d1") {
    return Json{{"id", id},          {"device_id", device}, {"by_name", "Shop"}, {"role", "salesman"},
                {"created", created}, {"company", "Acme"},   {"entry", Json{{"type", "receipt"}}},
                {"status", status},  {"message", ""},       {"vno", ""},
                {"updated", created}, {"approved_by", nullptr}};
}

std::vector<std::string> ids(const Json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["id"].get<std::string>());
    return out;
}

// add_entry() returns false and changes nothing when the id is already stored. The dates are out
// of step with the insert order a, b, c, d, so newest first has to come from created, which gives
// d, b, c, a.
TEST(EntryStore, ListsNewestFirstWithStatusDeviceAndLimit) {
    PhoneData data;
    testing::RecordsChangedCount changed;  // a phone entry asks for a backup soon
    EXPECT_TRUE(add_entry(row("a", "2026-01-01T10:00:00", kWaiting)));
    EXPECT_EQ(changed.calls, 1);
    EXPECT_TRUE(add_entry(row("b", "2026-01-03T10:00:00", kApproved, "d2")));
    EXPECT_TRUE(add_entry(row("c", "2026-01-02T10:00:00", kApproved)));
    EXPECT_TRUE(add_entry(row("d", "2026-01-04T10:00:00", kPosted)));
    // Delivered twice, stored once: the first delivery's row stays.
    EXPECT_FALSE(add_entry(row("a", "2026-02-01T10:00:00", kApproved)));

    // An empty status list or an empty device means no filter on it. The limit counts from the
    // newest end: 2 leaves d (4 January) and b (3 January).
    struct Case {
        std::vector<std::string> status;
        std::string device;
        std::int64_t limit;
        std::vector<std::string> want;
    } cases[] = {
        {{}, "", 200, {"d", "b", "c", "a"}},
        {{"approved"}, "", 200, {"b", "c"}},
        {{"approved", "posted"}, "", 200, {"d", "b", "c"}},
        {{}, "d1", 200, {"d", "c", "a"}},
        {{"approved"}, "d1", 200, {"c"}},
        {{}, "", 2, {"d", "b"}},
        {{"rejected"}, "", 200, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids(list_entries(c.status, c.device, c.limit)), c.want);

    Json a = get_entry("a");
    EXPECT_EQ(a["created"], "2026-01-01T10:00:00");
    EXPECT_EQ(a["entry"], (Json{{"type", "receipt"}}));
    EXPECT_EQ(a["pushed"], 0);
    EXPECT_TRUE(a["approved_by"].is_null());
    // The keys are compared as a list, so their order counts as well as their names. A new column
    // in the row has to be added here.
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "device_id", "by_name", "role", "created", "company", "entry",
                                              "status", "message", "vno", "updated", "approved_by", "pushed", "rev"}));
    EXPECT_TRUE(get_entry("zz").is_null());
}

TEST(EntryStore, DefaultLimitIsTwoHundredNewest) {
    PhoneData data;
    {
        Db con = open_store();
        util::sql::Transaction tx(con);
        auto st = con.prepare("INSERT INTO entries(id, created, status, entry) VALUES (?,?,?,?)");
        for (int i = 0; i < 230; ++i) {
            char created[32];
            // Every row gets a different second, so the order by created has no ties: 229 becomes
            // 10:03:49 and 30 becomes 10:00:30.
            std::snprintf(created, sizeof created, "2026-01-01T10:%02d:%02d", i / 60, i % 60);
            st.reset();
            st.args(std::to_string(i), std::string(created), std::string(kApproved),
                    std::string(i == 229 ? "" : "{}"));
            st.run();
        }
        tx.commit();
    }
    // No limit is passed, so of the rows 0 to 229 the newest 200 come back, 229 down to 30.
    Json rows = list_entries({kApproved});
    ASSERT_EQ(rows.size(), 200u);
    EXPECT_EQ(rows[0]["id"], "229");
    EXPECT_EQ(rows[199]["id"], "30");
    // An empty entry column reads as an empty object.
    EXPECT_EQ(rows[0]["entry"], Json::object());
}

// rev is the version of a row: a change through set_entry() raises it by one and clears pushed.
// mark_pushed() takes pairs of id and rev and marks a row only while its rev is still the one
// sent, so a change made during a push is not taken as sent.
TEST(EntryStore, SetClearsPushedRaisesRevAndRefusesOtherColumns) {
    PhoneData data;
    add_entry(row("a", "2026-01-01T10:00:00", kWaiting));
    Json before = get_entry("a");
    ASSERT_EQ(mark_pushed({{"a", before["rev"].get<std::int64_t>()}}), 1);
    EXPECT_EQ(get_entry("a")["pushed"], 1);

    // pushed and updated are accepted here but not used as given: the store writes pushed 0 and
    // its own time, 19 characters long.
    set_entry("a", Json{{"status", kApproved}, {"approved_by", "Owner"}, {"pushed", 1}, {"updated", "x"}});
    Json after = get_entry("a");
    EXPECT_EQ(after["status"], kApproved);
    EXPECT_EQ(after["approved_by"], "Owner");
    EXPECT_EQ(after["pushed"], 0);
    EXPECT_NE(after["updated"], "x");
    EXPECT_EQ(after["updated"].get<std::string>().size(), 19u);
    EXPECT_EQ(after["rev"].get<std::int64_t>(), before["rev"].get<std::int64_t>() + 1);

    // An entry given as an object is stored as its JSON text.
    set_entry("a", Json{{"entry", Json{{"type", "payment"}, {"amount", 5}}}});
    EXPECT_EQ(get_entry("a")["entry"], (Json{{"type", "payment"}, {"amount", 5}}));

    // A push that sent an older state does not mark the newer one, even
    // within the same second.
    EXPECT_EQ(mark_pushed({{"a", after["rev"].get<std::int64_t>()}}), 0);
    EXPECT_EQ(get_entry("a")["pushed"], 0);
    EXPECT_EQ(unpushed_entries().size(), 1u);

    // A key that is not a changeable column throws. id is one such key, and so is text that holds
    // SQL.
    EXPECT_THROW(set_entry("a", Json{{"id", "b"}}), std::invalid_argument);
    EXPECT_THROW(set_entry("a", Json{{"status; DROP TABLE entries", "x"}}), std::invalid_argument);
    set_entry("nope", Json{{"status", kPosted}});  // no row: nothing happens
    EXPECT_TRUE(get_entry("nope").is_null());
    EXPECT_EQ(count_by_status(), (Json{{"approved", 1}}));
}

TEST(EntryStore, ConditionalSetLetsExactlyOneRacerWin) {
    PhoneData data;
    add_entry(row("a", "2026-01-01T10:00:00", kApproved));
    std::atomic<int> wins{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 8; ++i)
        ts.emplace_back([&, i] {
            // True means this thread made the change. The status is tested and written as one
            // step: the first thread turns approved into posted, and the other seven then find no
            // approved row.
            if (set_entry_if("a", {kApproved}, Json{{"status", kPosted}, {"message", "by " + std::to_string(i)}}))
                ++wins;
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(wins.load(), 1);
    EXPECT_EQ(get_entry("a")["status"], kPosted);
    EXPECT_FALSE(set_entry_if("a", {kWaiting, kFailed}, Json{{"status", kApproved}}));
    EXPECT_TRUE(set_entry_if("a", {kPosted}, Json{{"message", "again"}}));
}

// The defaults are compared as one text, so key order and spacing are fixed here along with the
// values.
TEST(PhoneSettings, DefaultsAndStoredValues) {
    PhoneData data;
    EXPECT_EQ(util::dump(settings()),
              R"({"enabled": true, "owner_auto": true, "company": "", "state": "", "gst": {}, "vtypes": {}, )"
              R"("ledgers": {}, "snap_minutes": 15, "post_seconds": 20, "companies": null})");

    // Numbers are read leniently: "30" and 30.5 both give 30, while "fast" and null give the
    // default 20. companies must be a list, or it reads as null. An unknown key is dropped, and a
    // file that is no object or no JSON gives the defaults.
    struct Case {
        const char* file;
        const char* key;
        Json want;
    } cases[] = {
        {R"({"snap_minutes": "30"})", "snap_minutes", 30},
        {R"({"snap_minutes": 30.5})", "snap_minutes", 30},
        {R"({"post_seconds": "fast"})", "post_seconds", 20},
        {R"({"post_seconds": null})", "post_seconds", 20},
        {R"({"companies": "Acme"})", "companies", nullptr},
        {R"({"companies": ["Acme", "Beta"]})", "companies", Json::array({"Acme", "Beta"})},
        {R"({"gst": {"cgst9": "CGST Payable"}})", "gst", Json{{"cgst9", "CGST Payable"}}},
        {R"({"enabled": false, "other": 1})", "enabled", false},
        {R"([1, 2])", "enabled", true},
        {R"({not json)", "snap_minutes", 15},
    };
    for (const auto& c : cases) {
        data.dir().write("mobile_settings.json", c.file);
        Json s = settings();
        EXPECT_EQ(s[c.key], c.want) << c.file;
        EXPECT_EQ(s.size(), 10u) << c.file;
    }
}

// save_settings() lays the given keys over those in the file, writes the known ones back and
// returns the saved record. So company stays, while bogus from the call and extra from the file
// both disappear.
TEST(PhoneSettings, SaveKeepsOtherKeysDropsUnknownAndKeepsBadFileAside) {
    PhoneData data;
    data.dir().write("mobile_settings.json", R"({"company": "Acme", "state": "गुजरात", "extra": 1})");
    Json rec = save_settings(Json{{"snap_minutes", 5}, {"bogus", true}});
    EXPECT_EQ(rec["company"], "Acme");
    EXPECT_EQ(rec["snap_minutes"], 5);
    EXPECT_FALSE(rec.contains("bogus"));
    std::string text = data.dir().read("mobile_settings.json");
    EXPECT_EQ(text.find("extra"), std::string::npos);
    EXPECT_NE(text.find("\"state\": \"गुजरात\""), std::string::npos);  // non-ASCII kept
    EXPECT_NE(text.find("\n \"enabled\": true"), std::string::npos);  // indent 1
    EXPECT_EQ(settings(), rec);
    EXPECT_FALSE(std::filesystem::exists(data.dir() / "mobile_settings.json.tmp"));

    // Values are stored as given.
    EXPECT_EQ(save_settings(Json{{"post_seconds", "x"}})["post_seconds"], "x");

    // A damaged file is kept aside, not written over.
    data.dir().write("mobile_settings.json", "{broken");
    save_settings(Json{{"company", "Beta"}});
    int bad = 0;
    for (const auto& f : std::filesystem::directory_iterator(data.dir().path()))
        if (f.path().filename().string().rfind("mobile_settings.json.bad", 0) == 0) {
            ++bad;
            EXPECT_EQ(util::read_file(f.path()).value_or(""), "{broken");
        }
    EXPECT_EQ(bad, 1);
    EXPECT_EQ(settings()["company"], "Beta");
}

// Each thread saves its own key. A save rewrites the whole file, so two saves that both read
// before either wrote would put back an old value of the other key. Both keys must end at 39, the
// last i.
TEST(PhoneSettings, ConcurrentSavesLoseNoKey) {
    PhoneData data;
    const char* keys[] = {"company", "state"};
    std::vector<std::thread> ts;
    for (int t = 0; t < 2; ++t)
        ts.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) save_settings(Json{{keys[t], std::to_string(i)}});
        });
    for (auto& t : ts) t.join();
    Json s = settings();
    EXPECT_EQ(s["company"], "39");
    EXPECT_EQ(s["state"], "39");
}

// settings_for() takes a company and the main company. When they differ it blanks state, gst,
// vtypes and ledgers, which hold the main company's choices, and leaves enabled as it was.
TEST(PhoneSettings, PerCompanyViewKeepsChoicesForTheMainCompanyOnly) {
    PhoneData data;
    save_settings(Json{{"state", "Gujarat"},
                       {"gst", Json{{"igst", "IGST Out"}}},
                       {"vtypes", Json{{"sales", "Tax Invoice"}}},
                       {"ledgers", Json{{"cash", "Till"}}}});
    // Letter case is ignored, and an empty name on either side counts as the main company. Beta
    // against Acme is the one pair here that loses the choices.
    struct Case {
        const char* comp;
        const char* main;
        bool kept;
    } cases[] = {{"Acme", "acme", true}, {"Acme", "", true}, {"", "Acme", true}, {"Beta", "Acme", false}};
    for (const auto& c : cases) {
        Json s = settings_for(c.comp, c.main);
        EXPECT_EQ(s["state"], c.kept ? "Gujarat" : "") << c.comp << "/" << c.main;
        EXPECT_EQ(s["gst"].empty(), !c.kept);
        EXPECT_EQ(s["vtypes"].empty(), !c.kept);
        EXPECT_EQ(s["ledgers"].empty(), !c.kept);
        EXPECT_TRUE(s["enabled"].get<bool>());
    }
}

// Off can be stored as false, null, 0, "", "no" or "off", and a missing key reads as false too.
TEST(PhoneSettings, FlagReadsStoredYesNoValues) {
    struct Case {
        Json v;
        bool want;
    } cases[] = {{true, true}, {false, false}, {nullptr, false}, {0, false}, {1, true},
                 {"no", false}, {"off", false}, {"yes", true}, {"", false}};
    for (const auto& c : cases) EXPECT_EQ(flag(Json{{"enabled", c.v}}, "enabled"), c.want) << c.v.dump();
    EXPECT_FALSE(flag(Json::object(), "enabled"));
}

}  // namespace
}  // namespace zandrel::mobile
