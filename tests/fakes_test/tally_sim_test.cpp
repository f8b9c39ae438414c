#include <gtest/gtest.h>

#include "fakes/demo_books.hpp"
#include "fakes/tally_sim.hpp"
#include "raw_http.hpp"
#include "util/text.hpp"

using namespace zandrel;
using namespace zandrel::fakes;
using namespace zandrel::fakes::testing;

namespace {

Books small_books(int companies = 1, std::size_t vouchers = 60) {
    DemoOptions o;
    o.vouchers = vouchers;
    o.companies = companies;
    return make_demo_books(o);
}

// A collection request as the Tally client writes it.
std::string collection_request(const std::string& type, const std::string& fetch, const std::string& company = "",
                               const std::string& from = "", const std::string& to = "",
                               const std::vector<std::string>& filters = {}, const std::string& name = "ZandrelColl") {
    std::string sv = "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>";
    if (!company.empty()) sv += "<SVCURRENTCOMPANY>" + company + "</SVCURRENTCOMPANY>";
    if (!from.empty()) sv += "<SVFROMDATE TYPE=\"Date\">" + from + "</SVFROMDATE>";
    if (!to.empty()) sv += "<SVTODATE TYPE=\"Date\">" + to + "</SVTODATE>";
    std::string r = "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE><ID>" +
                    name + "</ID></HEADER><BODY><DESC><STATICVARIABLES>" + sv +
                    "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"" + name + "\" ISMODIFY=\"No\"><TYPE>" + type +
                    "</TYPE><NATIVEMETHOD>" + fetch + "</NATIVEMETHOD>";
    std::string names, systems;
    for (size_t i = 0; i < filters.size(); ++i) {
        names += (i ? "," : "") + ("ZdrF" + std::to_string(i));
        systems += "<SYSTEM TYPE=\"Formulae\" NAME=\"ZdrF" + std::to_string(i) + "\">" + filters[i] + "</SYSTEM>";
    }
    if (!filters.empty()) r += "<FILTERS>" + names + "</FILTERS>";
    r += "</COLLECTION>" + systems + "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
    return r;
}

const char* kPing = "<ENVELOPE><HEADER><VERSION>1</VERSION></HEADER></ENVELOPE>";

std::vector<const XNode*> objects(const XNode& root, const std::string& tag) {
    const XNode* data = root.child("BODY") ? root.child("BODY")->child("DATA") : nullptr;
    const XNode* coll = data ? data->child("COLLECTION") : nullptr;
    return coll ? coll->children(tag) : std::vector<const XNode*>{};
}

}  // namespace

TEST(TallySim, ListsTheLoadedCompaniesAndAnswersThePing) {
    TallySimulator sim(small_books(2));
    ASSERT_NE(sim.port(), 0);
    auto r = raw_post(sim.port(), collection_request("Company",
        "Name, StartingFrom, BooksFrom, EndingAt, AltVchId, AltMstId, LastVoucherDate, GUID"));
    ASSERT_EQ(r.outcome, RawReply::Ok);
    EXPECT_EQ(r.status, 200);
    auto root = parse_xml(r.body);
    ASSERT_TRUE(root) << r.body;
    auto cos = objects(*root, "COMPANY");
    ASSERT_EQ(cos.size(), 2u);
    EXPECT_EQ(cos[0]->attr("NAME"), "Shree Ganesh Traders");
    EXPECT_EQ(cos[1]->attr("NAME"), "Patel Hardware & Paints");
    EXPECT_EQ(cos[0]->child_text("BOOKSFROM"), "20230401");
    EXPECT_EQ(cos[0]->child_text("STARTINGFROM"), "20230401");
    EXPECT_EQ(cos[0]->child_text("ENDINGAT"), "20250331");
    Books b = sim.books();
    EXPECT_EQ(cos[0]->child_text("LASTVOUCHERDATE"), util::replace_all(b.companies[0].last_voucher_date(), "-", ""));
    EXPECT_EQ(util::trim(cos[0]->child_text("ALTVCHID")), std::to_string(b.companies[0].alt_vch_id));

    sim.set_open_companies({"patel hardware & paints"});
    root = parse_xml(raw_post(sim.port(), collection_request("Company", "Name")).body);
    ASSERT_TRUE(root);
    cos = objects(*root, "COMPANY");
    ASSERT_EQ(cos.size(), 1u);
    EXPECT_EQ(cos[0]->attr("NAME"), "Patel Hardware & Paints");

    auto p = raw_post(sim.port(), kPing);
    EXPECT_EQ(p.status, 200);
    EXPECT_TRUE(parse_xml(p.body));
    EXPECT_EQ(sim.request_count(), 3u);
}
