// Voucher pictures from a company copy, their JSON form, change lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "cctv_env.hpp"
#include "store/writers.hpp"
#include "tally/records.hpp"

using namespace zandrel;
using cctv::VoucherPicture;
using zandrel::testing::CctvEnv;
using zandrel::testing::CopyVoucher;

namespace {

// Baseline voucher the tests below change one field at a time. Its numbers agree: 500 against -500
// in the ledgers, and 2 at 250 makes 500. The expected change lines spell these values out, so
// changing one here breaks them.
VoucherPicture pic() {
    VoucherPicture p;
    p.alter_id = 5;
    p.date = "2024-06-10";
    p.vtype = "Sales";
    p.base_type = "Sales";
    p.vno = "7";
    p.party = "Ravi";
    p.amount = 500;
    // A positive amount prints as Dr and a negative one as Cr, as the expected lines in
    // PictureLines show.
    p.ledgers = {{"Ravi", 500}, {"Sales", -500}};
    // The three numbers are quantity, rate and amount, in that order.
    p.items = {{"Rice", {2, 250, 500}}};
    return p;
}

}  // namespace

TEST(CctvPictures, SnapshotsSumLinesAndReadInBatches) {
    CctvEnv e;
    CopyVoucher v{.guid = "a"};
    // Ravi stands on two lines that must merge to 100 + 250.5 = 350.5. Round stays although its
    // amount is zero. The merged ledgers keep the order in which each name first appears, not
    // alphabetical order, which would put Round before Sales.
    v.ledgers = {{"Ravi", 100}, {"Sales", -350.5}, {"Ravi", 250.5}, {"Round", 0}};
    v.items = {{"Rice", {2, 10, 20}}, {"Dal", {1, 5, 5}}, {"Rice", {3, 12, 36}}};
    e.put(v);
    e.copy.prepare("INSERT INTO vouchers (guid, alter_id, date, vtype, base_type) VALUES ('nulls', NULL, '2024-06-01', "
                   "'Journal', 'Journal')")
        .run();
    // The first row belongs to no voucher and must not create a picture, which is why the size
    // below is 2. The second has a NULL amount, which reads as a Cash line of 0 rather than being
    // dropped.
    e.copy.prepare("INSERT INTO ledger_entries (guid, ledger, amount) VALUES ('orphan', 'X', 1), ('nulls', 'Cash', NULL)")
        .run();

    auto all = cctv::detail::snapshots(e.copy);
    ASSERT_EQ(all.size(), 2u);
    const VoucherPicture& a = *all.find("a");
    EXPECT_EQ(a.ledgers, (std::vector<std::pair<std::string, double>>{{"Ravi", 350.5}, {"Sales", -350.5}, {"Round", 0}}));
    ASSERT_EQ(a.items.size(), 2u);
    EXPECT_EQ(a.items[0].first, "Rice");
    // Quantity and amount are summed over both Rice lines, 2 + 3 = 5 and 20 + 36 = 56, but the
    // rate is taken from the later line, 12, and is neither added nor averaged.
    EXPECT_EQ(a.items[0].second, (std::array<double, 3>{5, 12, 56}));
    const VoucherPicture& n = *all.find("nulls");
    EXPECT_FALSE(n.alter_id);
    EXPECT_EQ(n.vno, "");
    EXPECT_EQ(n.party, "");
    EXPECT_EQ(n.cancelled, 0);
    EXPECT_EQ(n.amount, 0);
    EXPECT_EQ(n.ledgers, (std::vector<std::pair<std::string, double>>{{"Cash", 0}}));
    // The exact text pins the key order and the number forms: flags print as 0, amounts as 0.0,
    // and a missing alter id as null instead of 0.
    EXPECT_EQ(n.to_json_text(),
              R"({"alter_id": null, "date": "2024-06-01", "vtype": "Journal", "base_type": "Journal", "vno": "", )"
              R"("party": "", "narration": "", "reference": "", "cancelled": 0, "optional": 0, "amount": 0.0, )"
              R"("ledgers": {"Cash": 0.0}, "items": {}})");

    // By GUID: batches of 500; unknown GUIDs are absent; an empty list reads nothing.
    std::vector<std::string> none;
    // A pointer to an empty list differs from leaving the argument out: the call above without a
    // list read every voucher.
    EXPECT_EQ(cctv::detail::snapshots(e.copy, &none).size(), 0u);
    std::vector<std::string> many;
    // With "a" added this makes 1001 GUIDs, two full batches and a third holding only the one that
    // exists, so losing the short last batch would leave the result empty.
    for (int i = 0; i < 1000; ++i) many.push_back('x' + std::to_string(i));
    many.push_back("a");
    auto some = cctv::detail::snapshots(e.copy, &many);
    ASSERT_EQ(some.size(), 1u);
    EXPECT_EQ(some.find("a")->items.size(), 2u);
}

TEST(CctvPictures, StoredTextRoundTripsAndBadTextIsNoPicture) {
    VoucherPicture p = pic();
    p.entered_by = "सुनीता";
    auto back = VoucherPicture::parse(p.to_json_text());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->to_json_text(), p.to_json_text());
    EXPECT_NE(p.to_json_text().find("सुनीता"), std::string::npos);
    // Parsing reports failure through an empty result for broken text, for valid JSON that is not
    // an object, and for an object that lacks most of the fields.
    for (const char* bad : {"", "null", "[]", "{\"date\": \"2024-01-01\"}", "{not json"})
        EXPECT_FALSE(VoucherPicture::parse(bad)) << bad;
    Json j = p.to_json();
    // Every key is present here but ledgers has the wrong type, which must reject the whole
    // picture.
    j["ledgers"] = "Cash";
    EXPECT_FALSE(VoucherPicture::parse(j.dump()));
}

// A picture can become text directly or by way of a Json value. Both routes must give the same
// bytes, so each case picks values where two writers could easily differ.
TEST(CctvPictures, StoredTextIsTheJsonWritersTextForAnyPicture) {
    struct Case {
        const char* name;
        std::function<void(VoucherPicture&)> change;
    };
    // Being static, it can be named inside the lambdas without a capture.
    static constexpr double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"plain", [](VoucherPicture&) {}},
        {"no alter id, no lines", [](VoucherPicture& p) { p.alter_id.reset(), p.ledgers.clear(), p.items.clear(); }},
        {"negative and large numbers",
         [](VoucherPicture& p) {
             p.alter_id = -12, p.cancelled = 1, p.optional = -3;
             // These test the sign of negative zero, the switch to exponent form at both ends, and
             // a sum that needs 17 digits to print exactly (0.30000000000000004).
             p.amount = -0.0, p.ledgers = {{"A", 1e16}, {"B", 1e-5}, {"C", -123456789.25}, {"D", 0.1 + 0.2}};
         }},
        {"not finite", [](VoucherPicture& p) { p.amount = inf, p.items = {{"Rice", {std::nan(""), -inf, 3}}}; }},
        {"escapes",
         [](VoucherPicture& p) {
             p.narration = "say \"hi\"\\ now\n\ttab\x01\x1f\x7f end";
             p.ledgers = {{"Quote\"d", 1}, {"Back\\slash", -1}};
         }},
        {"non-ASCII and broken bytes",
         [](VoucherPicture& p) {
             // Neither byte is valid UTF-8 here: \xff never occurs in it, and \xc3 needs a
             // continuation byte but meets a space. That space also ends the hex escape, which
             // would otherwise swallow the "b" of "byte".
             p.party = "सुनीता ₹", p.reference = std::string("bad \xff\xc3 byte"), p.items = {{"चावल", {1, 2, 3}}};
         }},
        {"a name twice", [](VoucherPicture& p) { p.ledgers = {{"Ravi", 1}, {"Sales", 2}, {"Ravi", 3}}; }},
        {"many lines",
         [](VoucherPicture& p) {
             p.ledgers.clear();
             // The names wrap at 66, so L0 to L3 come again in the last four lines, far from their
             // first use: L0 has 0 and later 99. The text must settle such repeats just as the
             // Json object does.
             for (int i = 0; i < 70; ++i) p.ledgers.emplace_back('L' + std::to_string(i % 66), i * 1.5);
         }},
        {"entered by", [](VoucherPicture& p) { p.entered_by = "Asha \"A\""; }},
        {"entered by nobody", [](VoucherPicture& p) { p.entered_by = ""; }},
    };
    for (const auto& c : cases) {
        VoucherPicture p = pic();
        c.change(p);
        EXPECT_EQ(p.to_json_text(), util::dump(p.to_json())) << c.name;
    }
}

TEST(CctvPictures, DiffLines) {
    struct Case {
        const char* name;
        std::function<void(VoucherPicture&)> change;
        std::vector<std::string> lines;
        // Expected to be true for changes to date, party, amount, type, flags, ledgers and items,
        // and false when only the number, narration or reference differs.
        bool material;
        bool narr = true;
        std::function<void(VoucherPicture&)> both = {};  // applied to both sides first
    } cases[] = {
        {"same", [](VoucherPicture&) {}, {}, false},
        {"alter id only", [](VoucherPicture& p) { p.alter_id = 9; }, {}, false},
        {"date", [](VoucherPicture& p) { p.date = "2024-05-01"; }, {"Date: 10-06-2024 → 01-05-2024"}, true},
        {"party", [](VoucherPicture& p) { p.party = ""; }, {"Party: Ravi → -"}, true},
        {"amount by 0.009", [](VoucherPicture& p) { p.amount = 0.009; }, {}, false, true,
         [](VoucherPicture& p) { p.amount = 0; }},
        {"amount by 0.01", [](VoucherPicture& p) { p.amount = 500.01; }, {"Amount: ₹500.00 → ₹500.01"}, true},
        {"amount sign", [](VoucherPicture& p) { p.amount = -1500; }, {"Amount: ₹500.00 → -₹1,500.00"}, true},
        {"type", [](VoucherPicture& p) { p.vtype = ""; }, {"Voucher type: Sales → "}, true},
        {"number", [](VoucherPicture& p) { p.vno = ""; }, {"Voucher no: 7 → -"}, false},
        {"cancel", [](VoucherPicture& p) { p.cancelled = 1; }, {"Voucher was CANCELLED"}, true},
        {"optional", [](VoucherPicture& p) { p.optional = 1; }, {"Made optional (not in books)"}, true},
        {"ledger flip",
         [](VoucherPicture& p) { p.ledgers[0].second = -500; },
         {"Ravi: ₹500.00 Dr → ₹500.00 Cr"},
         true},
        {"ledgers added and removed, sorted by code",
         [](VoucherPicture& p) {
             // Ledgers are matched by name, so Sales gives no line although it moved. Uppercase
             // sorts before lowercase, hence Bank, Ravi, cash. A zero amount prints as Cr.
             p.ledgers = {{"Sales", -500}, {"cash", 0}, {"Bank", 500}};
         },
         {"Ledger added: Bank ₹500.00 Dr", "Ledger removed: Ravi ₹500.00 Dr", "Ledger added: cash ₹0.00 Cr"},
         true},
        {"item qty by 0.0005", [](VoucherPicture& p) { p.items[0].second[0] = 0.0005; }, {}, false, true,
         [](VoucherPicture& p) { p.items[0].second[0] = 0; }},
        {"item qty and rate",
         [](VoucherPicture& p) { p.items[0].second = {2.001, 250.01, 1}; },
         {"Rice qty: 2 → 2.001", "Rice rate: ₹250.00 → ₹250.01"},
         true},
        {"item rate by 0.009", [](VoucherPicture& p) { p.items[0].second[1] = 0.009; }, {}, false, true,
         [](VoucherPicture& p) { p.items[0].second[1] = 0; }},
        {"items swapped",
         [](VoucherPicture& p) { p.items = {{"Dal", {1.5, 80, 120}}}; },
         {"Item added: Dal 1.5 @ ₹80.00", "Item removed: Rice 2 @ ₹250.00"},
         true},
        {"narration", [](VoucherPicture& p) { p.narration = "paid"; }, {"Narration: \"\" → \"paid\""}, false},
        {"narration off", [](VoucherPicture& p) { p.narration = "paid"; }, {}, false, false},
        {"reference", [](VoucherPicture& p) { p.reference = "INV-9"; }, {"Reference: - → INV-9"}, false},
    };
    for (const auto& c : cases) {
        VoucherPicture a = pic();
        // Starting from 0 makes the difference exactly the small value under test; 500.009 - 500
        // would carry rounding error.
        if (c.both) c.both(a);
        VoucherPicture b = a;
        // The change goes onto a copy of the prepared side, so the two pictures differ only by
        // what the case names.
        c.change(b);
        auto r = cctv::detail::diff(a, b, c.narr);
        EXPECT_EQ(r.lines, c.lines) << c.name;
        EXPECT_EQ(r.material, c.material) << c.name;
    }
    // A long narration is cut at a word with an ellipsis, 80 characters at
    // most in a change line: the tenth word of seven characters ends on the
    // 79th, so it is kept whole.
    VoucherPicture a = pic(), b = pic();
    std::string words;
    // Each word is seven code points and a space but 20 bytes, so a limit counted in bytes would
    // cut after about four words.
    for (int i = 0; i < 25; ++i) words += "नमस्ते1 ";
    b.narration = words;
    auto r = cctv::detail::diff(a, b);
    std::string cut;
    for (int i = 0; i < 9; ++i) cut += "नमस्ते1 ";
    // Nine words with their spaces make 72, the tenth brings 79, and the ellipsis is the 80th.
    cut += "नमस्ते1…";
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Narration: \"\" → \"" + cut + "\""}));
}

TEST(CctvPictures, PictureLines) {
    VoucherPicture p = pic();
    EXPECT_EQ(cctv::detail::picture_lines(p),
              (std::vector<std::string>{"Sales 7 dated 10-06-2024 · Ravi", "Ravi: ₹500.00 Dr", "Sales: ₹500.00 Cr",
                                        "Rice: 2 @ ₹250.00 = ₹500.00"}));
    // An empty party drops its separator too, while an empty number leaves two spaces before
    // "dated".
    p.party = "";
    p.vno = "";
    p.ledgers.clear();
    p.items.clear();
    // Twelve ledgers and ten items both exceed the limit of eight lines a group, so the total is 1
    // header + 8 + 8 + 1 narration = 18.
    for (int i = 0; i < 12; ++i) p.ledgers.emplace_back('L' + std::to_string(i), i);
    for (int i = 0; i < 10; ++i) p.items.push_back({'I' + std::to_string(i), {1, 1, 1}});
    // With no space to cut at, the narration is cut inside the word: 119 characters and the
    // ellipsis make 120, a longer limit than in a change line.
    p.narration = std::string(200, 'n');
    auto lines = cctv::detail::picture_lines(p);
    ASSERT_EQ(lines.size(), 1u + 8 + 8 + 1);
    EXPECT_EQ(lines[0], "Sales  dated 10-06-2024");
    EXPECT_EQ(lines.back(), "Narration: " + std::string(119, 'n') + "…");
}

// Pictures read from the rows a run inserted are those the GUID lookups give:
// for new vouchers, after a voucher deleted whose rows stood highest (so new
// rows take numbers it had). Held vouchers rewritten where their rows stand
// (one of them twice, losing its stock line) and a header changed by hand are
// left to the lookups.
TEST(CctvPictures, RunRowsGiveWhatTheGuidLookupsGive) {
    CctvEnv e;
    auto make = [](const std::string& g, std::int64_t alter, double amt, bool item) {
        tally::VoucherRecord v;
        v.guid = g;
        v.alter_id = alter;
        // The remainder keeps the day between 10 and 18, so it always has two digits; alter id 43
        // gives 17.
        v.date = "2024-06-" + std::to_string(10 + alter % 9);
        v.vtype = "Sales";
        v.party = "Ravi";
        v.ledger_entries = {{"Ravi", amt, {}, {}}, {"Sales", -amt, {}, {}}};
        if (item) v.inventory = {{"Rice", 2, "kg", amt / 2, -amt, false, ""}};
        return v;
    };
    const store::VtMap vt = {{"Sales", "Sales"}};
    std::vector<tally::VoucherRecord> first;
    // Only even numbers get a stock line, so v3 and v5 start without one.
    for (int i = 0; i < 12; ++i) first.push_back(make("v" + std::to_string(i), i + 1, 100 + i, i % 2 == 0));
    store::store_vouchers(e.copy, first, &vt);
    store::commit(e.copy);

    // Watching starts after the twelve vouchers are committed, so that they count as held and only
    // later writes belong to the run.
    store::watch_changes(e.copy);
    store::delete_vouchers(e.copy, {"v11"});  // the highest rows go first
    store::store_vouchers(e.copy, {make("v3", 40, 333, true), make("n1", 41, 50, true), make("v5", 42, 55, false)}, &vt);
    // The second write of v3 replaces 333 with 334 and takes away the stock line the first one
    // gave it.
    store::store_vouchers(e.copy, {make("v3", 43, 334, false), make("n2", 44, 60, false)}, &vt);
    // Plain SQL goes past the store functions, so v7 is changed without being written by them.
    e.copy.exec("UPDATE vouchers SET narration = 'edited' WHERE guid = 'v7'");
    store::unwatch_changes(e.copy);
    const store::RunRows rows = store::run_rows(e.copy);
    EXPECT_EQ(rows.vouchers, 12);  // the number the deleted voucher had
    EXPECT_GT(rows.inventory_entries, 0);

    const std::vector<std::string> wanted = {"v3", "n1", "v5", "n2", "v7", "v11", "v0"};
    std::vector<std::string> rest;
    // GUIDs that the run's rows cannot answer are put in rest, in the order of wanted. This
    // includes the deleted v11 and the untouched v0, and the caller has to look them up.
    auto from_rows = cctv::detail::run_snapshots(e.copy, rows, wanted, rest);
    EXPECT_EQ(rest, (std::vector<std::string>{"v3", "v5", "v7", "v11", "v0"}));
    auto looked_up = cctv::detail::snapshots(e.copy, &wanted);
    for (const std::string g : {"n1", "n2"}) {
        ASSERT_TRUE(from_rows.find(g)) << g;
        // Comparing the JSON text covers the header, ledgers and items at once.
        EXPECT_EQ(from_rows.find(g)->to_json_text(), looked_up.find(g)->to_json_text()) << g;
    }
    // The lookup must show the last write of v3, with no trace of the stock line from the write
    // before.
    EXPECT_EQ(looked_up.find("v3")->ledgers.front().second, 334);
    EXPECT_TRUE(looked_up.find("v3")->items.empty());
}
