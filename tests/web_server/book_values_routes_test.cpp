// Values no real book holds, on every path that drafts for Tally, over a real
// server and App on demo books served by the Tally simulator: the entry page
// (voucher and ledger), the posting pipeline's check, the spreadsheet upload,
// the quick-entry form (the phone's conversion) and the bill photo. Each is
// refused with the field named before any draft is shown, and nothing reaches
// Tally.
#include <gtest/gtest.h>

#include <functional>

#include "app_server_fixture.hpp"
#include "core/config.hpp"
#include "entries/entries.hpp"
#include "mobile/phone_entries.hpp"
#include "posting/billphoto.hpp"
#include "posting/posting.hpp"
#include "posting/xlsx_writer.hpp"
#include "store/db.hpp"
#include "support/raw_client.hpp"
#include "util/text.hpp"

namespace zandrel::web {
namespace {

using excel_import::Cell;
using testing::json_call;

// A case: what it changes in the path's good request, and the start of the
// refusal it must meet (the field named).
struct Bad {
    const char* what;
    // Edits a copy of the good request in place, so a case changes only its own fields and nothing
    // carries over to the next case.
    std::function<void(Json&)> set;
    // Only this many characters of the answer are compared, so a case may stop before the tail of
    // a long message. It must not be empty, since an empty start would match every answer.
    std::string refusal;
};

// The fixture syncs the simulator's company once per test and picks real ledger and item names
// from the copy. Requests built on those names are good in everything but the field a case spoils,
// so a refusal can be put down to that field.
class BookValues : public testing::AppServer {
protected:
    BookValues() : AppServer(5, 80) {}
    void SetUp() override {
        start_server("entry.html", "<!doctype html><title>Entries</title>", "[entries]\nenabled = yes\n");
        // Each of these modules is given its data folder separately. All are pointed at the
        // server's folder here and set back to an empty path in TearDown, so a new module with
        // such a setting needs both lines.
        posting::set_data_dir(config::data_dir());
        mobile::set_data_dir(config::data_dir());
        billphoto::set_data_dir(config::data_dir());
        // The sync has to come before the queries below, which read the ledgers and items it
        // brings into the company's copy.
        app->syncer->sync_all();
        auto con = store::connect(company, true);
        // The first column of the first row; a query that finds nothing fails the test with its
        // SQL shown. Ordering by name keeps the choice the same on every run.
        auto first = [&](const std::string& sql) {
            auto st = con.prepare(sql);
            EXPECT_TRUE(st.step()) << sql;
            return st.col_text(0);
        };
        // Left open after "ancestor=": each use adds the quoted group name and the closing
        // bracket. Going through group_tree rather than comparing the parent itself also finds a
        // ledger that sits in a subgroup.
        const std::string under = "SELECT name FROM ledgers WHERE parent IN (SELECT group_name FROM group_tree WHERE ancestor=";
        debtor = first(under + "'Sundry Debtors') ORDER BY name");
        creditor = first(under + "'Sundry Creditors') ORDER BY name");
        sales = first(under + "'Sales Accounts') ORDER BY name");
        item = first("SELECT name FROM stock_items ORDER BY name");
    }
    void TearDown() override {
        // The server goes down before the folders are cleared, while the modules still have a
        // valid path.
        AppServer::TearDown();
        posting::set_data_dir({});
        mobile::set_data_dir({});
        billphoto::set_data_dir({});
    }
    Json post(const std::string& path, const Json& body) { return json_call(server->port(), "POST", path, body); }

    // Each bad case of a path is refused, naming the field, with no draft made
    // and nothing sent to Tally; the good request itself is drafted.
    void expect_refused(const char* path_name, const Json& good, const std::vector<Bad>& cases,
                        const std::function<std::string(const Json&)>& refusal_of) {
        // Taken once for the whole path and compared after the good request too, because on these
        // paths even a good request only makes a draft or a checked row and sends nothing to
        // Tally.
        const std::size_t imports = sim.imports().size();
        for (const auto& c : cases) {
            Json body = good;
            c.set(body);
            // Counted anew for each case, so that a draft made by one case is reported against
            // that case and does not fail the ones after it.
            const std::size_t drafts = entries::draft_store().size();
            const std::string got = refusal_of(body);
            EXPECT_EQ(got.substr(0, c.refusal.size()), c.refusal) << path_name << " / " << c.what << ": " << got;
            EXPECT_EQ(entries::draft_store().size(), drafts) << path_name << " / " << c.what;
        }
        // The good request goes last, since it may itself make a draft. It shows that the refusals
        // came from the changed fields: if the base request were refused as well, the cases above
        // would prove little.
        EXPECT_EQ(refusal_of(good), "") << path_name << ": the good request";
        EXPECT_EQ(sim.imports().size(), imports) << path_name;
    }
    // The refusal of a route that answers {ok, error}, "" when it drafted.
    std::function<std::string(const Json&)> route_refusal(const std::string& path) {
        // The path is captured by value because the returned function is used after this call has
        // ended.
        return [this, path](const Json& body) {
            Json r = post(path, body);
            // An answer without "ok" counts as refused, and one without "error" gives a text that
            // matches no expected refusal, so neither can pass for a draft.
            return r.value("ok", false) ? std::string() : util::json_text(r.value("error", Json("(no error)")));
        };
    }
    // The refusal of the pipeline's check: its one row's message.
    std::function<std::string(const Json&)> row_refusal(const std::string& path) {
        return [this, path](const Json& body) {
            Json r = post(path, body);
            // These requests carry a single voucher or ledger, so any other number of rows is
            // turned into a text that fails the good request and the bad cases alike.
            if (!r.value("ok", false) || r["rows"].size() != 1) return "(no row) " + r.dump();
            const Json& row = r["rows"][0];
            // Any status but "ok" is a refusal; a row without a message is shown whole, so that
            // the failure can be read.
            return row["status"] == "ok" ? std::string() : util::json_text(row.value("message", Json(row.dump())));
        };
    }

    std::string debtor, creditor, sales, item;
};

// Starts with a space because it follows the figure. It is a plain char pointer, so the text
// before it has to be a std::string for the + to compile.
const char* const kTooLarge = " is more than Tally can keep exactly";

TEST_F(BookValues, EntryPageVoucher) {
    Json good{{"company", company}, {"voucher_type", "Receipt"}, {"date", "2024-06-10"}, {"narration", "paid"},
              {"lines", Json::array({Json{{"ledger", "Cash"}, {"side", "dr"}, {"amount", 100}},
                                     Json{{"ledger", debtor}, {"side", "cr"}, {"amount", 100}}})}};
    // Both sides get the same amount, so the voucher still balances and the refusal can only be
    // about the size.
    auto both = [](Json v) {
        return [v](Json& b) { b["lines"][0]["amount"] = v, b["lines"][1]["amount"] = v; };
    };
    // 1e308 is still a finite double, so it arrives as a number and has to be caught by the bound.
    // The text 10000000000000.00 is one paisa above the largest amount accepted below. The bytes
    // C2 85 are the UTF-8 form of U+0085: 2 * 64 + 5 = 133 = 0x85. "R\x7f" and "1" are separate
    // literals because a hex escape takes in every hex digit that follows it.
    expect_refused("entry voucher", good,
                   {{"amount 1e308", both(1e308), std::string("Amount for 'Cash' 1e+308") + kTooLarge},
                    {"amount a paisa over", both("10000000000000.00"), std::string("Amount for 'Cash' 10000000000000") + kTooLarge},
                    {"date 9999-12-31", [](Json& b) { b["date"] = "9999-12-31"; },
                     "Date 9999-12-31 is outside the dates a book can have (1900-01-01 to 2099-12-31)"},
                    {"date 2100-01-01", [](Json& b) { b["date"] = "2100-01-01"; }, "Date 2100-01-01 is outside"},
                    {"C1 in the narration", [](Json& b) { b["narration"] = "paid\xc2\x85"; },
                     "Narration has a character that Tally cannot read (U+0085)"},
                    {"DEL in the number", [](Json& b) { b["voucher_number"] = "R\x7f" "1"; },
                     "Voucher number has a character that Tally cannot read (U+007F)"},
                    {"C1 in the reference", [](Json& b) { b["reference"] = "\xc2\x80"; },
                     "Reference has a character that Tally cannot read (U+0080)"},
                    {"tab in the bill name", [](Json& b) { b["bill_name"] = "B\t1"; },
                     "Bill name has a character that Tally cannot read (U+0009)"}},
                   route_refusal("/api/entry/draft_voucher"));
    // The ends of the bounds pass.
    Json edge = good;
    both("9999999999999.99")(edge);
    edge["date"] = "2099-12-31";
    // A narration may hold line breaks and tabs, though the bill name above is refused for a tab.
    // C2 A0 is U+00A0, the first character after the refused range that ends at U+009F.
    edge["narration"] = "line one\nline two\ttabbed \xc2\xa0 kept";
    Json r = post("/api/entry/draft_voucher", edge);
    ASSERT_EQ(r["ok"], true) << r.dump();
    // The amount went in as text and comes back as a number. It has 15 significant digits, which a
    // double keeps, so an exact comparison holds.
    EXPECT_EQ(r["draft"]["data"]["amount"], 9999999999999.99);
}

TEST_F(BookValues, EntryPageLedger) {
    // The address has a line break and must pass, while the same character in the e-mail is
    // refused below.
    Json good{{"company", company}, {"name", "Bounds Test Traders"}, {"group", "Sundry Debtors"},
              {"address", "Shop 4\nMain Road"}, {"credit_days", 30}, {"credit_limit", 50000}};
    // The days are tried as a number and as text, one step past the upper end (3651 against 3650).
    // The limit is tried with both signs, as the bound is on its size.
    expect_refused("entry ledger", good,
                   {{"credit days -5", [](Json& b) { b["credit_days"] = -5; }, "Credit days -5 cannot be less than 0"},
                    {"credit days 3651", [](Json& b) { b["credit_days"] = "3651"; }, "Credit days 3651 is more than 3650 days"},
                    {"credit limit -1e300", [](Json& b) { b["credit_limit"] = -1e300; },
                     std::string("Credit limit -1e+300") + kTooLarge},
                    {"credit limit 1e300", [](Json& b) { b["credit_limit"] = 1e300; },
                     std::string("Credit limit 1e+300") + kTooLarge},
                    {"opening 1e308", [](Json& b) { b["opening_balance"] = 1e308; },
                     std::string("Opening balance 1e+308") + kTooLarge},
                    {"C1 in the name", [](Json& b) { b["name"] = "Bounds\xc2\x9fTraders"; },
                     "Ledger name has a character that Tally cannot read (U+009F)"},
                    {"DEL in the address", [](Json& b) { b["address"] = "Main Road\x7f"; },
                     "Address has a character that Tally cannot read (U+007F)"},
                    {"line break in the e-mail", [](Json& b) { b["email"] = "a@b.in\nBcc: x@y.in"; },
                     "Email has a character that Tally cannot read (U+000A)"}},
                   route_refusal("/api/entry/draft_ledger"));
    Json edge = good;
    // The upper end itself is accepted, and so is a limit of zero sent as text.
    edge["credit_days"] = 3650;
    edge["credit_limit"] = "0";
    Json r = post("/api/entry/draft_ledger", edge);
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["draft"]["preview"]["Credit days"], "3650");
    // A limit in Tally's own sign is its size.
    Json tally_sign = good;
    tally_sign["credit_limit"] = -50000;
    r = post("/api/entry/draft_ledger", tally_sign);
    EXPECT_EQ(r["ok"], true) << r.dump();
}

TEST_F(BookValues, PostingPipelineVouchersAndLedgers) {
    // Here a line carries its amount under "dr" or "cr", not under "amount" with a side as on the
    // entry page.
    Json voucher{{"ref_id", "B-1"}, {"voucher_type", "Receipt"}, {"date", "2024-06-10"}, {"narration", "paid"},
                 {"lines", Json::array({Json{{"ledger", "Cash"}, {"dr", 100}}, Json{{"ledger", debtor}, {"cr", 100}}})}};
    Json good{{"company", company}, {"payload", Json{{"vouchers", Json::array({voucher})}}}};
    // Lifts a change to the voucher into a change to the whole request; i and l below do the same
    // for the first item and the first ledger.
    auto v = [](std::function<void(Json&)> f) { return [f](Json& b) { f(b["payload"]["vouchers"][0]); }; };
    // 31-12-1899 is the day before the first allowed date. It is written day first, yet the
    // refusal shows 1899-12-31, so the date has been read before it is held against the bounds.
    expect_refused("pipeline voucher", good,
                   {{"amount 1e308", v([](Json& x) { x["lines"][0]["dr"] = 1e308, x["lines"][1]["cr"] = 1e308; }),
                     std::string("Amount for 'Cash' 1e+308") + kTooLarge},
                    {"date 9999-12-31", v([](Json& x) { x["date"] = "9999-12-31"; }), "Date 9999-12-31 is outside"},
                    {"date 31-12-1899", v([](Json& x) { x["date"] = "31-12-1899"; }), "Date 1899-12-31 is outside"},
                    {"C1 in the narration", v([](Json& x) { x["narration"] = "\xc2\x9b" "paid"; }),
                     "Narration has a character that Tally cannot read (U+009B)"},
                    {"DEL in the number", v([](Json& x) { x["number"] = "7\x7f"; }),
                     "Voucher number has a character that Tally cannot read (U+007F)"}},
                   row_refusal("/api/post/check"));

    // No amount is given on the item, so the amount case below adds that key rather than changing
    // it.
    Json invoice{{"ref_id", "B-2"}, {"voucher_type", "Sales"}, {"date", "2024-06-10"}, {"party", debtor},
                 {"item_ledger", sales}, {"items", Json::array({Json{{"item", item}, {"qty", 2}, {"rate", 50}}})}};
    Json good_items{{"company", company}, {"payload", Json{{"vouchers", Json::array({invoice})}}}};
    auto i = [](std::function<void(Json&)> f) { return [f](Json& b) { f(b["payload"]["vouchers"][0]["items"][0]); }; };
    // The rate has a tighter bound than an amount: at a quantity of 2, a rate of 1e12 would come
    // to 2e12, well under the 9999999999999.99 a voucher line may have, and it is still refused by
    // name.
    expect_refused("pipeline items", good_items,
                   {{"quantity", i([](Json& x) { x["qty"] = 1e13; }), "Quantity for '" + item + "' 10000000000000" + kTooLarge},
                    {"rate", i([](Json& x) { x["rate"] = 1e12; }), "Rate for '" + item + "' 1000000000000" + kTooLarge},
                    {"amount", i([](Json& x) { x["amount"] = 1e14; }), "Amount for '" + item + "'"},
                    {"order due date", [](Json& b) {
                         // A reference, so that the edits reach the request itself. The type and
                         // order number are set along with the due date to make the voucher an
                         // order, which leaves the date as the value out of bounds.
                         Json& x = b["payload"]["vouchers"][0];
                         x["voucher_type"] = "Sales Order";
                         x["order_no"] = "SO-1";
                         x["order_due"] = "9999-12-31";
                     }, "Order due date 9999-12-31 is outside"},
                    {"DEL in the unit", i([](Json& x) { x["unit"] = "kg\x7f"; }),
                     "Unit of '" + item + "' has a character that Tally cannot read (U+007F)"}},
                   row_refusal("/api/post/check"));

    Json ledger{{"name", "Pipeline Bounds Ltd"}, {"group", "Sundry Creditors"}, {"credit_days", 15}, {"credit_limit", 1000}};
    Json good_ledger{{"company", company}, {"payload", Json{{"ledgers", Json::array({ledger})}}}};
    // Sets one field of the ledger. The value may be a number or text: "-1e300" as text must meet
    // the same bound as the number.
    auto l = [](const char* key, Json value) { return [key, value](Json& b) { b["payload"]["ledgers"][0][key] = value; }; };
    expect_refused("pipeline ledger", good_ledger,
                   {{"credit days -5", l("credit_days", -5), "Credit days -5 cannot be less than 0"},
                    {"credit limit -1e300", l("credit_limit", "-1e300"), std::string("Credit limit -1e+300") + kTooLarge},
                    {"credit limit 1e300", l("credit_limit", 1e300), std::string("Credit limit 1e+300") + kTooLarge},
                    {"C1 in the state", l("state", "Goa\xc2\x8d"), "State has a character that Tally cannot read (U+008D)"}},
                   row_refusal("/api/post/check"));
}

TEST_F(BookValues, Spreadsheet) {
    auto t = [](const std::string& s) { return Cell(s); };
    // One item-wise sale; each case changes one cell of its second row.
    const std::vector<Cell> head{t("Voucher Type"), t("Date"), t("Voucher No"), t("Party"), t("Item"), t("Qty"),
                                 t("Rate"), t("Amount"), t("Sales Ledger"), t("Narration")};
    // The cells stand in the order of the headings above, and the amount agrees with 2 * 50 = 100.
    // A column moved in one list must be moved in the other, and in the numbers passed to sheet().
    const std::vector<Cell> row{t("Sales"), t("2024-06-10"), t("X-1"), t(debtor), t(item), Cell(2LL), Cell(50LL),
                                Cell(100LL), t(sales), t("paid")};
    // Builds a fresh workbook for the case and replaces the good one in the request. Columns count
    // from 0, so 5 is Qty, 6 is Rate and 7 is Amount. Everything is captured by copy because the
    // returned function runs later.
    auto sheet = [&](std::size_t col, Cell value) {
        return [=](Json& b) {
            std::vector<Cell> r = row;
            r[col] = value;
            b["data"] = util::base64_encode(excel_import::write_workbook({head, r}));
        };
    };
    Json good{{"company", company}, {"filename", "june.xlsx"},
              {"data", util::base64_encode(excel_import::write_workbook({head, row}))}};
    // The upload answers with rows like the pipeline's check, so the same reader of refusals
    // serves both; the single data row gives the single row it expects.
    expect_refused("spreadsheet", good,
                   {{"quantity", sheet(5, Cell(1e13)), "Quantity for '" + item + "'"},
                    {"rate", sheet(6, Cell(1e12)), "Rate for '" + item + "'"},
                    {"amount", sheet(7, Cell(1e14)), "Amount for '" + item + "'"},
                    {"date", sheet(1, t("9999-12-31")), "Date 9999-12-31 is outside"},
                    {"C1 in the narration", sheet(9, t("paid\xc2\x90")),
                     "Narration has a character that Tally cannot read (U+0090)"},
                    {"DEL in the number", sheet(2, t("X\x7f" "1")),
                     "Voucher number has a character that Tally cannot read (U+007F)"}},
                   row_refusal("/api/post/excel"));
}

TEST_F(BookValues, QuickEntryTheConversionOfPhoneEntries) {
    // The form gives one amount and no ledger lines, so its refusal reads "Amount 1e+308" without
    // a ledger's name.
    Json receipt{{"type", "receipt"}, {"amount", 100}, {"party", debtor}, {"cash_bank", "Cash"}, {"date", "2024-06-10"}};
    auto e = [](std::function<void(Json&)> f) { return [f](Json& b) { f(b["entry"]); }; };
    expect_refused("quick entry receipt", Json{{"company", company}, {"entry", receipt}},
                   {{"amount", e([](Json& x) { x["amount"] = 1e308; }), std::string("Amount 1e+308") + kTooLarge},
                    {"date", e([](Json& x) { x["date"] = "9999-12-31"; }), "Date 9999-12-31 is outside"},
                    {"C1 in the narration", e([](Json& x) { x["narration"] = "\xc2\x84"; }),
                     "Narration has a character that Tally cannot read (U+0084)"},
                    {"DEL in the narration", e([](Json& x) { x["narration"] = "a\x7f"; }),
                     "Narration has a character that Tally cannot read (U+007F)"}},
                   route_refusal("/api/entry/quick"));
    Json sale{{"type", "sales"}, {"party", debtor}, {"item_ledger", sales}, {"date", "2024-06-10"}, {"tax_mode", "none"},
              {"items", Json::array({Json{{"item", item}, {"qty", 2}, {"rate", 50}}})}};
    auto it = [](const char* key, Json value) { return [key, value](Json& b) { b["entry"]["items"][0][key] = value; }; };
    // In "amount of both" the quantity and the rate are each within their own bounds, and only the
    // product is too large: 1e7 * 1e7 = 1e14. The GST case first turns the tax on, because the
    // good sale has tax mode "none", and then sets a rate of 500.
    expect_refused("quick entry sale", Json{{"company", company}, {"entry", sale}},
                   {{"quantity", it("qty", 1e13), "Quantity for '" + item + "'"},
                    {"rate", it("rate", "1e12"), "Rate for '" + item + "'"},
                    {"amount of both", [](Json& b) { b["entry"]["items"][0]["qty"] = 1e7, b["entry"]["items"][0]["rate"] = 1e7; },
                     "Amount for '" + item + "' 100000000000000" + kTooLarge},
                    {"GST rate", [it](Json& b) { b["entry"]["tax_mode"] = "local", it("gst", 500)(b); },
                     "GST rate for '" + item + "' 500% is more than 100%"}},
                   route_refusal("/api/entry/quick"));
}

TEST_F(BookValues, BillPhoto) {
    Json entry{{"party", creditor}, {"ref_no", "BV-1"}, {"date", "2024-06-03"}, {"tax_mode", "none"},
               {"items", Json::array({Json{{"item", item}, {"qty", 2}, {"rate", 50}}})}};
    auto e = [](std::function<void(Json&)> f) { return [f](Json& b) { f(b["entry"]); }; };
    auto it = [](const char* key, Json value) { return [key, value](Json& b) { b["entry"]["items"][0][key] = value; }; };
    // The good bill is posted at once: the refusals are checked before it.
    auto refusal = route_refusal("/api/billphoto/post");
    // The bill number is sent as "ref_no" but named "Reference" in the refusal.
    std::vector<Bad> cases{{"quantity", it("qty", 1e13), "Quantity for '" + item + "'"},
                           {"rate", it("rate", 1e12), "Rate for '" + item + "'"},
                           {"date", e([](Json& x) { x["date"] = "9999-12-31"; }), "Date 9999-12-31 is outside"},
                           {"C1 in the narration", e([](Json& x) { x["narration"] = "\xc2\x81"; }),
                            "Narration has a character that Tally cannot read (U+0081)"},
                           {"DEL in the bill number", e([](Json& x) { x["ref_no"] = "BV\x7f" "2"; }),
                            "Reference has a character that Tally cannot read (U+007F)"}};
    const std::size_t imports = sim.imports().size();
    for (const auto& c : cases) {
        // Built anew for each case, as in expect_refused, which cannot be used here because it
        // expects the good request to send nothing to Tally.
        Json body{{"company", company}, {"entry", entry}};
        c.set(body);
        const std::string got = refusal(body);
        EXPECT_EQ(got.substr(0, c.refusal.size()), c.refusal) << c.what << ": " << got;
    }
    // Has to be read before the good bill is sent, as that one raises the count.
    EXPECT_EQ(sim.imports().size(), imports);
    EXPECT_EQ(refusal(Json{{"company", company}, {"entry", entry}}), "");
    // Exactly one import for the good bill also shows that the count does move when something
    // reaches Tally, which gives the unchanged count above its meaning.
    EXPECT_EQ(sim.imports().size(), imports + 1);
}

}  // namespace
}  // namespace zandrel::web
