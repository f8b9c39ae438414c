// The preview of a payload: ledger rows, voucher rows, the rolled-back
// staging, and a payload of 2,000 records keeping every draft.
#include <gtest/gtest.h>

#include "entries/post_once.hpp"
#include "posting/posting_fixture.hpp"
#include "posting/posting_internal.hpp"

namespace zandrel::posting {
namespace {

// Each test gets fresh books from this fixture. run parses the payload text and previews it, so
// malformed JSON throws in the parser before preview is reached.
struct Preview : ::testing::Test {
    testing::PostingBooks books;
    Json run(const std::string& payload, bool force = false) {
        return preview(books.host(), Json::parse(payload), std::nullopt, force);
    }
};

TEST_F(Preview, LedgerRows) {
    // The saved mapping makes Our Cash stand for Cash, which is why row 1 is skipped as an
    // existing ledger instead of being reported for its missing group.
    set_map("ledger", "Our Cash", "Cash");
    // Row order matters: new  party in row 3 has the same key as New Party in row 2, so the later
    // one is skipped. Row 0 names an unknown group, yet the ledger already exists and that is
    // settled first. Row 8 shows that parent serves as the group.
    Json r = run(R"({"ledgers":[
        {"name":"  abc   TRADERS ","group":"Nowhere"},
        {"name":"Our Cash"},
        {"name":"New Party","under":"sundry debtors","opening_balance":"1,250.50","opening_side":"CR","credit_days":7.9,"id":"L1"},
        {"name":"new  party","group":"Sundry Debtors"},
        {"name":"No Group"},
        {"name":""},
        "text",
        {"name":"Days","group":"Sundry Debtors","credit_days":"30 days"},
        {"name":"Parent Only","parent":"Sundry Creditors","opening_balance":null,"opening":500}
    ]})");
    const Json& rows = r["rows"];
    ASSERT_EQ(rows.size(), 9u);
    // Joins status and message so that one comparison checks both.
    auto st = [&](int i) { return rows[i]["status"].get<std::string>() + " | " + rows[i]["message"].get<std::string>(); };
    EXPECT_EQ(st(0), "skip | Already in Tally - will not be created again");
    EXPECT_EQ(st(1), "skip | Already in Tally - will not be created again");
    EXPECT_EQ(st(2), "ok | New ledger · Sundry Debtors");
    EXPECT_EQ(rows[2]["ref_id"], "L1");
    EXPECT_EQ(st(3), "skip | Appears twice in this JSON");
    EXPECT_EQ(st(4), "missing | Group not found in Tally");
    EXPECT_EQ(rows[4]["missing"][0], (Json{{"kind", "group"}, {"name", ""}, {"label", "Group"}, {"suggest", Json::array()}}));
    EXPECT_EQ(st(5), "error | Ledger name is missing");
    EXPECT_EQ(rows[5]["title"], "");
    EXPECT_EQ(st(6), "error | Ledger is not an object");
    EXPECT_EQ(st(7), "error | Credit days '30 days' is not a number");
    EXPECT_EQ(st(8), "ok | New ledger · Sundry Creditors");
    // The counts add up to the nine rows: 2 ok, 1 missing, 3 errors and 3 skipped.
    EXPECT_EQ(r["summary"], (Json{{"ok", 2}, {"missing", 1}, {"error", 3}, {"duplicate", 0}, {"skip", 3}}));
    // The draft is fetched from the store by the id in the row, which shows that the opening
    // balance 1,250.50 reached the XML without its comma and that the row's id L1 was kept as
    // ref_id.
    auto d = entries::draft_store().get(rows[2]["draft_id"]);
    EXPECT_NE(d->xml.find("1250.50"), std::string::npos);
    EXPECT_EQ(d->data["ref_id"], "L1");
    // The staged ledgers went with the rollback.
    auto con = books.con();
    EXPECT_FALSE(con.scalar("SELECT 1 FROM ledgers WHERE name='New Party'"));
}

// A copy that cannot be written (a read-only data folder) is told to the
// user with where it lies, never a database error with a traceback.
// A payload made from Tally's own data carries credit limits with a minus:
// the limit is its size, within the same bound as any amount.
TEST_F(Preview, ANegativeCreditLimitIsItsSize) {
    Json r = run(R"({"ledgers":[
        {"name":"From Tally","group":"Sundry Debtors","credit_limit":"-25000"},
        {"name":"Too Far","group":"Sundry Debtors","credit_limit":-10000000000000}
    ]})");
    const Json& rows = r["rows"];
    ASSERT_EQ(rows[0]["status"], "ok") << rows[0].dump();
    // The text -25000 must come out with a single minus and two decimals.
    EXPECT_NE(entries::draft_store().get(rows[0]["draft_id"])->xml.find("<CREDITLIMIT>-25000.00</CREDITLIMIT>"),
              std::string::npos);
    // A minus does not slip past the upper bound: ten million million is refused for its size, and
    // the message repeats the number with its sign.
    EXPECT_EQ(rows[1]["status"], "error");
    EXPECT_EQ(rows[1]["message"].get<std::string>().rfind(
                  "Credit limit -10000000000000 is more than Tally can keep exactly", 0),
              0u)
        << rows[1].dump();
}

TEST_F(Preview, ACopyThatCannotBeWrittenIsTheUsersMessage) {
    auto host = books.host();
    host.connect = [this](const std::string&) {
        auto con = books.con();
        // SQLite refuses writes on this connection alone while the file itself stays writable, so
        // connecting succeeds and the failure comes later, when preview stages the new ledger.
        con.exec("PRAGMA query_only=ON");
        return con;
    };
    try {
        preview(host, Json::parse(R"({"ledgers":[{"name":"Fresh One","group":"Sundry Debtors"}]})"), std::nullopt,
                false);
        // Returning without an exception is a failure too, since without this line the test would
        // pass when nothing was thrown.
        ADD_FAILURE() << "checked on a copy that cannot be written";
    } catch (const EntryError& e) {
        const std::string m = e.what();
        EXPECT_EQ(m.rfind("The copy of 'Demo' cannot be written or read (", 0), 0u) << m;
        EXPECT_NE(m.find("is not read-only"), std::string::npos) << m;
    }
}

TEST_F(Preview, VoucherNamesLedgerOfTheSamePayload) {
    // The party is written in another case than the ledger above it, so it must be found by its
    // normalised name among the ledgers staged from this payload.
    Json r = run(R"({"source":"Acme","ledgers":[{"name":"Fresh Customer","group":"Sundry Debtors"}],
        "vouchers":[{"ref_id":"V1","voucher_type":"Sales","date":"05-04-2024","party":"fresh customer",
                     "lines":[{"ledger":"Sales","amount":1000},{"ledger":"Output GST","amount":180}]}]})");
    // Ledger rows come before voucher rows, so the voucher is row 1.
    const Json& v = r["rows"][1];
    ASSERT_EQ(v["status"], "ok") << v.dump();
    EXPECT_EQ(v["message"], "05-04-2024 · (Tally will set it)");
    // The party line is worked out from the others: 1000 and 180 make 1180.
    EXPECT_EQ(v["amount"], 1180.0);
    auto d = entries::draft_store().get(v["draft_id"]);
    EXPECT_EQ(d->data["source"], "Acme");
    EXPECT_EQ(d->data["ref_id"], "V1");
    // A new connection sees just what was committed, so the staged customer must be absent here
    // although the voucher could use it.
    auto con = books.con();
    EXPECT_FALSE(con.scalar("SELECT 1 FROM ledgers WHERE name='Fresh Customer'"));
}

TEST_F(Preview, VoucherRows) {
    // This has to be recorded before the preview runs. Row 1 then shows the title kept in the
    // record, and its empty lines are not reported because the duplicate is found first.
    mark_posted("Demo", "R9", Json{{"at", "2024-05-03T14:07:55"}, {"title", "Sales 9"}});
    Json r = run(R"({"vouchers":[
        5,
        {"number":"R9","voucher_type":"Sales","party":"ABC Traders","lines":[]},
        {"voucher_type":"Nope","party":"Nobody","items":[{"item":"Nothing","qty":1,"rate":1}]},
        {"voucher_type":"Sales","items":[{"item":"Bolt","qty":1,"rate":1}],"item_ledger":"Sales"},
        {"voucher_type":"Sales","party":"ABC Traders","total":1160,"lines":[
            {"ledger":"Sales","amount":1000},{"ledger":"Output GST","amount":90},{"ledger":"Output GST","amount":90},{"ledger":"Discount","amount":-20}]},
        {"voucher_type":"Sales","party":"ABC Traders","total":1161.01,"lines":[{"ledger":"Sales","amount":1160}]},
        {"voucher_type":"Journal","party":"ABC Traders","lines":[{"ledger":"Rent","amount":10}]},
        {"voucher_type":"Journal","lines":[{"ledger":"Rent","amount":10}]},
        {"voucher_type":"Journal","party":"ABC Traders","items":[{"item":"Bolt","qty":1,"rate":5}],"item_ledger":"Sales"},
        {"voucher_type":"Sales","party":"ABC Traders","_error":"Row 5: bad","_excel_rows":"5-7"},
        {"voucher_type":"Sales","party":"ABC Traders","items":7},
        {"voucher_type":"Sales","party":"ABC Traders","others":[{"ledger":"Sales","cr":5}]}
    ]})");
    const Json& rows = r["rows"];
    auto st = [&](int i) { return rows[i]["status"].get<std::string>() + " | " + rows[i]["message"].get<std::string>(); };
    EXPECT_EQ(st(0), "error | Voucher is not an object");
    EXPECT_EQ(rows[0]["title"], "");
    EXPECT_EQ(st(1), "duplicate | This ref_id was already posted on 2024-05-03 14:07");
    EXPECT_EQ(rows[1]["title"], "Sales 9");
    EXPECT_EQ(st(2), "missing | Some names not found in Tally - please map them");
    std::vector<std::string> kinds;
    for (const auto& m : rows[2]["missing"]) kinds.push_back(m["kind"]);
    // One preview collects all the unknown names of a voucher, in this order, so the user can map
    // them in one go.
    EXPECT_EQ(kinds, (std::vector<std::string>{"voucher_type", "ledger", "item"}));
    // Sales without a party gives a missing entry with an empty name, not an error.
    EXPECT_EQ(rows[3]["missing"][0]["name"], "");
    ASSERT_EQ(rows[4]["status"], "ok") << rows[4].dump();
    // The total is checked against the party's amount, not the debits: 1000 + 90 + 90 - 20 is
    // 1160, which matches the JSON, while the discount of -20 becomes a debit of 20 and lifts the
    // row's amount to 1180.
    auto d = entries::draft_store().get(rows[4]["draft_id"]);
    const Json& pl = d->preview["lines"];
    EXPECT_EQ(pl[0]["ledger"], "ABC Traders");
    EXPECT_EQ(rows[4]["amount"], 1180.0);  // the draft's debits: party 1,160 and discount 20
    EXPECT_EQ(st(5), "error | JSON total is ₹1,161.01 but the lines come to ₹1,160.00");
    // A line without a side needs an invoice type to settle it. Rows 6 and 7 hold the same line:
    // with a party the answer is to give dr/cr, and without one the missing party is reported
    // first.
    EXPECT_EQ(st(6), "error | Please give dr/cr in line 'Rent' (Journal is not an invoice type)");
    EXPECT_EQ(st(7), "error | 'party' is required for lines without a side");
    EXPECT_EQ(st(8), "error | Item-wise entry is only for Sales/Purchase/Credit Note/Debit Note - not 'Journal' (Journal)");
    // An _error already in the voucher becomes the row's message, and _excel_rows is shown as
    // source_rows.
    EXPECT_EQ(st(9), "error | Row 5: bad");
    EXPECT_EQ(rows[9]["source_rows"], "Excel 5-7");
    EXPECT_EQ(rows[10]["message"].get<std::string>().rfind("Wrong JSON format: ", 0), 0u);
    EXPECT_EQ(rows[11]["status"], "error");  // lines only under "others": too few lines
    // The rows are const here, so operator[] cannot add a missing key: each row must carry
    // warnings, the error rows included.
    for (const auto& row : rows) EXPECT_FALSE(row["warnings"].dump().find("will be an accounting voucher") != std::string::npos);

    // Commit refuses a posted reference, so force shows it as it is.
    Json again = run(R"({"vouchers":[{"number":"R9","voucher_type":"Sales","party":"ABC Traders","lines":[{"ledger":"Sales","amount":5}]}]})", true);
    EXPECT_EQ(again["rows"][0]["status"], "duplicate");
}

// A voucher's own number is its reference within its voucher type and
// financial year; the number alone, as a register written before keeps it,
// still stands for a voucher of the type its record names.
TEST_F(Preview, AVoucherNumberIsAReferenceWithinItsTypeAndYear) {
    // The title is part of the test, since it is what ties the bare number R9 to the Sales type.
    mark_posted("Demo", "R9", Json{{"at", "2024-05-03T14:07:55"}, {"title", "Sales voucher ₹5.00 - ABC Traders"}});
    mark_posted("Demo", "NO/Journal/2024-25/J1", Json{{"at", "2024-05-03T14:07:55"}, {"title", "Journal voucher ₹5.00"}});
    struct Case {
        const char* voucher;
        const char* status;
        const char* ref;
    };
    // The financial year turns on 1 April. J1 dated 2025-03-31 still belongs to 2024-25 and meets
    // the recorded entry, while 2025-04-01 falls in 2025-26 and is free. An explicit ref_id is
    // used exactly as given, so J1 in the last case does not match the longer recorded form.
    const Case cases[] = {
        {R"({"number":"R9","voucher_type":"Sales","party":"ABC Traders","lines":[{"ledger":"Sales","amount":5}]})", "duplicate", "R9"},
        {R"({"number":"R9","voucher_type":"Journal","date":"2024-06-01","lines":[{"ledger":"Rent","dr":5},{"ledger":"Cash","cr":5}]})",
         "ok", "NO/Journal/2024-25/R9"},
        {R"({"number":"J1","voucher_type":"Journal","date":"2025-03-31","lines":[{"ledger":"Rent","dr":5},{"ledger":"Cash","cr":5}]})",
         "duplicate", "NO/Journal/2024-25/J1"},
        {R"({"number":"J1","voucher_type":"Journal","date":"2025-04-01","lines":[{"ledger":"Rent","dr":5},{"ledger":"Cash","cr":5}]})",
         "ok", "NO/Journal/2025-26/J1"},
        {R"({"number":"J1","ref_id":"J1","voucher_type":"Journal","date":"2024-06-01","lines":[{"ledger":"Rent","dr":5},{"ledger":"Cash","cr":5}]})",
         "ok", "J1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.voucher);
        // Each voucher is previewed by itself, so the cases cannot count as repeats of one
        // another.
        Json row = run(std::string(R"({"vouchers":[)") + c.voucher + "]}")["rows"][0];
        EXPECT_EQ(row["status"], c.status) << row;
        EXPECT_EQ(row["ref_id"], c.ref) << row;
        if (row["status"] == "ok") {
            // The draft must hold the same reference as the row, or the row would show one
            // reference and the draft carry another.
            EXPECT_EQ(entries::draft_store().get(row["draft_id"])->data["ref_id"], c.ref);
        }
    }
}

// The inbox check refuses a voucher one paisa out of balance before it is
// drafted, as Tally would refuse it on import.
TEST_F(Preview, OnePaisaOutOfBalanceIsAnErrorRow) {
    // The third voucher guards against comparing raw doubles: 0.1 + 0.2 gives 0.30000000000000004,
    // not 0.3, and it must still balance, while a real difference of 0.01 must not.
    Json r = run(R"({"vouchers":[
        {"voucher_type":"Journal","lines":[{"ledger":"Rent","dr":1234.57},{"ledger":"Cash","cr":1234.56}]},
        {"voucher_type":"Journal","lines":[{"ledger":"Rent","dr":5},{"ledger":"Cash","cr":5.01}]},
        {"voucher_type":"Journal","lines":[{"ledger":"Rent","dr":0.1},{"ledger":"Rent","dr":0.2},{"ledger":"Cash","cr":0.3}]}
    ]})");
    const Json& rows = r["rows"];
    auto st = [&](int i) { return rows[i]["status"].get<std::string>() + " | " + rows[i]["message"].get<std::string>(); };
    EXPECT_EQ(st(0), "error | Debit (₹1,234.57) and Credit (₹1,234.56) do not match - difference ₹0.01");
    EXPECT_EQ(st(1), "error | Debit (₹5.00) and Credit (₹5.01) do not match - difference ₹0.01");
    EXPECT_EQ(rows[2]["status"], "ok") << rows[2].dump();
}

// A voucher with no ref_id, id or number has nothing of its own to be found
// by in Tally: it is marked as one the user typed, and known by its content.
TEST_F(Preview, AVoucherWithoutAnIdentifierIsMarkedAndKnownByItsContent) {
    // Builds vouchers that differ in quantity alone, so that a changed identity can come from
    // nothing else.
    auto item = [](int qty) {
        return Json{{"voucher_type", "Sales"}, {"party", "ABC Traders"}, {"date", "2024-04-05"}, {"item_ledger", "Sales"},
                    {"items", Json::array({Json{{"item", "Bolt"}, {"qty", qty}, {"rate", 5}}})}};
    };
    Json plain = Json{{"voucher_type", "Sales"}, {"party", "ABC Traders"}, {"date", "2024-04-05"},
                      {"lines", Json::array({Json{{"ledger", "Sales"}, {"amount", 100}}})}};
    Json with_reference = plain;
    with_reference["reference"] = "PO-1";
    Json with_ref_id = plain;
    with_ref_id["ref_id"] = "R1";
    // Rows 0 and 1 are identical, row 2 has another quantity, rows 3 and 4 are identical
    // accounting vouchers, and rows 5 and 6 each carry an identifier of their own.
    Json r = preview(books.host(), Json{{"vouchers", Json::array({item(2), item(2), item(3), plain, plain, with_reference, with_ref_id})}},
                     std::nullopt, false);
    std::vector<entries::DraftPtr> d;
    for (const auto& row : r["rows"]) {
        ASSERT_EQ(row["status"], "ok") << row;
        d.push_back(entries::draft_store().get(row["draft_id"]));
    }
    // A draft without a mark reads as an empty object, so the checks below fail with a clear value
    // instead of throwing.
    auto mark = [&](int i) { return d[i]->data.value("mark", Json::object()); };
    for (int i : {0, 1, 2, 3, 4}) {
        const std::string m = mark(i).value("narration", std::string());
        EXPECT_EQ(m.rfind("[Kivo ref K-", 0), 0u) << i << mark(i);
        // The mark must also stand in the XML, because that is the text meant for Tally.
        EXPECT_NE(d[i]->xml.find(m), std::string::npos) << i;
    }
    // Equal vouchers still get different marks, which keeps the two apart, while their identities
    // below are equal because those come from the content.
    EXPECT_NE(mark(0), mark(1));
    // A voucher's own reference serves as its mark and no narration tag is made; a ref_id goes
    // into the narration tag as it is.
    EXPECT_EQ(mark(5), (Json{{"reference", "PO-1"}}));
    EXPECT_EQ(mark(6), (Json{{"narration", "[Kivo ref R1]"}}));

    const std::string two_bolts = entries::voucher_identity(*d[0]);
    // Without this check, empty identities would satisfy the equality below and prove nothing.
    EXPECT_FALSE(two_bolts.empty());
    EXPECT_EQ(entries::voucher_identity(*d[1]), two_bolts);
    EXPECT_NE(entries::voucher_identity(*d[2]), two_bolts);
    EXPECT_EQ(entries::voucher_identity(*d[3]), entries::voucher_identity(*d[4]));
    EXPECT_NE(entries::voucher_identity(*d[3]), two_bolts);
}

TEST_F(Preview, TwoThousandDraftsAreKept) {
    Json vs = Json::array();
    // The count is the most one payload may hold. References run from B0 to B1999 and amounts from
    // 100 to 2099, so no voucher repeats another.
    for (int i = 0; i < 2000; ++i)
        vs.push_back(Json{{"ref_id", 'B' + std::to_string(i)}, {"voucher_type", "Sales"}, {"party", "ABC Traders"},
                          {"date", "2024-04-05"}, {"lines", Json::array({Json{{"ledger", "Sales"}, {"amount", 100 + i}}})}});
    Json r = preview(books.host(), Json{{"vouchers", vs}});
    EXPECT_EQ(r["summary"]["ok"], 2000);
    // Looking up each id after the whole run shows that later drafts did not push out earlier
    // ones; the first lost draft stops the test and names its row.
    for (const auto& row : r["rows"]) ASSERT_TRUE(entries::draft_store().get(row["draft_id"])) << row["n"];
}

}  // namespace
}  // namespace zandrel::posting
