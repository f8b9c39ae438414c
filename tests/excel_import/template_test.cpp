// The downloadable template: what the program serves is what the generator
// makes, and the reader takes it back as the two example vouchers.
#include <gtest/gtest.h>

#include "posting/excel_import.hpp"
#include "posting/xlsx_writer.hpp"
#include "util/files.hpp"
#include "util/source_dir.hpp"

namespace zandrel::excel_import {
namespace {

TEST(Template, HeadingsReadBackAsEveryField) {
    // Sizes are compared first and fatally, because the loop uses one index for both lists.
    // Heading i has to belong to field i, so order counts too.
    ASSERT_EQ(kTemplateHeadings.size(), import_fields().size());
    for (std::size_t i = 0; i < import_fields().size(); ++i)
        EXPECT_EQ(field_for_heading(norm(kTemplateHeadings[i])).value_or("?"), import_fields()[i]) << kTemplateHeadings[i];
}

TEST(Template, CommittedFileIsTheGeneratorsAndHoldsTwoVouchers) {
    auto served = util::read_file(util::build_source_dir() / "web" / "KIVO_Sales_Purchase_Template.xlsx");
    ASSERT_TRUE(served) << "web/KIVO_Sales_Purchase_Template.xlsx is missing";
    EXPECT_TRUE(*served == template_workbook()) << "run make_template to bring the committed file up to date";

    // The served bytes go through the reader like a user's upload, so generator and reader are
    // held to the same format.
    Json p = excel_to_payload("KIVO_Sales_Purchase_Template.xlsx", *served);
    ASSERT_EQ(p["vouchers"].size(), 2u);
    const Json& sale = p["vouchers"][0];
    // Rows 2 and 3 of the sheet merge into one voucher with two items.
    EXPECT_EQ(sale["_excel_rows"], "row 2-3");
    EXPECT_EQ(sale["items"].size(), 2u);
    EXPECT_EQ(sale["lines"], Json::parse(R"([{"ledger":"Output CGST","amount":121.5},{"ledger":"Output SGST","amount":121.5}])"));
    const Json& bill = p["vouchers"][1];
    EXPECT_EQ(bill["type"], "Purchase");
    EXPECT_EQ(bill["total"], 8755.0);
    // The lines come to 1305.0 + 200.4 - 0.4 = 1505.0 of the total of 8755.0, which leaves 7250.0
    // outside them.
    EXPECT_EQ(bill["lines"], Json::parse(R"([{"ledger":"Input IGST","amount":1305.0},{"ledger":"Freight Inward","amount":200.4},{"ledger":"Round Off","amount":-0.4}])"));
    for (const Json& v : p["vouchers"]) EXPECT_FALSE(v.contains("_error")) << v.dump();
}

}  // namespace
}  // namespace zandrel::excel_import
