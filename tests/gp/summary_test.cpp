// Bills, items, totals and the CSV rows of costed lines.
#include <gtest/gtest.h>

#include "gp/fifo_gp.hpp"

using namespace zandrel;
using namespace zandrel::gp;

namespace {

// Builds costed lines by hand and checks how summarise sorts them and adds them up into bills,
// items and totals, and what to_json and csv_rows make of the result. The helper works out rates,
// profit and percentage from quantity, sales and cost, so a test gives only those figures and no
// books or replay are needed. A negative quantity makes the line a return, and the quantity must
// not be 0 because the rates divide by it.
GpLine make(const std::string& guid, const std::string& date, const std::string& vno, const std::string& item,
            double qty, double sales, double cost, double pending = 0, std::optional<std::string> manual = {}) {
    GpLine l;
    l.key = guid + "|" + item + "|1";
    l.manual = std::move(manual);
    l.guid = guid;
    l.date = date;
    l.vtype = qty < 0 ? "Credit Note" : "Sales";
    l.vno = vno;
    // The comma is there so that the CSV test sees the party put in quotes.
    l.party = "Ravi, Sons";
    l.item = item;
    l.qty = qty;
    l.sales = sales;
    l.sale_rate = round_to(sales / qty);
    l.cost = cost;
    // A return has both cost and quantity negative; the absolute values keep its rate positive
    // whatever the signs.
    l.cost_rate = round_to(std::fabs(cost) / std::fabs(qty));
    l.gp = round_to(sales - cost);
    // Without a sale value there is nothing to divide by, so the percentage stays unset and is not
    // 0. For a return both signs cancel: -20 on -100 is 20.0.
    if (sales != 0) l.gp_pct = round_to((sales - cost) / sales * 100, 1);
    l.pending_qty = pending;
    l.source = "src";
    l.is_return = qty < 0;
    return l;
}

}  // namespace

TEST(GpSummary, BillsItemsAndTotals) {
    // The lines are given out of order on purpose, and the two lines of voucher b must come
    // together as one bill.
    std::vector<GpLine> lines = {
        make("a", "2024-04-02", "9", "Nut", 2, 100.004, 80.0),
        make("b", "2024-04-02", "10", "Bolt", 1, 50.0, 50.01, 0.001, "short"),  // gp -0.01: a loss
        make("b", "2024-04-02", "10", "Nut", 3, 0.0, 30.0),                    // no sale value
        make("c", "2024-04-03", "CN-1", "Nut", -1, -100.0, -80.0),             // a return
        make("d", "2024-04-03", "11", "Bolt", 1, 0.0, 5.0),                    // a bill of no sale value
    };
    GpResult r = summarise(lines, "fifo", "2024-04-01", "2024-04-30");
    EXPECT_EQ(r.method_name, "FIFO (oldest purchase first)");
    // Voucher numbers compare as text: "10" before "9" on one date.
    std::vector<std::string> order;
    for (const auto& l : r.lines) order.push_back(l.vno + "/" + l.item);
    EXPECT_EQ(order, (std::vector<std::string>{"10/Bolt", "10/Nut", "9/Nut", "11/Bolt", "CN-1/Nut"}));
    ASSERT_EQ(r.bills.size(), 4u);
    EXPECT_EQ(r.bills[0].vno, "10");
    EXPECT_EQ(r.bills[0].lines, 2);
    EXPECT_EQ(r.bills[0].pending_lines, 1);
    // The bill adds up its two lines: sales 50, cost 50.01 + 30 = 80.01, so a loss of 30.01. On 50
    // that is -60.02 percent, shown to one decimal as -60.0.
    EXPECT_DOUBLE_EQ(r.bills[0].gp, -30.01);
    EXPECT_DOUBLE_EQ(*r.bills[0].gp_pct, -60.0);
    EXPECT_EQ(r.bills[2].vno, "11");
    EXPECT_EQ(r.bills[2].gp_pct, std::nullopt);
    EXPECT_TRUE(r.bills[3].is_return);
    EXPECT_DOUBLE_EQ(r.bills[3].gp, -20.0);
    EXPECT_DOUBLE_EQ(*r.bills[3].gp_pct, 20.0);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].item, "Bolt");  // the higher sale value first, though Nut came first
    EXPECT_EQ(r.items[1].item, "Nut");
    EXPECT_DOUBLE_EQ(r.items[1].qty, 4.0);
    // 100.004 + 0 - 100 leaves 0.004, which rounds to 0. The return takes its value and its
    // quantity off the item, hence 2 + 3 - 1 = 4 above.
    EXPECT_DOUBLE_EQ(r.items[1].sales, 0.0);
    EXPECT_DOUBLE_EQ(r.items[0].pending_qty, 0.001);
    const GpTotals& t = r.totals;
    EXPECT_DOUBLE_EQ(t.sales, 50.0);
    // 80 + 50.01 + 30 - 80 + 5 = 85.01: the return's negative cost cancels the first line.
    EXPECT_DOUBLE_EQ(t.cost, 85.01);
    EXPECT_DOUBLE_EQ(t.gp, -35.01);
    EXPECT_DOUBLE_EQ(*t.gp_pct, -70.0);
    EXPECT_EQ(t.bills, 4);
    EXPECT_EQ(t.lines, 5);
    EXPECT_EQ(t.pending_lines, 1);
    EXPECT_EQ(t.loss_lines, 3);  // -0.01, the unsold Nut and the unsold Bolt; not the return
    // The mark "short" counts as a manual line too, as the sale was linked even if its lot fell
    // short.
    EXPECT_EQ(t.manual_lines, 1);
    Json j = to_json(r);
    EXPECT_EQ(j["totals"].dump(),
              R"({"sales":50.0,"cost":85.01,"gp":-35.01,"gp_pct":-70.0,"bills":4,"lines":5,"pending_lines":1,"loss_lines":3,"manual_lines":1})");
    EXPECT_EQ(j["lines"][0]["manual"], "short");
    // A line without a link keeps the field with a null in it.
    EXPECT_TRUE(j["lines"][1]["manual"].is_null());
}

TEST(GpSummary, CsvBytes) {
    GpLine l = make("a", "2025-04-05", "S-1", "Nut", 2, 100.0, 80.5);
    l.source = "2 x ₹40.25 (P-1 01-04-2025)";
    // Covers the other side of each optional column: no sale value leaves GP % blank, and a
    // pending quantity fills the last column, which stays blank in the first row. The quotes in
    // the item name are doubled in the CSV.
    GpLine none = make("b", "2025-04-06", "S-2", "Nut \"big\"", 1, 0.0, 10.0, 1.0);
    GpResult r = summarise({l, none}, "avg", "2025-04-01", "2025-04-30");
    auto [heading, rows] = csv_rows(r);
    // The total is already the last of the rows, so only the heading has to be put in front.
    std::vector<CsvRow> all = {heading};
    all.insert(all.end(), rows.begin(), rows.end());
    EXPECT_EQ(csv_text(all),
              "Date,Voucher,No.,Party,Item,Qty,Sale value,Sale rate,Cost,Cost rate,GP,GP %,Cost from (purchase),"
              "Qty without cost\r\n"
              "05-04-2025,Sales,S-1,\"Ravi, Sons\",Nut,2.0,100.0,50.0,80.5,40.25,19.5,19.5,2 x ₹40.25 (P-1 01-04-2025),\r\n"
              "06-04-2025,Sales,S-2,\"Ravi, Sons\",\"Nut \"\"big\"\"\",1.0,0.0,0.0,10.0,10.0,-10.0,,src,1.0\r\n"
              ",,,TOTAL,,,100.0,,90.5,,9.5,9.5,Moving average cost,\r\n");

    // Names and numbers from the books are guarded against formulas too.
    GpLine odd = make("c", "2025-04-07", "-S-3", "=cmd|' /C calc'!A0", 1, 5.0, 4.0);
    odd.party = "@Ravi";
    auto [h3, odd_rows] = csv_rows(summarise({odd}, "avg", "2025-04-01", "2025-04-30"));
    // A leading minus, @ or = in a text gets an apostrophe before it, so a spreadsheet shows it as
    // text. Figures are left alone, as the -10.0 in the table above shows.
    EXPECT_EQ(csv_text({odd_rows[0]}), "07-04-2025,Sales,'-S-3,'@Ravi,'=cmd|' /C calc'!A0,1.0,5.0,5.0,4.0,4.0,1.0,20.0,src,\r\n");

    GpResult empty = summarise({}, "last", "2025-04-01", "2025-04-30");
    EXPECT_TRUE(empty.lines.empty() && empty.bills.empty() && empty.items.empty());
    EXPECT_EQ(empty.totals.gp_pct, std::nullopt);
    auto [h2, only_total] = csv_rows(empty);
    EXPECT_EQ(h2.size(), 14u);
    // The total row is written even with no lines. Its figures are 0.0, the percentage is blank,
    // and the costing method stands in the column for the source.
    EXPECT_EQ(csv_text(only_total), ",,,TOTAL,,,0.0,,0.0,,0.0,,Last purchase rate,\r\n");
}
