// Event lists, user names, counts, review marks and the alert.
#include <gtest/gtest.h>

#include "cctv_env.hpp"
#include "util/errors.hpp"
#include "support/records_changed_count.hpp"

using namespace zandrel;
using zandrel::testing::CctvEnv;

namespace {

// Tests name just the fields that differ from these defaults. Designated initialisers must follow
// the order of declaration, so reordering the fields breaks the lists below.
struct Ev {
    std::string company = "Demo";
    std::string kind = "changed";
    std::string risk = "medium";
    int days_ago = 0;
    std::string user{};
    std::string party = "Ravi";
    double amount = 100;
};

// Writes events directly, stamped days before now.
std::vector<std::int64_t> write(const std::vector<Ev>& evs) {
    std::vector<std::int64_t> ids;
    auto con = cctv::detail::db();
    for (const auto& e : evs) {
        cctv::VoucherPicture p;
        p.date = "2024-06-01";
        p.vtype = "Sales";
        p.vno = "1";
        p.party = e.party;
        p.amount = e.amount;
        // Events of equal age get the same or a later stamp than the one before, so newest first
        // is also highest id first.
        std::string at = cctv::detail::bound_text(e.days_ago);
        // The title is built as kind and company, such as "changed Demo", which the alert test
        // looks for.
        cctv::detail::event(con, e.company, e.kind, e.risk, "g", &p, e.kind + " " + e.company, {"x"}, at);
        // Must be read before another insert on this connection.
        ids.push_back(con.last_insert_rowid());
        if (!e.user.empty()) con.prepare("UPDATE events SET by_user=? WHERE id=?").args(e.user, ids.back()).run();
    }
    return ids;
}

// Keeps the order given, so comparing the result checks sorting as well as membership.
std::vector<std::int64_t> ids_of(const Json& evs) {
    std::vector<std::int64_t> out;
    for (const auto& e : evs) out.push_back(e["id"].get<std::int64_t>());
    return out;
}

}  // namespace

TEST(CctvEvents, FiltersOrderAndDetails) {
    CctvEnv e;
    auto id = write({{.kind = "changed", .user = "Ramesh"},
                     {.company = "Other", .kind = "deleted", .risk = "high"},
                     {.kind = "backdated", .risk = "high", .days_ago = 3, .user = "Kiran"},
                     {.kind = "reload", .risk = "low"},
                     {.kind = "deleted", .risk = "high", .days_ago = 10, .user = "Ramesh"}});
    // The default query keeps id[2] at 3 days and drops id[4] at 10, while 0 days lifts the age
    // limit. The re-load event id[3] is in no expected list.
    struct Case {
        cctv::EventQuery q;
        std::vector<std::int64_t> want;
    } cases[] = {
        {{}, {id[1], id[0], id[2]}},  // same second: newest id first
        {{.days = 0}, {id[1], id[0], id[2], id[4]}},
        {{.company = "Demo"}, {id[0], id[2]}},
        {{.days = 0, .kind = "deleted"}, {id[1], id[4]}},
        {{.risk = "high"}, {id[1], id[2]}},
        {{.days = 0, .user = "Ramesh"}, {id[0], id[4]}},
        {{.days = 0, .limit = 2}, {id[1], id[0]}},
    };
    for (const auto& c : cases) EXPECT_EQ(ids_of(cctv::events(c.q)), c.want);

    cctv::mark_seen(Json::array({id[0]}), "PC");
    EXPECT_EQ(ids_of(cctv::events({.only_open = true})), (std::vector<std::int64_t>{id[1], id[2]}));

    Json ev = cctv::events({.company = "Demo", .kind = "backdated"}).at(0);
    EXPECT_EQ(ev["details"], Json({"x"}));
    std::vector<std::string> keys;
    for (auto& [k, v] : ev.items()) keys.push_back(k);
    // A field added to an event or dropped from it fails here. The first and last keys also pin
    // the order, which is not alphabetical.
    EXPECT_EQ(keys.size(), 18u);
    EXPECT_EQ(keys.front(), "id");
    EXPECT_EQ(keys.back(), "by_user");
    {
        auto con = cctv::detail::db();
        con.exec("UPDATE events SET details=NULL");
    }
    // Missing details come out as an empty list, not as null, so a caller can loop over them.
    EXPECT_EQ(cctv::events().at(0)["details"], Json::array());

    EXPECT_EQ(cctv::users(), (std::vector<std::string>{"Kiran", "Ramesh"}));
    EXPECT_EQ(cctv::users(5), (std::vector<std::string>{"Kiran", "Ramesh"}));
    // Ramesh has an event from today, but Kiran's is 3 days old and falls outside one day.
    EXPECT_EQ(cctv::users(1), (std::vector<std::string>{"Ramesh"}));
}

TEST(CctvEvents, SummaryCounts) {
    CctvEnv e;
    Json empty = cctv::summary();
    // Comparing the dumped text checks that each key is present at zero, and the order of the
    // keys.
    EXPECT_EQ(empty.dump(), R"({"changed":0,"deleted":0,"backdated":0,"cancelled":0,"below_cost":0,"total":0,"open":0,"open_high":0})");
    auto id = write({{.kind = "changed"},
                     {.kind = "deleted", .risk = "high"},
                     {.kind = "changed", .risk = "low"},
                     {.kind = "reload", .risk = "low"},
                     {.company = "Other", .kind = "cancelled", .risk = "high"},
                     {.kind = "backdated", .risk = "high", .days_ago = 5}});
    cctv::mark_seen(Json::array({id[1]}), "PC");
    Json all = cctv::summary();
    // The day window limits the kind counts but not the open ones: id[5], 5 days old, is missing
    // from backdated yet counted as open. Low risk is not counted as open, so id[0], id[4] and
    // id[5] make 3, the last two of them high.
    EXPECT_EQ(all.dump(), R"({"changed":2,"deleted":1,"backdated":0,"cancelled":1,"below_cost":0,"total":4,"open":3,"open_high":2})");
    Json demo7 = cctv::summary("Demo", 7);
    // Seven days bring id[5] into the kind counts and the company filter drops id[4], so the total
    // stays 4. Open falls to id[0] and id[5].
    EXPECT_EQ(demo7.dump(), R"({"changed":2,"deleted":1,"backdated":1,"cancelled":0,"below_cost":0,"total":4,"open":2,"open_high":1})");
}

TEST(CctvEvents, MarkSeenOnceAllOrNothing) {
    CctvEnv e;
    auto id = write({{}, {}, {}});
    zandrel::testing::RecordsChangedCount changed;  // a review mark asks for a backup soon
    EXPECT_EQ(cctv::mark_seen(Json::array(), "PC"), Json({{"ok", true}, {"done", 0}}));
    EXPECT_EQ(cctv::mark_seen(nullptr, "PC")["done"], 0);
    EXPECT_EQ(changed.calls, 0);
    std::string note(350, 'n');
    // An id may be a number or its digits as text, and the unknown 999 is passed over, so 2 of the
    // 3 are marked. The whole list makes one change call, not one for each id.
    EXPECT_EQ(cctv::mark_seen(Json::array({id[0], std::to_string(id[1]), 999}), "PC", note)["done"], 2);
    EXPECT_EQ(changed.calls, 1);
    // The first mark stands: a second one counts nothing, and the name and note checked below are
    // still the first ones, with the note cut from 350 to 300 characters.
    EXPECT_EQ(cctv::mark_seen(Json::array({id[0]}), "Asha (Kivo Z)", "again")["done"], 0);
    EXPECT_EQ(changed.calls, 1);
    Json ev = cctv::events().back();
    EXPECT_EQ(ev["id"], id[0]);
    EXPECT_EQ(ev["seen"], 1);
    EXPECT_EQ(ev["seen_by"], "PC");
    EXPECT_EQ(ev["seen_note"], std::string(300, 'n'));
    // A bad id marks nothing at all.
    for (const Json& bad : {Json("abc"), Json(nullptr), Json::array({1})})
        EXPECT_THROW(cctv::mark_seen(Json::array({id[2], bad}), "PC"), ValidationError);
    // The valid id[2] came before the bad entry in each list and is still unmarked. It is at the
    // front because the list runs newest first.
    EXPECT_EQ(cctv::events().front()["seen"], 0);
}

TEST(CctvEvents, Alert) {
    CctvEnv e;
    EXPECT_EQ(cctv::alert("Demo").count, 0);
    EXPECT_EQ(cctv::alert("Demo").severity, "warn");
    std::vector<Ev> evs(150, Ev{});
    // This event and the next two must not count: one is low risk, one is 8 days old and one
    // belongs to another company.
    evs.push_back({.risk = "low"});
    evs.push_back({.days_ago = 8});
    evs.push_back({.company = "Other", .risk = "high"});
    write(evs);
    cctv::Alert a = cctv::alert("Demo");
    EXPECT_EQ(a.count, 150);
    // The rows stop at 100 while count still gives the full 150.
    EXPECT_EQ(a.rows.size(), 100u);
    EXPECT_EQ(a.severity, "warn");
    write({{.risk = "high", .party = "", .amount = 0}});
    a = cctv::alert("Demo");
    // A single open high-risk event is enough to raise the severity. The one of the other company
    // above did not.
    EXPECT_EQ(a.severity, "critical");
    Json row = a.rows[0];
    EXPECT_EQ(row.size(), 5u);
    // The time is cut to the minute: 10 characters of date, a space and 5 of time make 16.
    EXPECT_EQ(row[0].get<std::string>().size(), 16u);
    EXPECT_EQ(row[0].get<std::string>()[10], ' ');
    EXPECT_EQ(row[1], "changed Demo");
    EXPECT_EQ(row[2], "");
    EXPECT_EQ(row[3], 0);
    EXPECT_EQ(row[4], "2024-06-01");
    EXPECT_EQ(a.to_json()["link"], "/cctv");
}
