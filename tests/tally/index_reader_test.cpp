// The streamed voucher index reader against the reading through element
// trees: the same rows, or the same error, for every answer.
#include <gtest/gtest.h>

#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "support/tempdir.hpp"
#include "tally/tally_client.hpp"
#include "tally/xml_stream.hpp"

using namespace zandrel;
using namespace zandrel::tally;

namespace {

const std::string kUrl = "http://127.0.0.1:9000";
const std::string kRequest = "<ENVELOPE/>";

std::string env(const std::string& objects) {
    return "<ENVELOPE><BODY><DATA><COLLECTION>" + objects + "</COLLECTION></DATA></BODY></ENVELOPE>";
}

std::string vch(const std::string& inner, const std::string& tag = "VOUCHER") {
    return "<" + tag + " VCHTYPE=\"Sales\">" + inner + "</" + tag + ">";
}

std::string row_text(const VoucherIndexRow& r) { return r.guid + "|" + std::to_string(r.alter_id) + "|" + r.date; }
std::string row_text(const VoucherIdRow& r) { return r.guid + "|" + std::to_string(r.alter_id); }

// The rows as text, one a line, or the error the read raised.
template <typename Read>
std::string outcome(Read read, const std::string& text) {
    try {
        std::string out;
        for (const auto& r : read(kUrl, kRequest, text)) out += row_text(r) + "\n";
        return out;
    } catch (const TallyError& e) {
        return std::string("TallyError: ") + e.what();
    }
}

// How `voucher_ids` read its answer before it was streamed: through the
// collection reader's element per voucher.
std::vector<VoucherIdRow> voucher_ids_tree(const std::string& url, const std::string& request,
                                           const std::string& text) {
    std::vector<VoucherIdRow> out;
    detail::read_collection_answer(url, request, text, "Voucher", [&](const XmlElement& e) {
        std::string g = txt(&e, "GUID");
        if (!g.empty()) out.push_back({g, whole_number_value(txt(&e, "ALTERID"))});
    });
    return out;
}

}  // namespace

TEST(IndexReader, AgreesWithTheTreeRead) {
    zandrel::testing::TempDir dir;
    set_data_dir(dir.path());
    const std::string g = "<GUID>g1</GUID>";
    struct Case {
        std::string answer;
        std::string want;  // a part of the outcome, so that each case reads what it means to
    } cases[] = {
        // Objects, the fields in any order, values read as the record readers read them.
        {env(vch("<DATE TYPE=\"Date\">20240401</DATE><GUID TYPE=\"String\">g1</GUID><ALTERID> 12</ALTERID>") +
             vch("<ALTERID>1,234.9</ALTERID><GUID>\n g2 \t</GUID><DATE>1-Apr-2024</DATE>") +
             vch("<GUID>g3</GUID><ALTERID>-7</ALTERID><DATE>soon</DATE>")),
         "g1|12|2024-04-01\ng2|1234|2024-04-01\ng3|-7|\n"},
        // The object tag in any letter case; other children give way to objects of the type.
        {env("<X>" + g + "</X>" + vch("<GUID>a</GUID>", "voucher") + "<Y><GUID>y</GUID></Y>" +
             vch("<GUID>b</GUID>", "Voucher")),
         "a|0|\nb|0|\n"},
        // No object of the type: every child of the collection is one.
        {env("<X><GUID>x</GUID><ALTERID>3</ALTERID></X><\xC5\x81" "EDGER><GUID>u</GUID></\xC5\x81" "EDGER>" +
             vch("<GUID>n</GUID>", "VOUCH\xC3\x89R")),
         "x|3|\nu|0|\nn|0|\n"},
        // The voucher id answer: GUID and ALTERID alone.
        {env(vch("<GUID>g1</GUID><ALTERID>5</ALTERID>") + vch("<ALTERID>6</ALTERID>") + vch("<GUID>g2</GUID>")),
         "g1|5|\ng2|0|\n"},
        {env(""), ""},
        // Neither a collection nor a voucher: no answer that says "none".
        {"<ENVELOPE/>", "held no collection"},
        {"<RESPONSE>Unknown Request, cannot be processed</RESPONSE>", "held no collection"},
        {"<ENVELOPE><HEADER><STATUS>0</STATUS></HEADER><BODY><DATA></DATA></BODY></ENVELOPE>", "held no collection"},
        // Without a collection: every VOUCHER (exact case) at any depth, the outer first.
        {"<ENVELOPE>" + vch("<GUID>o</GUID>" + vch("<GUID>i</GUID>") + "<DATE>20240102</DATE>") +
             vch("<GUID>lc</GUID>", "voucher") + "</ENVELOPE>",
         "o|0|2024-01-02\ni|0|\n"},
        {vch("<GUID>root</GUID>"), "root|0|"},
        {"<COLLECTION>" + vch("<GUID>c</GUID>") + "</COLLECTION>", "c|0|"},
        // Only the first collection counts, wherever it stands.
        {"<ENVELOPE>" + vch("<GUID>out</GUID>") + "<COLLECTION>" + vch("<GUID>in</GUID>") + "</COLLECTION></ENVELOPE>",
         "in|0|\n"},
        {"<ENVELOPE>" + vch("<GUID>o</GUID><COLLECTION><X><GUID>x</GUID></X></COLLECTION>") + "</ENVELOPE>", "x|0|\n"},
        {"<ENVELOPE><COLLECTION/><COLLECTION>" + vch(g) + "</COLLECTION></ENVELOPE>", ""},
        {env("<COLLECTION>" + vch("<GUID>deep</GUID>") + "</COLLECTION>"), ""},
        {env(vch("<GUID>in</GUID>")) + "<!-- " + vch("<GUID>c</GUID>") + " -->", "in|0|\n"},
        // Entities, character references, CDATA, comments and spaces in the text.
        {env(vch("<GUID>&amp;a&#x41;&#66;&lt;&quot;</GUID>") + vch("<GUID><![CDATA[ c<d ]]></GUID>") +
             vch("<GUID>a<!-- x -->b</GUID>") + vch("<GUID>\xC2\xA0 sp \xE3\x80\x80</GUID>")),
         "&aAB<\"|0|\nc<d|0|\nab|0|\nsp|0|\n"},
        {"<!DOCTYPE ENVELOPE [<!ENTITY e 'ent'>]>" + env(vch("<GUID>&e;1</GUID><DATE>&#50;0240105</DATE>")),
         "ent1|0|2024-01-05"},
        // A field's text ends at its first child; an empty first field wins over a later one.
        {env(vch("<GUID>a<B>b</B>tail</GUID>") + vch("<GUID><B/>t</GUID>") + vch("<GUID></GUID><GUID>2nd</GUID>") +
             vch("<GUID>first</GUID><GUID>second</GUID><ALTERID>1</ALTERID><ALTERID>2</ALTERID>") +
             vch("<GUID> </GUID>") + vch("<ALTERID>5</ALTERID>")),
         "a|0|\nfirst|1|\n"},
        // Only direct children are fields.
        {env(vch("<X><GUID>deep</GUID><DATE>20240101</DATE></X><GUID>own</GUID><Y><ALTERID>9</ALTERID></Y>") +
             vch("<LIST><GUID>only deep</GUID></LIST>")),
         "own|0|\n"},
        {env(vch("<GUID>" + std::string(300000, 'x') + "</GUID><ALTERID>4</ALTERID>") + vch("<GUID>after</GUID>")),
         "after|0|"},
        // Tally's refusal, wherever it stands; only the first LINEERROR counts.
        {"<ENVELOPE><LINEERROR>Could not find Collection</LINEERROR></ENVELOPE>",
         "TallyError: Tally error: Could not find Collection"},
        {env(vch(g)) + "<LINEERROR> late </LINEERROR>", ""},
        {"<ENVELOPE><BODY><COLLECTION>" + vch(g) + "<LINEERROR>  </LINEERROR></COLLECTION></BODY></ENVELOPE>",
         "TallyError: Tally error: "},
        {"<ENVELOPE><LINEERROR></LINEERROR><LINEERROR>second</LINEERROR>" + env(vch(g)) + "</ENVELOPE>", ""},
        {"<ENVELOPE><LINEERROR><X/>after</LINEERROR></ENVELOPE>", "held no collection"},
        {"<LINEERROR>at the root</LINEERROR>", "held no collection"},
        // Another program's answer, and answers that are no XML.
        {"<HTML><BODY>It works!</BODY></HTML>", "WEB PAGE"},
        {"<RESPONSE>TALLY LICENSE SERVER</RESPONSE>", "LICENSE SERVER"},
        {"<ENVELOPE><BODY><COLLECTION>" + vch(g) + vch("<GUID>cut"), "cut short"},
        {"<ENVELOPE><A></B></ENVELOPE>", "damaged"},
        {"<ENVELOPE>&undefined;</ENVELOPE>", "damaged"},
        {"Server busy", "Could not understand"},
        {"", "Could not understand"},
    };
    for (const auto& c : cases) {
        std::string tree = outcome(&detail::read_voucher_index_tree, c.answer);
        EXPECT_EQ(outcome(&detail::read_voucher_index, c.answer), tree) << c.answer.substr(0, 300);
        EXPECT_NE(tree.find(c.want), std::string::npos) << tree << "\n" << c.answer.substr(0, 300);
        // The voucher id answer has the same shape, without the dates.
        EXPECT_EQ(outcome(&detail::read_voucher_ids, c.answer), outcome(&voucher_ids_tree, c.answer))
            << c.answer.substr(0, 300);
    }
    set_data_dir("data");
}

TEST(IndexReader, AgreesOnTheSimulatorsAnswer) {
    fakes::DemoOptions o;
    o.seed = 3;
    o.vouchers = 400;
    o.years = 1;
    fakes::TallySimulator sim(fakes::make_demo_books(o));
    CollectionQuery q;
    q.company = fakes::demo_company_name(0);
    q.name = "ZandrelIndex";
    const std::string request = TallyClient::collection_xml("Voucher", {"GUID", "AlterID", "Date"}, q);
    const std::string text = clean_xml(decode_reply(sim.answer(request)));
    auto rows = detail::read_voucher_index(kUrl, request, text);
    ASSERT_EQ(rows.size(), sim.books().companies[0].vouchers.size());  // 400 and the year's two stock journals
    EXPECT_EQ(rows, detail::read_voucher_index_tree(kUrl, request, text));
    TallyClient client(sim.url(), 10);
    EXPECT_EQ(rows, client.voucher_index(q.company, "", "", true));
}

// `voucher_ids` as the client runs it, against the same answer read through
// the element tree: the simulator's answer, a refusal, and answers that do
// not read.
TEST(IndexReader, VoucherIdsReadAsBefore) {
    zandrel::testing::TempDir dir;
    set_data_dir(dir.path());
    fakes::DemoOptions o;
    o.seed = 5;
    o.vouchers = 300;
    o.years = 1;
    fakes::TallySimulator sim(fakes::make_demo_books(o));
    TallyClient client(sim.url(), 10);
    CollectionQuery q;
    q.company = fakes::demo_company_name(0);
    const std::string request = TallyClient::collection_xml("Voucher", {"GUID", "AlterID"}, q);
    const std::string normal = sim.answer(request);
    ASSERT_EQ(client.voucher_ids(q.company, "", "").size(), sim.books().companies[0].vouchers.size());  // 300 and 2
    struct Case {
        std::string answer, want;
    } cases[] = {
        {normal, "|"},
        {"<ENVELOPE><LINEERROR>Could not find Company</LINEERROR></ENVELOPE>",
         "TallyError: Tally error: Could not find Company"},
        {"<ENVELOPE><A></B></ENVELOPE>", "damaged"},
        {"<HTML><BODY>It works!</BODY></HTML>", "WEB PAGE"},
        {"Server busy", "Could not understand"},
    };
    for (const auto& c : cases) {
        fakes::Behaviour b;
        b.mode = fakes::Mode::Canned;
        b.canned = c.answer;
        sim.set_behaviour(b);
        std::string got = outcome([&](auto&&...) { return client.voucher_ids(q.company, "", ""); }, "");
        std::string tree = outcome(
            [&](auto&&...) { return voucher_ids_tree(sim.url(), request, clean_xml(decode_reply(c.answer))); }, "");
        EXPECT_EQ(got, tree) << c.answer.substr(0, 300);
        EXPECT_NE(tree.find(c.want), std::string::npos) << tree;
    }
    // An answer cut short never reaches a reader: it is no answer at all.
    fakes::Behaviour b;
    b.mode = fakes::Mode::Canned;
    b.canned = normal.substr(0, normal.size() / 2);
    sim.set_behaviour(b);
    EXPECT_THROW(client.voucher_ids(q.company, "", ""), TallyConnectionLost);
    set_data_dir("data");
}
