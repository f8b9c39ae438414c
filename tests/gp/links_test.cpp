// Cost links set by hand: the lot chooser, the checks of a choice, the file,
// and how the replay applies a link and ends its hold on the lots.
#include <gtest/gtest.h>

#include "gp_books.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "support/records_changed_count.hpp"

using namespace zandrel;
using namespace zandrel::gp;
using zandrel::testing::GpBooks;

namespace {

// Runs the gross-profit cost links against small sets of books built in a temporary folder. A
// choice goes through save_link into the links file, comes back through links and lots_for, and is
// applied by the replay, which costs each sale line from its linked lots first and by FIFO for the
// rest. A lot or sale line is named by a key of voucher id, item and number, such as s1|Widget|1.
// The table of replay cases skips the file and hands its links straight to the run, so a failure
// there points to the replay and not to saving.
const char* const kCompany = "Shree Traders";

// Here qty is the quantity of the sale when the link was made, not the sum of the chosen parts.
// The replay compares it with the sale as it stands now: a link made for 10 on a sale of 8 gives
// the line the mark "changed".
Json link(Json alloc, double qty) { return Json{{"alloc", std::move(alloc)}, {"qty", qty}}; }

// Opening 4 at 12.5, P-12 of 6 at 50, a sale of 5, a purchase after it.
struct Shop : GpBooks {
    // The opening stock is given as quantity and value, so 4 for 50 makes a rate of 12.5. Up to
    // the sale date there are 4 + 6 = 10 units for a sale of 5, so a refusal in these tests comes
    // from the choice and not from lack of stock.
    Shop() {
        opening("Widget", 4, 50);
        buy("p12", "2024-04-01", "Mehta", "Widget", 6, 50, "P-12");
        sell("s1", "2024-04-05", "Ravi", "Widget", 5, 70, "S-1");
        buy("p13", "2024-04-08", "Shah", "Widget", 10, 55, "P-13");
        // A purchase line without quantity or rate. The chooser must still list it among the later
        // purchases, with zeros.
        line("p14", "2024-04-09", "Purchase", "Shah", "Widget", 0, 0, "in", "P-14");
    }
    // Gives back either the answer as JSON text or the message of the ValidationError, so a test
    // compares accepted and refused choices in the same way. Other exceptions pass through and
    // fail the test.
    std::string save(const Json& alloc) {
        try {
            return save_link(con, dir.path(), kCompany, "s1|Widget|1", alloc, "PC").dump();
        } catch (const ValidationError& e) {
            return e.what();
        }
    }
};

}  // namespace

// Compares the whole answer as text, so the order of the fields and of the lots counts too. The
// last rate is 50 from P-12, the newest purchase up to the sale date, and not 55 from P-13, which
// comes three days later.
TEST(GpLinks, TheLotChooser) {
    Shop b;
    Json info = lots_for(b.con, b.dir.path(), kCompany, "s1|Widget|1");
    ASSERT_TRUE(info["ok"].get<bool>()) << info.dump();
    EXPECT_EQ(info.dump(),
              R"({"ok":true,"key":"s1|Widget|1","date":"2024-04-05","vno":"S-1","party":"Ravi","item":"Widget",)"
              R"("qty":5.0,"sale_rate":70.0,"lots":[)"
              R"({"lot":"OPEN|Widget","kind":"Opening","vno":"Opening stock","date":"","party":"","rate":12.5,"available":4.0,"chosen":0.0},)"
              R"({"lot":"p12|Widget|1","kind":"Purchase","vno":"P-12","date":"2024-04-01","party":"Mehta","rate":50.0,"available":6.0,"chosen":0.0}],)"
              R"("rates":[],"last_rate":50.0,"later":[)"
              R"({"vno":"P-13","date":"2024-04-08","party":"Shah","qty":10.0,"rate":55.0},)"
              R"({"vno":"P-14","date":"2024-04-09","party":"Shah","qty":0.0,"rate":0.0}]})");
    // A purchase of the sale's own day is one of its lots, not also a later one.
    GpBooks same_day;
    // The sale is entered before the purchase, yet the purchase still counts as a lot: on one day
    // the order of entry does not shut it out.
    same_day.sell("s1", "2024-04-05", "Ravi", "W", 2, 70).buy("p1", "2024-04-05", "Mehta", "W", 3, 50);
    Json own = lots_for(same_day.con, same_day.dir.path(), kCompany, "s1|W|1");
    ASSERT_EQ(own["lots"].size(), 1u) << own.dump();
    EXPECT_EQ(own["lots"][0]["lot"], "p1|W|1");
    EXPECT_EQ(own["later"], Json::array());

    // The third key does exist in the books, but it belongs to a purchase. It must be answered
    // like a key that is gone, because only sale lines can be linked.
    struct Case {
        std::string key, error;
    } gone[] = {
        {"", "Sale line not found"},
        {"nope|Widget|1", "That sale line is not in Tally any more - please refresh the report"},
        {"p12|Widget|1", "That sale line is not in Tally any more - please refresh the report"},  // a receipt
    };
    for (const auto& c : gone)
        EXPECT_EQ(lots_for(b.con, b.dir.path(), kCompany, c.key), (Json{{"ok", false}, {"error", c.error}})) << c.key;
}

// Each check of a choice, in the order they are made; a refused choice
// leaves the file as it was.
TEST(GpLinks, ChecksOfAChoice) {
    Shop b;
    // In the last two rows each part is acceptable alone and only the sum is wrong: 4 from the
    // opening stock and 1.001 from P-12 both fit their lots, but 5.001 is a thousandth over the
    // sale of 5. The rate of 1000000000.01 is just past the highest one allowed, which the next
    // test saves.
    struct Case {
        Json alloc;
        std::string answer;
    } cases[] = {
        {Json::parse(R"([{"lot":"p12|Widget|1","qty":7}])"),
         "P-12 has only 6 left at that time - change the other sales that use it first, or take less"},
        {Json::parse(R"([{"lot":"OPEN|Widget","qty":4.5}])"),
         "Opening stock has only 4 left at that time - change the other sales that use it first, or take less"},
        {Json::parse(R"([{"lot":"p13|Widget|1","qty":1}])"),
         "That purchase is not there for this item (or is after the sale date)"},
        {Json::parse(R"([{"lot":"","qty":2}])"), "That purchase is not there for this item (or is after the sale date)"},
        {Json::parse(R"([{"lot":"RATE","qty":1}])"), "Type the cost rate as a number"},
        {Json::parse(R"([{"lot":"RATE","qty":1,"rate":"twelve"}])"), "Type the cost rate as a number"},
        {Json::parse(R"([{"lot":"RATE","qty":1,"rate":"nan"}])"), "Type the cost rate as a number"},
        {Json::parse(R"([{"lot":"RATE","qty":1,"rate":"inf"}])"), "Type the cost rate as a number"},
        {Json::parse(R"([{"lot":"RATE","qty":1,"rate":-1}])"), "The cost rate does not look right"},
        {Json::parse(R"([{"lot":"RATE","qty":1,"rate":1000000000.01}])"), "The cost rate does not look right"},
        {Json::parse(R"([{"lot":"RATE","qty":"x","rate":1}])"), "Type the quantity as a number"},
        {Json::parse(R"([{"lot":"OPEN|Widget","qty":4},{"lot":"p12|Widget|1","qty":1.001}])"),
         "You chose 5.001 but the sale is 5 only"},
        {Json::parse(R"([{"lot":"p12|Widget|1","qty":3},{"lot":"RATE","qty":2.5,"rate":1}])"),
         "You chose 5.5 but the sale is 5 only"},
    };
    // All the cases share one shop. That works because each of them is refused, so none leaves a
    // link behind that would change what the next one finds.
    for (const auto& c : cases) EXPECT_EQ(b.save(c.alloc), c.answer) << c.alloc.dump();
    // No save has succeeded yet, so the file must not even have been created.
    EXPECT_FALSE(std::filesystem::exists(links_file(b.dir.path())));
}

TEST(GpLinks, SavedLinksCostTheLineAndCanBeRemoved) {
    Shop b;
    util::Clock saved = util::clock();
    // The clock stands still for the three saves below. EXPECT checks carry on after a mismatch,
    // so the line that puts the clock back is still reached; an ASSERT between the two would
    // return past it.
    util::clock() = [] { return std::chrono::system_clock::from_time_t(1712300000); };
    zandrel::testing::RecordsChangedCount changed;  // a cost link asks for a backup soon
    // Quantities to 3 decimals and rates to 4; an empty lot with a rate is a
    // typed rate; a rate of 0 and of exactly a hundred crore pass.
    EXPECT_EQ(b.save(Json::parse(R"([{"lot":"p12|Widget|1","qty":2.0004},{"lot":"","qty":"1","rate":"12.34567"},)"
                                 R"({"lot":"RATE","qty":1,"rate":0},{"lot":"OPEN|Widget","qty":0},{"lot":"x","qty":-1}])")),
              R"({"ok":true,"manual":true,"chosen":4.0,"fifo":1.0})");
    // The parts add up to 2 + 1 + 1 = 4, which leaves 5 - 4 = 1 for FIFO. The parts of 0 and -1
    // are dropped before their lots are looked up, otherwise the unknown lot x would have been
    // refused. The whole save reports one change, not one for each part.
    EXPECT_EQ(changed.calls, 1);
    EXPECT_EQ(b.save(Json::parse(R"([{"lot":"RATE","qty":0.5,"rate":1000000000}])")),
              R"({"ok":true,"manual":true,"chosen":0.5,"fifo":4.5})");
    // A save replaces the earlier choice for that sale line and does not add to it: the half unit
    // at the highest rate is gone from the stored link below.
    EXPECT_EQ(b.save(Json::parse(R"([{"lot":"p12|Widget|1","qty":2},{"lot":"","qty":"1","rate":"12.34567"},)"
                                 R"({"lot":"RATE","qty":1,"rate":0}])")),
              R"({"ok":true,"manual":true,"chosen":4.0,"fifo":1.0})");
    util::clock() = saved;
    Json stored = links(b.dir.path(), kCompany);
    // Only the length of the time stamp is checked, enough for a date and a time to the second.
    // Its text is then put into the expected JSON as found, so the test does not depend on the
    // time zone of the machine.
    const std::string at = stored["s1|Widget|1"]["at"].get<std::string>();
    EXPECT_EQ(at.size(), 19u);
    EXPECT_EQ(stored.dump(),
              R"({"s1|Widget|1":{"alloc":[{"lot":"p12|Widget|1","qty":2.0},{"lot":"RATE","qty":1.0,"rate":12.3457},)"
              R"({"lot":"RATE","qty":1.0,"rate":0.0}],"qty":5.0,"item":"Widget","vno":"S-1","date":"2024-04-05",)"
              R"("by":"PC","at":")" + at + R"("}})");
    // The chooser shows the saved choice; saving it again passes.
    Json info = lots_for(b.con, b.dir.path(), kCompany, "s1|Widget|1");
    EXPECT_EQ(info["lots"][1]["chosen"], 2.0);
    // The 2 units this link holds itself still count as available, otherwise opening the chooser
    // again would show 4 and the user's own choice would stand in the way of changing it.
    EXPECT_EQ(info["lots"][1]["available"], 6.0);
    // Typed rates have no lot to stand beside, so they come back in a list of their own.
    EXPECT_EQ(info["rates"].dump(), R"([{"qty":1.0,"rate":12.3457},{"qty":1.0,"rate":0.0}])");
    // The two units at typed rates also use up the oldest stock, so the opening 4 are down to 2
    // when the last unit is taken from them by FIFO at 12.5. The text shows the rate to 3
    // decimals, 12.346, while the file keeps 12.3457.
    GpLine l = b.sale("s1|Widget|1", stored);
    EXPECT_EQ(l.manual, "manual");
    EXPECT_EQ(l.source,
              "2 x ₹50 (P-12 01-04-2024) + 1 x ₹12.346 (rate typed by you) + 1 x ₹0 (rate typed by you) + "
              "1 x ₹12.5 (opening stock)");
    // Nothing chosen removes the link; the company's entry stays.
    EXPECT_EQ(b.save(Json::parse(R"([{"lot":"p12|Widget|1","qty":0},{"lot":"p12|Widget|1","qty":""}])")),
              R"({"ok":true,"manual":false,"chosen":0.0,"fifo":5.0})");
    EXPECT_EQ(util::read_file(links_file(b.dir.path())), std::optional<std::string>("{\n \"Shree Traders\": {}\n}"));
}

// How the replay applies links, table by table: the sale lines it costs and
// the texts it gives them.
TEST(GpLinks, TheReplayAppliesLinks) {
    // What one sale line must look like after the replay. No value in manual means the line was
    // costed as if it had no link; pending is the quantity for which no purchase was found.
    struct Want {
        std::string key, source;
        std::optional<std::string> manual;
        double pending;
    };
    struct Case {
        std::string name;
        std::function<void(GpBooks&)> books;
        Json links;
        std::vector<Want> want;
    } cases[] = {
        {"two sales linked to one lot: the later one is short",
         [](GpBooks& b) {
             // The first sale takes 6 of the 10 units in p1, so only 4 of the 6 linked ones are
             // left for the second. The missing 2 come from p2 by FIFO, and the line is marked
             // "short".
             b.buy("p1", "2024-04-01", "M", "W", 10, 10).buy("p2", "2024-04-02", "M", "W", 10, 20);
             b.sell("s1", "2024-04-03", "R", "W", 6, 30).sell("s2", "2024-04-04", "R", "W", 6, 30);
         },
         {{"s1|W|1", link(Json::parse(R"([{"lot":"p1|W|1","qty":6}])"), 6)},
          {"s2|W|1", link(Json::parse(R"([{"lot":"p1|W|1","qty":6}])"), 6)}},
         {{"s1|W|1", "6 x ₹10 (p1 01-04-2024)", "manual", 0},
          {"s2|W|1", "4 x ₹10 (p1 01-04-2024) + 2 x ₹20 (p2 02-04-2024)", "short", 0}}},
        {"a typed rate takes the oldest free stock; the rest is FIFO after it",
         [](GpBooks& b) {
             // The 4 units at the typed rate use up p1, so the other 6 come from p2. If typed
             // units took no stock, p1 would be costed again to a later line.
             b.buy("p1", "2024-04-01", "M", "W", 4, 10).buy("p2", "2024-04-02", "M", "W", 10, 20);
             b.sell("s1", "2024-04-03", "R", "W", 10, 30);
         },
         {{"s1|W|1", link(Json::parse(R"([{"lot":"RATE","qty":4,"rate":15}])"), 10)}},
         {{"s1|W|1", "4 x ₹15 (rate typed by you) + 6 x ₹20 (p2 02-04-2024)", "manual", 0}}},
        {"a typed rate without stock: the next receipt's first units go to nobody",
         [](GpBooks& b) {
             // Of the 8 units in p1 the first 5 stand for the goods already sold at the typed
             // rate. That leaves 3 for the second sale, and its other 2 are estimated at the last
             // rate and stay pending.
             b.sell("s1", "2024-04-01", "R", "W", 5, 30).buy("p1", "2024-04-02", "M", "W", 8, 10);
             b.sell("s2", "2024-04-03", "R", "W", 5, 30);
         },
         {{"s1|W|1", link(Json::parse(R"([{"lot":"RATE","qty":5,"rate":12}])"), 5)}},
         {{"s1|W|1", "5 x ₹12 (rate typed by you)", "manual", 0},
          {"s2|W|1", "3 x ₹10 (p1 02-04-2024) + 2 x ₹10 estimated – purchase not in Tally yet", std::nullopt, 2}}},
        {"links that do not fit are ignored",
         [](GpBooks& b) {
             // None of these links can be used: an unknown lot, a typed part without its rate, a
             // link on a return and one on a line that is not in the books. The sales must come
             // out as plain FIFO with no mark.
             b.buy("p1", "2024-04-01", "M", "W", 10, 10).buy("p2", "2024-04-02", "M", "W", 10, 20);
             b.sell("s1", "2024-04-03", "R", "W", 4, 30).sell("s2", "2024-04-04", "R", "W", 4, 30);
             b.line("r1", "2024-04-04", "Credit Note", "R", "W", 1, 30, "in");
         },
         {{"s1|W|1", link(Json::parse(R"([{"lot":"nowhere","qty":4},{"lot":"RATE","qty":2}])"), 4)},
          {"r1|W|1", link(Json::parse(R"([{"lot":"p2|W|1","qty":1}])"), 1)},
          {"gone|W|1", link(Json::parse(R"([{"lot":"p2|W|1","qty":4}])"), 4)}},
         {{"s1|W|1", "4 x ₹10 (p1 01-04-2024)", std::nullopt, 0}, {"s2|W|1", "4 x ₹10 (p1 01-04-2024)", std::nullopt, 0}}},
        // A link's hold on its lots ends at its sale line, whether it drew on
        // them or not: later sales take that stock by FIFO.
        {"a part the smaller sale no longer needs frees its lot",
         [](GpBooks& b) {
             // The first sale was linked at 10 and is now 8, which p1 covers alone. The 2 units
             // held in p2 must then be free, or the second sale would find only 3 of its 5 there.
             b.buy("p1", "2024-04-01", "M", "W", 8, 10).buy("p2", "2024-04-02", "M", "W", 5, 20);
             b.sell("s1", "2024-04-03", "R", "W", 8, 30).sell("s2", "2024-04-04", "R", "W", 5, 30);
         },
         {{"s1|W|1", link(Json::parse(R"([{"lot":"p1|W|1","qty":8},{"lot":"p2|W|1","qty":2}])"), 10)}},
         {{"s1|W|1", "8 x ₹10 (p1 01-04-2024)", "changed", 0}, {"s2|W|1", "5 x ₹20 (p2 02-04-2024)", std::nullopt, 0}}},
        {"a linked sale now of no quantity frees its lot",
         [](GpBooks& b) {
             // The sale of no quantity gives no line in the result, so only s2 is expected. Its
             // link must still be ended: with 3 units held, s2 would get 5 from p1 and not 8.
             b.buy("p1", "2024-04-01", "M", "W", 8, 10);
             b.line("s1", "2024-04-03", "Sales", "R", "W", 0, 0, "out").sell("s2", "2024-04-04", "R", "W", 8, 30);
         },
         {{"s1|W|1", link(Json::parse(R"([{"lot":"p1|W|1","qty":3}])"), 3)}},
         {{"s2|W|1", "8 x ₹10 (p1 01-04-2024)", std::nullopt, 0}}},
        {"a wholly held lot is passed over, not a wall",
         [](GpBooks& b) {
             // Holds are set before the sales are replayed, so the earlier s1 already finds p1
             // kept for s2 and goes on to p2.
             b.buy("p1", "2024-04-01", "M", "W", 4, 10).buy("p2", "2024-04-02", "M", "W", 6, 20);
             b.sell("s1", "2024-04-03", "R", "W", 3, 30).sell("s2", "2024-04-04", "R", "W", 4, 30);
         },
         {{"s2|W|1", link(Json::parse(R"([{"lot":"p1|W|1","qty":4}])"), 4)}},
         {{"s1|W|1", "3 x ₹20 (p2 02-04-2024)", std::nullopt, 0}, {"s2|W|1", "4 x ₹10 (p1 01-04-2024)", "manual", 0}}},
        {"the held part of a new lot settles no waiting sale",
         [](GpBooks& b) {
             // When p1 arrives, 3 of its 5 units are held for s2, so only 2 go to the sale that
             // was waiting and its other 3 stay without cost.
             b.sell("s1", "2024-04-01", "R", "W", 5, 30).buy("p1", "2024-04-02", "M", "W", 5, 10);
             b.sell("s2", "2024-04-03", "R", "W", 3, 30);
         },
         {{"s2|W|1", link(Json::parse(R"([{"lot":"p1|W|1","qty":3}])"), 3)}},
         {{"s1|W|1", "2 x ₹10 (p1 02-04-2024) + 3 without cost – no purchase in Tally yet", std::nullopt, 3},
          {"s2|W|1", "3 x ₹10 (p1 02-04-2024)", "manual", 0}}},
        {"a lot that comes after its linked sale holds nothing for it",
         [](GpBooks& b) {
             // p3 arrives after s1 and cannot cost it, so s1 falls back to p1. A hold left on p3
             // would leave s2 only 2 of its 4 units.
             b.buy("p1", "2024-04-01", "M", "W", 2, 10).sell("s1", "2024-04-02", "R", "W", 2, 30);
             b.buy("p3", "2024-04-05", "M", "W", 4, 30).sell("s2", "2024-04-06", "R", "W", 4, 40);
         },
         {{"s1|W|1", link(Json::parse(R"([{"lot":"p3|W|1","qty":2}])"), 2)}},
         {{"s1|W|1", "2 x ₹10 (p1 01-04-2024)", "manual", 0}, {"s2|W|1", "4 x ₹30 (p3 05-04-2024)", std::nullopt, 0}}},
    };
    for (const auto& c : cases) {
        GpBooks b;
        c.books(b);
        auto r = b.run("2024-04-01", "2024-04-30", "fifo", c.links);
        std::vector<Want> got;
        for (const auto& l : r.lines)
            if (!l.is_return) got.push_back({l.key, l.source, l.manual, l.pending_qty});
        // Stops before the loop below reads past the shorter list. It also ends the whole test, so
        // the cases after a wrong count are not run.
        ASSERT_EQ(got.size(), c.want.size()) << c.name;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].key, c.want[i].key) << c.name;
            EXPECT_EQ(got[i].source, c.want[i].source) << c.name;
            EXPECT_EQ(got[i].manual, c.want[i].manual) << c.name;
            EXPECT_DOUBLE_EQ(got[i].pending, c.want[i].pending) << c.name;
        }
        // Under the other methods no line says it was linked.
        for (const auto& l : b.run("2024-04-01", "2024-04-30", "avg", c.links).lines) EXPECT_EQ(l.manual, std::nullopt);
    }
}

// A damaged links file is kept aside, never overwritten by a save.
TEST(GpLinks, DamagedFileIsKeptAside) {
    Shop b;
    b.dir.write("gp_links.json", "{not json");
    // Unreadable content reads as no links at all and does not throw, so a report can still be
    // made.
    EXPECT_EQ(links(b.dir.path(), kCompany), Json::object());
    EXPECT_EQ(b.save(Json::parse(R"([{"lot":"RATE","qty":1,"rate":3}])")),
              R"({"ok":true,"manual":true,"chosen":1.0,"fifo":4.0})");
    // The kept copy is looked for by the start of its name, as more may follow it, and must hold
    // the damaged text byte for byte.
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(b.dir.path()))
        if (e.path().filename().string().rfind("gp_links.json.bad", 0) == 0)
            kept = util::read_file(e.path()) == std::optional<std::string>("{not json");
    EXPECT_TRUE(kept);
}
