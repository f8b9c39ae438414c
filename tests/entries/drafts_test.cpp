// The draft store, the import envelope, the public view and Tally's reply.
#include <gtest/gtest.h>

#include "entries/entries.hpp"
#include "tally/tally_client.hpp"

namespace zandrel::entries {
namespace {

// new_draft puts each draft into the shared store itself, so the store is emptied first: a draft
// left by an earlier test would use up a place and change which id drops out. Drafts leave in the
// order their ids first came in, and adding under an id already held changes the content but not
// that order.
TEST(Drafts, StoreKeepsTheNewest2300AndAReplacedIdKeepsItsPlace) {
    draft_store().clear();
    std::vector<std::string> ids;
    // One draft more than the store holds: indexes 0 to 2300 make 2301 drafts, so exactly one is
    // dropped, ids[0], and ids[1] becomes the oldest left.
    for (int i = 0; i < 2301; ++i) ids.push_back(new_draft("voucher", "C", "t", Json::object(), "<x/>", Json::array(), Json::object())->id);
    EXPECT_EQ(draft_store().size(), 2300u);
    EXPECT_EQ(draft_store().get(ids[0]), nullptr);
    EXPECT_NE(draft_store().get(ids[1]), nullptr);
    EXPECT_NE(draft_store().get(ids[2300]), nullptr);

    // The oldest, replaced by a draft of the same id, is still the next to go.
    auto again = std::make_shared<EntryDraft>();
    again->id = ids[1];
    again->title = "replaced";
    draft_store().add(again);
    // Adding under a held id swaps the draft in place, so the count stays at the limit and nothing
    // is pushed out.
    EXPECT_EQ(draft_store().size(), 2300u);
    EXPECT_EQ(draft_store().get(ids[1])->title, "replaced");
    // This draft is one too many again and drops ids[1], although its content is newer than the
    // rest. Had the replacement moved to the back of the queue, ids[2] would have gone instead.
    new_draft("voucher", "C", "t", Json::object(), "", Json::array(), Json::object());
    EXPECT_EQ(draft_store().get(ids[1]), nullptr);
    EXPECT_NE(draft_store().get(ids[2]), nullptr);
    draft_store().clear();
}

TEST(Drafts, NewDraftAndItsPublicView) {
    auto d = new_draft("ledger", "A & B", "New ledger: X", Json{{"Ledger name", "X"}}, "<xml/>", Json::array({"w"}),
                       Json{{"name", "X"}});
    ASSERT_EQ(d->id.size(), 10u);
    EXPECT_EQ(d->id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Both sides are shared pointers, so this compares addresses, not contents: a change made
    // through d is seen by whoever gets the draft by its id.
    EXPECT_EQ(draft_store().get(d->id), d);  // the stored object itself
    Json v = public_view(*d);
    std::vector<std::string> keys;
    for (auto& [k, _] : v.items()) keys.push_back(k);
    // The comparison is by position, so the order of the keys counts as well as their names. The
    // list has no xml key; full_view is where the xml appears.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "company", "title", "preview", "warnings", "data", "status",
                                              "created", "result"}));
    EXPECT_EQ(v["status"], "draft");
    EXPECT_TRUE(v["result"].is_null());
    EXPECT_EQ(d->created.size(), 19u);
    EXPECT_TRUE(full_view(*d).contains("xml"));
}

// The company comes in as plain text and is escaped, while the body is already XML and must pass
// untouched: escaping it again would turn &amp; into &amp;amp;.
TEST(Drafts, EnvelopeEscapesOnlyTheCompany) {
    EXPECT_EQ(envelope("A & B", "Vouchers", "<V>&amp;</V>"),
              "<ENVELOPE><HEADER><TALLYREQUEST>Import Data</TALLYREQUEST></HEADER><BODY><IMPORTDATA><REQUESTDESC>"
              "<REPORTNAME>Vouchers</REPORTNAME><STATICVARIABLES><SVCURRENTCOMPANY>A &amp; B</SVCURRENTCOMPANY>"
              "</STATICVARIABLES></REQUESTDESC><REQUESTDATA><TALLYMESSAGE xmlns:UDF=\"TallyUDF\"><V>&amp;</V>"
              "</TALLYMESSAGE></REQUESTDATA></IMPORTDATA></BODY></ENVELOPE>");
    // Dashes are taken out; an empty date and one already without dashes come back unchanged.
    EXPECT_EQ(tally::to_tally_date("2024-04-01"), "20240401");
    EXPECT_EQ(tally::to_tally_date(""), "");
    EXPECT_EQ(tally::to_tally_date("20240401"), "20240401");
    EXPECT_EQ(tally::escape_attr("Sales \"Local\" & <Co>"), "Sales &quot;Local&quot; &amp; &lt;Co&gt;");
}

TEST(Drafts, MoneyAndTextForms) {
    // The literal is split after the last hex escape because C++ lets such an escape swallow the
    // hex digits that follow, here the 1 of the amount. Digits are grouped in threes, giving
    // 1,234,567.50.
    EXPECT_EQ(money(1234567.5), "\xe2\x82\xb9" "1,234,567.50");
    EXPECT_EQ(money(0), "\xe2\x82\xb9" "0.00");
    EXPECT_EQ(money(123456), "\xe2\x82\xb9" "123,456.00");
    // Amounts for the XML have two decimals and no grouping, and keep the minus sign even on a
    // negative zero.
    EXPECT_EQ(xml_amount(-1180), "-1180.00");
    EXPECT_EQ(xml_amount(-0.0), "-0.00");
    EXPECT_EQ(text_form(Json(123)), "123");
    EXPECT_EQ(text_form(Json(123.0)), "123.0");
    EXPECT_EQ(text_form(Json("B-12")), "B-12");
    // Zero, empty text and null count as false, but the text "0" is true because it is not empty.
    EXPECT_FALSE(truthy(Json(0)));
    EXPECT_FALSE(truthy(Json("")));
    EXPECT_FALSE(truthy(Json()));
    EXPECT_TRUE(truthy(Json("0")));
}

TEST(Drafts, ImportReplies) {
    struct Case {
        const char* text;
        bool ok;
        long created, errors, last;
        std::vector<std::string> lines;
        // Stays empty where no warning is expected, which matches the default read below when the
        // reply object has no such key.
        const char* warning = "";  // what Tally said beside a voucher it took
    };
    // A reply is ok when something was created or altered, even beside errors; the trouble then
    // goes into the warning. With nothing taken, as in exceptions 1 beside created 0, ok is false
    // and no warning is given. Tag case and surrounding blanks don't matter, but a tag with an
    // attribute, 1.0 or an empty value counts as 0, and of two CREATED tags the first wins. Line
    // errors have entities decoded and runs of blanks joined into one space.
    const std::vector<Case> cases{
        {"<RESPONSE><CREATED>1</CREATED><ALTERED>0</ALTERED><ERRORS>0</ERRORS><LASTVCHID>57</LASTVCHID></RESPONSE>", true, 1, 0, 57, {}},
        {"<RESPONSE><CREATED>0</CREATED><ALTERED>1</ALTERED></RESPONSE>", true, 0, 0, 0, {}},
        // Created beside a line error, an error or an exception: in Tally.
        {"<RESPONSE><LINEERROR>Ledger 'X' does not exist!</LINEERROR><CREATED>1</CREATED></RESPONSE>", true, 1, 0, 0,
         {"Ledger 'X' does not exist!"}, "Tally also reported: Ledger 'X' does not exist!"},
        {"<IMPORTRESULT><CREATED>1</CREATED><ERRORS>0</ERRORS><LASTVCHID>366</LASTVCHID><EXCEPTIONS>1</EXCEPTIONS></IMPORTRESULT>",
         true, 1, 0, 366, {}, "Tally also reported: exceptions 1"},
        {"<CREATED>0</CREATED><ALTERED>1</ALTERED><EXCEPTIONS>2</EXCEPTIONS>", true, 0, 0, 0, {}, "Tally also reported: exceptions 2"},
        {"<CREATED>0</CREATED><ERRORS>0</ERRORS><EXCEPTIONS>1</EXCEPTIONS>", false, 0, 0, 0, {}},
        {"<RESPONSE><IGNORED>1</IGNORED></RESPONSE>", false, 0, 0, 0, {}},
        {"<RESPONSE><CREATED>1</CREATED><ERRORS>1</ERRORS></RESPONSE>", true, 1, 1, 0, {}, "Tally also reported: errors 1"},
        {"<response><created>\n 2 \n</created></response>", true, 2, 0, 0, {}},
        {"<RESPONSE><CREATED a=\"1\">1</CREATED><ALTERED>1.0</ALTERED><ERRORS></ERRORS></RESPONSE>", false, 0, 0, 0, {}},
        {"<CREATED>3</CREATED><CREATED>5</CREATED>", true, 3, 0, 0, {}},
        {"<LINEERROR>one\n   two\tthree</LINEERROR><lineerror>M &amp; M &lt;x&gt;</lineerror>", false, 0, 0, 0,
         {"one two three", "M & M <x>"}},
        {"<CREATED>1</CREATED><LINEERROR></LINEERROR>", true, 1, 0, 0, {""}},
        {"", false, 0, 0, 0, {}},
        {"<html>Server error</html>", false, 0, 0, 0, {}},
        {"<CREATED>1</CREATED><ERRORS>-1</ERRORS>", true, 1, -1, 0, {}, "Tally also reported: errors -1"},
    };
    for (const auto& c : cases) {
        Json r = parse_import_response(c.text);
        SCOPED_TRACE(c.text);
        EXPECT_EQ(r["ok"], c.ok);
        EXPECT_EQ(r["created"], c.created);
        EXPECT_EQ(r["errors"], c.errors);
        EXPECT_EQ(r["last_vch_id"], c.last);
        EXPECT_EQ(r["line_errors"].get<std::vector<std::string>>(), c.lines);
        EXPECT_EQ(r.value("warning", ""), c.warning);
    }
    // Only Tally's counters or its refusal are an answer to an import.
    for (const char* text : {"<RESPONSE><CREATED>1</CREATED></RESPONSE>", "<response><errors> 0 </errors></response>",
                             "<RESPONSE><LINEERROR>Ledger 'X' does not exist!</LINEERROR></RESPONSE>"})
        EXPECT_TRUE(import_answered(text)) << text;
    // None of these answers an import: a status, a voucher id alone, a value that is not plain
    // digits, or a counter closed by another tag's name.
    for (const char* text : {"", "<html>Server error</html>", "Tally is busy",
                             "<ENVELOPE><HEADER><STATUS>1</STATUS></HEADER><BODY><DATA></DATA></BODY></ENVELOPE>",
                             "<RESPONSE><CREATED>\xd9\xa1</CREATED></RESPONSE>", "<RESPONSE><CREATED>1</ALTERED></RESPONSE>",
                             "<RESPONSE><LASTVCHID>5</LASTVCHID></RESPONSE>"})
        EXPECT_FALSE(import_answered(text)) << text;
    std::vector<std::string> keys;
    // An empty reply still gives every counter, so callers can read them without checking; only
    // warning is absent.
    Json empty = parse_import_response("");
    for (auto& [k, _] : empty.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"created", "altered", "errors", "exceptions", "ignored", "line_errors",
                                              "last_vch_id", "ok"}));
}

TEST(Drafts, Tables) {
    EXPECT_EQ(state_of_code("27"), "Maharashtra");
    // A code without a state gives empty text, not an error.
    EXPECT_EQ(state_of_code("25"), "");
    EXPECT_EQ(state_of_code("28"), "");
    EXPECT_EQ(state_of_code("97"), "");
    EXPECT_EQ(kStateByCode.size(), 36u);
    EXPECT_TRUE(gstin_valid("09ABCDE1234F1Z5"));
    // Each value breaks one rule: lower case, 0 as the thirteenth character, Y in place of Z as
    // the fourteenth, sixteen characters instead of fifteen, and empty text.
    for (const char* bad : {"09abcde1234f1z5", "09ABCDE1234F0Z5", "09ABCDE1234F1Y5", "09ABCDE1234F1Z56", ""})
        EXPECT_FALSE(gstin_valid(bad)) << bad;
    // The order is checked too, and it is alphabetical.
    EXPECT_EQ(kSupportedBases, (std::vector<std::string>{"Contra", "Credit Note", "Debit Note", "Journal", "Payment",
                                                            "Purchase", "Receipt", "Sales"}));
}

}  // namespace
}  // namespace zandrel::entries
