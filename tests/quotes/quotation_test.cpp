// Quotations: totals and the GST split, words and rupee text, settings,
// numbering across financial years, saving and editing, the form's masters,
// and the texts that go with a stored quotation.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quote_books.hpp"
#include "quotes/quotation.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "support/records_changed_count.hpp"

namespace zandrel::testing {
namespace {

using quotes::compute;

// Follows a quotation from its lines to the text sent with it: computing totals and the GST split,
// writing amounts in words and rupees, keeping settings, numbering and saving, and offering
// parties and items to the form. The parts lean on one another through the stored data. Settings
// supply the prefix, the days of validity and the state, saving writes GST rates back into the
// settings, and the list of items reads them from there. Most tests open a fresh set of books
// first, and refusals are compared by their exact text, which this helper takes from a
// ValidationError.
std::string error_of(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const ValidationError& e) {
        return e.what();
    }
    return "(no error)";
}

// Quantity, rate and the percentages are Json and not numbers, so that tests can send them as text
// or leave them malformed, as a form might.
Json line(const char* item, Json qty, Json rate, Json disc = 0, Json gst = 0) {
    return Json{{"item", item}, {"qty", qty}, {"rate", rate}, {"disc", disc}, {"gst", gst}};
}

// Widget: 10 x 99.5 = 995, less 5% is 945.25, with 18% tax of 170.145 rounded to 170.15. Nut: 3 x
// 12.25 = 36.75, with 12% tax of 4.41. Together 982.00 and 174.56, which is 1156.56 and rounds to
// 1157 with 0.44 as round-off.
const Json kWorked = Json::array({line("Widget", 10, 99.5, 5, 18), line("Nut", 3, 12.25, 0, 12)});

TEST(QuoteTotals, WorkedFiguresAndTheGstSplit) {
    struct Case {
        Json data;
        std::string company_state;
        double subtotal, tax, cgst, sgst, igst, round_off, total;
    };
    // Tax becomes IGST only when both states are known and differ; spaces and capitals do not
    // count, and a missing state on either side gives CGST and SGST. The total rounds to whole
    // rupees with halves going to the even one, so 94.50 gives 94, 100.50 gives 100 and 101.50
    // gives 102. CGST rounds the binary value of the half: 0.025 lies just above the tie and gives
    // 0.03, while 0.075 lies just below and gives 0.07. SGST is the remainder, so the two add up
    // to the tax.
    const std::vector<Case> cases = {
        {quote_of("A", kWorked), "Gujarat", 982.00, 174.56, 87.28, 87.28, 0, 0.44, 1157},
        {quote_of("A", kWorked, {{"party_state", "Maharashtra"}}), "Gujarat", 982.00, 174.56, 0, 0, 174.56, 0.44, 1157},
        {quote_of("A", kWorked, {{"party_state", " gujarat"}}), "GUJARAT", 982.00, 174.56, 87.28, 87.28, 0, 0.44, 1157},
        {quote_of("A", kWorked, {{"party_state", ""}}), "Gujarat", 982.00, 174.56, 87.28, 87.28, 0, 0.44, 1157},
        {quote_of("A", kWorked, {{"party_state", "Kerala"}}), "", 982.00, 174.56, 87.28, 87.28, 0, 0.44, 1157},
        {quote_of("A", Json::array({line("One", 2, 50, 10, 5)})), "", 90.00, 4.50, 2.25, 2.25, 0, -0.50, 94},
        {quote_of("A", Json::array({line("Tie", 1, 100.5)})), "", 100.5, 0, 0, 0, 0, -0.5, 100},
        {quote_of("A", Json::array({line("Tie", 1, 101.5)})), "", 101.5, 0, 0, 0, 0, 0.5, 102},
        // The split of an odd paisa: CGST rounds, SGST takes the rest.
        {quote_of("A", Json::array({line("P", 1, 1, 0, 5)})), "", 1, 0.05, 0.03, 0.02, 0, -0.05, 1},
        {quote_of("A", Json::array({line("P", 3, 1, 0, 5)})), "", 3, 0.15, 0.07, 0.08, 0, -0.15, 3},
        {quote_of("A", Json::array({line("P", 1, 100.05, 0, 18)})), "", 100.05, 18.01, 9.01, 9.00, 0, -0.06, 118},
    };
    for (const auto& c : cases) {
        const auto t = compute(c.data, c.company_state);
        // Names the quotation in a failure message, since the cases share the checks below.
        SCOPED_TRACE(c.data.dump());
        EXPECT_DOUBLE_EQ(t.subtotal, c.subtotal);
        EXPECT_DOUBLE_EQ(t.tax, c.tax);
        EXPECT_DOUBLE_EQ(t.cgst, c.cgst);
        EXPECT_DOUBLE_EQ(t.sgst, c.sgst);
        EXPECT_DOUBLE_EQ(t.igst, c.igst);
        EXPECT_DOUBLE_EQ(t.round_off, c.round_off);
        EXPECT_DOUBLE_EQ(t.total, c.total);
    }
    const auto t = compute(quote_of("A", kWorked), "");
    ASSERT_EQ(t.lines.size(), 2u);
    // Amount and tax are rounded line by line before they are added, so the printed lines add up
    // to the printed totals.
    EXPECT_DOUBLE_EQ(t.lines[0].amount, 945.25);
    EXPECT_DOUBLE_EQ(t.lines[0].tax, 170.15);
    EXPECT_DOUBLE_EQ(t.lines[1].amount, 36.75);
    EXPECT_DOUBLE_EQ(t.lines[1].tax, 4.41);
}

TEST(QuoteTotals, LinesThatCountAndFiguresThatAreRefused) {
    const std::string long_name(130, 'n'), long_desc(250, 'd'), long_unit(50, 'u');
    // A line counts only with an item name and a quantity above zero, and text quantities follow
    // the same rule, so "0" is dropped and "10" at " 2.5 " gives 25. The names are made too long
    // on purpose: the item is cut to 120 characters and the description to 200, while the unit
    // passes through uncut.
    Json items = Json::array({line("", 1, 5), line("Zero", 0, 5), line("Text zero", "0", 5), line("Neg", -1, 5),
                              line("Text ten", "10", " 2.5 "),
                              Json{{"item", long_name}, {"qty", 1}, {"rate", 1}, {"desc", long_desc}, {"unit", long_unit}}});
    items.push_back(Json{{"rate", 9}, {"qty", 1}});  // no item name
    const auto t = compute(quote_of("A", items), "");
    ASSERT_EQ(t.lines.size(), 2u);
    EXPECT_EQ(t.lines[0].item, "Text ten");
    EXPECT_DOUBLE_EQ(t.lines[0].amount, 25);
    EXPECT_EQ(t.lines[1].item, std::string(120, 'n'));
    EXPECT_EQ(t.lines[1].desc, std::string(200, 'd'));
    EXPECT_EQ(t.lines[1].unit, long_unit);
    EXPECT_DOUBLE_EQ(t.subtotal, 26);
    // Nothing that counts is no error here; the store refuses it.
    EXPECT_TRUE(compute(Json::object(), "").lines.empty());
    // A null list of items is treated like an absent one.
    EXPECT_EQ(compute(Json{{"items", nullptr}}, "").total, 0);

    EXPECT_EQ(error_of([] { compute(quote_of("A", Json::array({line("X", 1, "abc")})), ""); }),
              "could not convert string to float: 'abc'");
    // Only the fact of a refusal is checked here, not its wording.
    EXPECT_NE(error_of([] { compute(quote_of("A", Json::array({"not an object"})), ""); }), "(no error)");
    // Figures that are not finite, or amounts past any price, never reach the
    // rupee text or the PDF.
    for (const Json& bad : {line("X", 1, "inf"), line("X", "nan", 1), line("X", 1e200, 1e200), line("X", 1, 1e16)})
        EXPECT_NE(error_of([&] { compute(quote_of("A", Json::array({bad})), ""); }), "(no error)") << bad.dump();
}

TEST(QuoteTotals, WordsAndRupeeText) {
    // Words are for whole rupees, with halves going to the even number: 2.5 is Two and 3.5 is
    // Four. Grouping is Indian: 1234567 splits into 12 lakh, 34 thousand and 567. Crore is the
    // largest unit, so a thousand million reads as One Hundred Crore.
    const std::vector<std::pair<double, std::string>> words = {
        {0, "Zero"},
        {2.5, "Two"},
        {3.5, "Four"},
        {21, "Twenty One"},
        {100, "One Hundred"},
        {101, "One Hundred One"},
        {1001, "One Thousand One"},
        {99999, "Ninety Nine Thousand Nine Hundred Ninety Nine"},
        {100000, "One Lakh"},
        {1234567, "Twelve Lakh Thirty Four Thousand Five Hundred Sixty Seven"},
        {123456789, "Twelve Crore Thirty Four Lakh Fifty Six Thousand Seven Hundred Eighty Nine"},
        {1000000000, "One Hundred Crore"},
        {-94, "Minus Ninety Four"},
    };
    for (const auto& [n, w] : words) EXPECT_EQ(quotes::words(n), w) << n;
    // Rounding comes before grouping, so 999.999 becomes 1,000.00 with its comma. The last three
    // digits form one group and those before them go in pairs. 2.675 and 0.995 are held in binary
    // slightly below the tie and therefore round down.
    const std::vector<std::pair<double, std::string>> amounts = {
        {0, "0.00"},           {-5, "-5.00"},         {2.675, "2.67"},
        {0.995, "0.99"},       {999.999, "1,000.00"}, {100000, "1,00,000.00"},
        {123456, "1,23,456.00"}, {1234567.891, "12,34,567.89"}, {100000000, "10,00,00,000.00"},
        {-0.001, "-0.00"},
    };
    for (const auto& [v, text] : amounts) EXPECT_EQ(quotes::amount_text(v), text) << v;
    // NaN and infinity have no digits to group or name, so both functions refuse them.
    EXPECT_THROW(quotes::amount_text(NAN), ValidationError);
    EXPECT_THROW(quotes::words(INFINITY), ValidationError);
}

TEST(QuoteSettings, DefaultsAndWhatTheFormStores) {
    QuoteBooks b;
    Json s = quotes::settings("Shree Traders");
    // With nothing saved, the firm name is the company's own.
    EXPECT_EQ(s, (Json{{"firm_name", "Shree Traders"}, {"address", ""}, {"phone", ""}, {"email", ""}, {"gstin", ""},
                       {"state", ""}, {"bank", ""}, {"terms", quotes::kDefaultTerms}, {"prefix", "QT"},
                       {"valid_days", 7}, {"color", "#0f6e7a"}, {"gst_rates", Json::object()}}));
    // Zero, null and empty text count as not filled in and give 7, but the text "0" is a value and
    // is raised to the lower limit of 1. The upper limit is 365, and a number with a fraction is
    // cut, so 12.9 gives 12.
    const std::vector<std::pair<Json, long long>> days = {{0, 7},   {nullptr, 7}, {"", 7},    {"0", 1},
                                                          {-3, 1},  {1000, 365},  {"30", 30}, {12.9, 12}};
    for (const auto& [sent, stored] : days)
        EXPECT_EQ(quotes::save_settings("Shree Traders", Json{{"valid_days", sent}})["valid_days"], stored) << sent;
    // Text must be a whole number; unlike the number 12.9 above, it is refused and not cut.
    EXPECT_EQ(error_of([] { quotes::save_settings("Shree Traders", Json{{"valid_days", "12.5"}}); }),
              "invalid literal for int() with base 10: '12.5'");
    // Firm name stored empty reads as the company; gst_rates are not the form's.
    Json saved = quotes::save_settings("Shree Traders", Json{{"firm_name", ""}, {"prefix", ""}, {"gst_rates", {{"X", 5}}}});
    EXPECT_EQ(saved.size(), 12u);
    EXPECT_EQ(saved["gst_rates"], Json::object());
    s = quotes::settings("Shree Traders");
    EXPECT_EQ(s["firm_name"], "Shree Traders");
    // Unlike the firm name, an empty prefix is a choice and stays empty; it does not fall back to
    // QT.
    EXPECT_EQ(s["prefix"], "");
    // Another company's entry is left alone; an unreadable file gives
    // defaults to readers and is kept aside before a writer replaces it.
    quotes::save_settings("Other Co", Json{{"phone", "98765"}});
    EXPECT_EQ(quotes::settings("Shree Traders")["prefix"], "");
    const auto file = store::data_dir() / "quote_settings.json";
    util::write_atomic(file, "{not json");
    // The stored phone was 98765; an empty one shows that the reader fell back to defaults instead
    // of failing.
    EXPECT_EQ(quotes::settings("Other Co")["phone"], "");
    quotes::save_settings("Other Co", Json{{"phone", "1"}});
    bool kept = false;
    for (const auto& e : std::filesystem::directory_iterator(store::data_dir()))
        kept = kept || e.path().filename().string().rfind("quote_settings.json.bad", 0) == 0;
    EXPECT_TRUE(kept);
}

TEST(QuoteStore, NumbersFollowTheCompanyThePrefixAndTheFinancialYear) {
    QuoteBooks b;
    const Json items = Json::array({line("Widget", 1, 10)});
    // Saves a real quotation on each call, so the order of the calls below decides the numbers.
    auto number = [&](const std::string& company, const std::string& date) {
        return quotes::save(company, quote_of("P", items, {{"date", date}}))["number"].get<std::string>();
    };
    RecordsChangedCount changed;  // a saved quotation asks for a backup soon
    EXPECT_EQ(number("Shree Traders", "2024-06-15"), "QT/2024-25/0001");
    // Read straight after the first save, while exactly one notice is due.
    EXPECT_EQ(changed.calls, 1);
    EXPECT_EQ(number("Shree Traders", "2024-06-16"), "QT/2024-25/0002");
    // The financial year runs from April to March: 31 March 2025 still belongs to 2024-25, and the
    // next day starts a new series at 0001.
    EXPECT_EQ(number("Shree Traders", "2025-03-31"), "QT/2024-25/0003");
    EXPECT_EQ(number("Shree Traders", "2025-04-01"), "QT/2025-26/0001");
    EXPECT_EQ(number("Shree Traders", "2024-05-01"), "QT/2024-25/0004");  // back-dated
    EXPECT_EQ(number("Other Co", "2024-06-15"), "QT/2024-25/0001");
    quotes::save_settings("Shree Traders", Json{{"prefix", "QUO"}});
    EXPECT_EQ(number("Shree Traders", "2024-06-15"), "QUO/2024-25/0001");
    quotes::save_settings("Shree Traders", Json{{"prefix", "QT"}});
    // The QT series goes on from 0004 although QUO was used in between, because the next number
    // comes from the stored quotations with the same company, prefix and year.
    EXPECT_EQ(number("Shree Traders", "2024-06-15"), "QT/2024-25/0005");
    quotes::save_settings("Shree Traders", Json{{"prefix", ""}});
    // The slash stays when the prefix is empty, which makes this a series of its own.
    EXPECT_EQ(number("Shree Traders", "2024-06-15"), "/2024-25/0001");
    {
        // The inner block closes this connection before the saves that follow.
        auto con = quotes::open_store();
        con.prepare("INSERT INTO quotes(company, number) VALUES ('Shree Traders', 'QT/2024-25/9999')").run();
        // Four digits are a minimum width, not a limit: after 9999 comes 10000, and nothing wraps
        // or is cut.
        EXPECT_EQ(quotes::next_number(con, "Shree Traders", "QT", "2024-07-01"), "QT/2024-25/10000");
    }
    // "_" in a prefix is a letter, not a wildcard: the A_ series never takes
    // a number from the AB series and never repeats one of its own.
    quotes::save_settings("Shree Traders", Json{{"prefix", "A_"}});
    for (int i = 0; i < 3; ++i) number("Shree Traders", "2024-06-15");
    quotes::save_settings("Shree Traders", Json{{"prefix", "AB"}});
    EXPECT_EQ(number("Shree Traders", "2024-06-15"), "AB/2024-25/0001");
    quotes::save_settings("Shree Traders", Json{{"prefix", "A_"}});
    EXPECT_EQ(number("Shree Traders", "2024-06-15"), "A_/2024-25/0004");
    // "%" is a plain letter as well. Read as a wildcard it would match the A_ and AB quotations
    // above and not start at 0001.
    quotes::save_settings("Shree Traders", Json{{"prefix", "A%"}});
    EXPECT_EQ(number("Shree Traders", "2024-06-15"), "A%/2024-25/0001");
}

TEST(QuoteStore, SavingChecksStoresAndEdits) {
    QuoteBooks b;
    // The middle line has no item name, so neither its amount nor its 28% may show up in the
    // total, the stored items or the remembered rates.
    const Json items = Json::array({line("Widget", 10, 99.5, 5, 18), line("", 1, 1, 0, 28), line("Nut", 3, 12.25, 0, 12)});
    // This quotation has no items either, so the party is checked first.
    EXPECT_EQ(error_of([] { quotes::save("Shree Traders", Json{{"party", "  "}}); }), "Please choose or type the party name");
    EXPECT_EQ(error_of([] { quotes::save("Shree Traders", Json{{"party", "P"}, {"items", Json::array({line("X", 0, 1)})}}); }),
              "Please add at least one item with quantity");
    EXPECT_EQ(error_of([&] { quotes::save("Shree Traders", quote_of("P", items, {{"date", "15-06-2024"}})); }),
              "Invalid isoformat string: '15-06-2024'");

    // Trimming comes before the cut to 120, so the spaces at the ends use up none of the length.
    const std::string party = "  " + std::string(130, 'p') + " ";
    // A date may arrive with a time; only the day is stored. The total is 1157, the worked figure,
    // as the line without a name adds nothing.
    Json r = quotes::save("Shree Traders", quote_of(party, items, {{"date", "2024-06-15T10:20:00"}, {"mobile", "98765 43210"}}));
    EXPECT_EQ(r, (Json{{"ok", true}, {"id", 1}, {"number", "QT/2024-25/0001"}, {"total", 1157}}));
    // The id may be text or a number; further down the same quotation is fetched as 1.
    Json q = quotes::get("1");
    EXPECT_EQ(q["date"], "2024-06-15");
    // The date plus the 7 days that apply when the settings say nothing else.
    EXPECT_EQ(q["valid_till"], "2024-06-22");
    EXPECT_EQ(q["party"], std::string(120, 'p'));
    EXPECT_EQ(q["data"]["party"], std::string(120, 'p'));
    // The author recorded when the caller gives none.
    EXPECT_EQ(q["by"], "PC");
    EXPECT_EQ(q["created"], "2024-06-15T10:30:00");
    EXPECT_EQ(q["data"]["items"].size(), 2u) << "the line without a name is not stored";
    EXPECT_EQ(q["data"]["party_gstin"], "");
    // Saving remembers each item's GST rate under the company, which is how the form can suggest
    // it next time.
    EXPECT_EQ(quotes::settings("Shree Traders")["gst_rates"], (Json{{"Widget", 18.0}, {"Nut", 12.0}}));

    // An edit keeps the number, the creation and the author.
    set_local_clock(2025, 5, 1, 9, 0);
    Json edit = quote_of("New Party", Json::array({line("Widget", 1, 100, 0, 5)}), {{"id", 1}, {"date", "2025-05-01"}});
    // The author passed here must not replace the one stored at creation.
    r = quotes::save("Shree Traders", edit, "", "Ravi (Kivo Z)");
    EXPECT_EQ(r["number"], "QT/2024-25/0001");
    q = quotes::get(1);
    EXPECT_EQ(q["party"], "New Party");
    EXPECT_EQ(q["created"], "2024-06-15T10:30:00");
    EXPECT_EQ(q["by"], "PC");
    // An edit updates the remembered rate too: Widget goes from 18 to 5.
    EXPECT_EQ(quotes::settings("Shree Traders")["gst_rates"]["Widget"], 5.0);
    // Another company's quotation cannot be edited from here.
    EXPECT_EQ(error_of([&] { quotes::save("Other Co", edit); }), "Quotation not found");
    // An id of 0, null or empty text means a new quotation and not an edit, so each one draws a
    // number from the 2025-26 series.
    for (const Json& id : {Json(0), Json(nullptr), Json("")})
        EXPECT_EQ(quotes::save("Shree Traders", quote_of("P", edit["items"], {{"id", id}}))["number"].get<std::string>().substr(0, 11),
                  "QT/2025-26/");
    EXPECT_EQ(error_of([] { quotes::get("77"); }), "Quotation not found");
    EXPECT_EQ(error_of([] { quotes::get(nullptr); }), "Quotation not found");
}

TEST(QuoteStore, RecentListsTheCompanysNewestFirst) {
    QuoteBooks b;
    // Turns 0, 11 and 22 go to Other Co, which leaves 30 of the 33 for Shree Traders. The ids are
    // shared between companies, so the last five, 33 down to 29, all belong to Shree Traders.
    for (int i = 0; i < 33; ++i) quotes::save(i % 11 == 0 ? "Other Co" : "Shree Traders", quote_of("P", Json::array({line("W", 1, i + 1)})));
    const Json list = quotes::recent("Shree Traders", 5);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[0]["id"], 33);
    EXPECT_EQ(list[4]["id"], 29);
    std::vector<std::string> keys;
    for (auto& [k, v] : list[0].items()) keys.push_back(k);
    // The list carries the heading fields only; the full data of a quotation has to be fetched by
    // its id.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "number", "date", "valid_till", "party", "mobile", "total", "created", "by"}));
    EXPECT_EQ(quotes::recent("Shree Traders").size(), 30u);
    EXPECT_TRUE(quotes::recent("Nobody").empty());
}

TEST(QuoteMasters, PartiesItemsRatesAndState) {
    QuoteBooks b;
    // Retail lies below Sundry Debtors, so Alpha Retail counts as a party through its parent
    // group, while the creditor and the bank do not.
    b.books.group("Retail", "Sundry Debtors");
    b.party("Zed Stores", "Sundry Debtors", "Gujarat", "9876543210", "24AAAAA0000A1Z5");
    b.party("Alpha Retail", "Retail", "Gujarat");
    b.party("Beta Mart", "Sundry Debtors", "Maharashtra");
    b.party("Supplier", "Sundry Creditors", "Kerala");
    b.party("Bank", "Bank Accounts", nullptr);
    b.item("Bolt", "Nos", 12.34567, 4.5);
    b.item("Nut", nullptr, 0, std::nullopt);
    b.item("Washer", "Pcs", 3, 2.25);
    // The sales are set so that the newest Bolt sale has rate 0 and the last Washer voucher is a
    // purchase; neither may be offered as a selling rate.
    b.sale("v1", "2024-05-01", "Zed Stores", "Bolt", 6.0);
    b.sale("v2", "2024-05-20", "Beta Mart", "Bolt", 7.125);
    b.sale("v3", "2024-06-01", "Zed Stores", "Bolt", 0);
    b.sale("v4", "2024-06-02", "Zed Stores", "Washer", 9, "Purchase");
    Json m = quotes::masters(b.db(), "Shree Traders");
    std::vector<std::string> parties;
    for (const auto& p : m["parties"]) parties.push_back(p["n"]);
    EXPECT_EQ(parties, (std::vector<std::string>{"Alpha Retail", "Beta Mart", "Zed Stores"}));
    EXPECT_EQ(m["parties"][2], (Json{{"n", "Zed Stores"}, {"st", "Gujarat"}, {"gstin", "24AAAAA0000A1Z5"},
                                     {"mobile", "9876543210"}, {"email", ""}}));
    // The quantity is rounded to three decimals. The rate comes from the latest sale with a rate
    // above zero, 7.125, and as an exact tie it rounds to the even 7.12.
    EXPECT_EQ(m["items"][0], (Json{{"n", "Bolt"}, {"u", "Nos"}, {"q", 12.346}, {"r", 7.12}, {"g", "Primary"}, {"gst", nullptr}}));
    // With neither a sale nor a rate of its own the item shows 0, and a missing unit reads as
    // empty text and not null.
    EXPECT_EQ(m["items"][1]["r"], 0.0);
    EXPECT_EQ(m["items"][1]["u"], "");
    EXPECT_EQ(m["items"][2]["r"], 2.25) << "a purchase is no sales rate";
    // No state is set, so it is taken from the ledgers, where Gujarat appears most often.
    EXPECT_EQ(m["state"], "Gujarat");
    EXPECT_EQ(quotes::company_state(b.db(), "Shree Traders"), "Gujarat");

    // Only this party's own sales count: 6.0 from May, not Beta Mart's later 7.125 and not the
    // zero of June. An item without such a sale is left out, and asking for Bolt twice gives one
    // entry.
    Json rates = quotes::party_rates(b.db(), "Zed Stores", Json::array({"Bolt", "Washer", "Bolt"}));
    EXPECT_EQ(rates, (Json{{"Bolt", {{"rate", 6.0}, {"date", "2024-05-01"}}}}));
    EXPECT_EQ(quotes::party_rates(b.db(), "Zed Stores", Json::array()), Json::object());

    // A state entered in the settings outranks the one found from the ledgers.
    quotes::save_settings("Shree Traders", Json{{"state", "Kerala"}});
    quotes::save("Shree Traders", quote_of("Zed Stores", Json::array({line("Bolt", 1, 7, 0, 18)})));
    m = quotes::masters(b.db(), "Shree Traders");
    EXPECT_EQ(m["state"], "Kerala");
    // The rate saved with the quotation just above comes back with the item.
    EXPECT_EQ(m["items"][0]["gst"], 18.0);
    EXPECT_EQ(quotes::company_state(b.db(), "Shree Traders"), "Kerala");
}

TEST(QuoteMasters, TheCompanysOwnStateFromTallyOutweighsItsLedgers) {
    // A Gujarat company whose ledgers are mostly in Maharashtra quotes a
    // Gujarat party: CGST and SGST, not IGST.
    QuoteBooks b;
    // Four ledgers against one, so a majority count would give Maharashtra and turn the tax into
    // IGST.
    for (const char* name : {"M1", "M2", "M3", "M4"}) b.party(name, "Sundry Debtors", "Maharashtra");
    b.party("Gir Stores", "Sundry Debtors", "Gujarat");
    b.books.meta("company_state", "Gujarat");
    EXPECT_EQ(quotes::masters(b.db(), "Shree Traders")["state"], "Gujarat");
    const std::string state = quotes::company_state(b.db(), "Shree Traders");
    EXPECT_EQ(state, "Gujarat");
    const auto t = compute(quote_of("Gir Stores", kWorked, {{"party_state", "Gujarat"}}), state);
    EXPECT_EQ(t.cgst, 87.28);
    EXPECT_EQ(t.igst, 0);
}

TEST(QuoteTexts, FileNameAndWhatsAppText) {
    QuoteBooks b;
    quotes::save("Shree Traders", quote_of("Zed Stores", kWorked, {{"date", "2024-04-05"}, {"valid_till", "2024-04-12"}}));
    Json q = quotes::get(1);
    // The slashes of the number become hyphens, as a file name cannot hold them.
    EXPECT_EQ(quotes::file_name(q), "Quotation_QT-2024-25-0001.pdf");
    // Dates turn to day-month-year and the amount drops its paise. No phone is set, so the text
    // ends at the firm name with no empty line after it.
    EXPECT_EQ(quotes::wa_text("Shree Traders", q),
              "Dear Zed Stores,\nPlease find our quotation QT/2024-25/0001 dated 05-04-2024 for Rs. 1,157 (valid till "
              "12-04-2024).\n\nThank you,\nShree Traders");
    quotes::save_settings("Shree Traders", Json{{"firm_name", "Shree Traders Pvt Ltd"}, {"phone", "+91 98250 00000"}});
    // Changed only in the copy held here: the text takes its total from the quotation passed in,
    // but the firm name and phone from the settings at the time of the call.
    q["total"] = 125000.0;
    EXPECT_EQ(quotes::wa_text("Shree Traders", q),
              "Dear Zed Stores,\nPlease find our quotation QT/2024-25/0001 dated 05-04-2024 for Rs. 1,25,000 (valid till "
              "12-04-2024).\n\nThank you,\nShree Traders Pvt Ltd\n+91 98250 00000");
}

}  // namespace
}  // namespace zandrel::testing
