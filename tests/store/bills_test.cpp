#include "store/bills.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "store/db.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace zandrel;
using zandrel::util::StringSet;

// The posted check answers as the set does whatever order the lines come in:
// in the set's order, backwards, repeated, skipping, and with guids that are
// not in the set between them.
TEST(PostedCheck, AnswersAsTheSetInAnyOrder) {
    StringSet posted;
    for (int i = 0; i < 200; ++i)
        if (i % 7 != 0) posted.insert('g' + std::to_string(i));
    std::vector<std::string> lines;
    for (int i = 0; i < 200; ++i) lines.insert(lines.end(), 2, 'g' + std::to_string(i));
    for (int i = 199; i >= 0; i -= 3) lines.push_back('g' + std::to_string(i));
    for (int i = 0; i < 400; i += 5) lines.push_back('g' + std::to_string(i));
    lines.push_back("");
    lines.push_back("g1");
    zandrel::store::PostedCheck check(posted);
    for (const auto& g : lines) EXPECT_EQ(check(g), posted.contains(g)) << g;
}

// One pending bill as text, its pending amount to the last bit.
std::string bill_text(const store::PendingBillView& b) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &b.pending, sizeof bits);
    return std::string(b.party) + "|" + (b.bill ? "n:" + std::string(*b.bill) : std::string("-")) + "|" +
           (b.date ? "d:" + std::string(*b.date) : std::string("-")) + "|" +
           (b.credit_days ? std::to_string(*b.credit_days) : std::string("-")) + "|" + std::to_string(bits) + "|" +
           std::to_string(b.count);
}

std::vector<std::string> bills_from_copy(store::Db& con, const std::function<bool(std::string_view)>& wanted,
                                         const std::optional<std::string>& upto) {
    std::vector<std::string> out;
    store::for_each_pending_bill(con, store::posted_guids(con), wanted, upto,
                                 [&](const store::PendingBillView& b) { out.push_back(bill_text(b)); });
    return out;
}

std::vector<std::string> bills_from_kept(store::Db& con, const store::BillLines& kept,
                                         const std::function<bool(std::string_view)>& wanted,
                                         const std::optional<std::string>& upto) {
    std::vector<std::string> out;
    store::for_each_pending_bill(con, kept, wanted, upto,
                                 [&](const store::PendingBillView& b) { out.push_back(bill_text(b)); });
    return out;
}

// Kept lines give every day and every choice of parties the bills a read of
// the copy gives, to the last bit of each sum: lines without a party, type,
// voucher, day or amount; "On Account"; cancelled, optional and unknown
// vouchers; a day stored as bytes, an empty day and days odd in form;
// credit days as whole numbers, fractions and text; an opening bill that a
// voucher's line settles; sums whose rounding depends on the order of their
// amounts. The opening bills are read at each call, so a change to them
// after the lines were kept shows.
TEST(PendingBills, KeptLinesGiveWhatTheCopyGives) {
    zandrel::testing::TempDir dir;
    const auto path = dir / "bills.db";
    store::create_database(path);
    auto con = store::connect_path(path, false);
    store::begin(con);
    con.exec(
        "INSERT INTO vouchers(guid,master_id,alter_id,date,vtype,base_type,vno,party,narration,reference,cancelled,"
        "optional,amount) VALUES ('v1',1,1,'2024-04-01','Sales','Sales','1','A','','',0,0,0),"
        "('v2',2,2,'2024-04-02','Sales','Sales','2','B','','',0,0,0),"
        "('vc',3,3,'2024-04-03','Sales','Sales','3','A','','',1,0,0),"
        "('vo',4,4,'2024-04-04','Sales','Sales','4','A','','',0,1,0);"
        "INSERT INTO opening_bills VALUES ('A','OB/1','2024-03-01',500,30),('B',NULL,NULL,70.25,NULL),"
        "('C','OB/9','2024-03-31',1e16,15);"
        "INSERT INTO bill_entries(guid,date,vtype,vno,ledger,bill_name,bill_type,amount,credit_days) VALUES"
        "('v1','2024-04-01','Sales','1','A','S/1','New Ref',1180,30),"
        "('v1','2024-04-01','Sales','1','A','S/1','On Account',99,30),"
        "('v1','2024-04-01','Sales','1',NULL,'S/1','New Ref',99,30),"
        "('v1','2024-04-01','Sales','1','A','S/1',NULL,99,30),"
        "('vc','2024-04-03','Sales','3','A','S/1','Agst Ref',-99,30),"
        "('vo','2024-04-04','Sales','4','A','S/1','Agst Ref',-99,30),"
        "('vx','2024-04-04','Sales','4','A','S/1','Agst Ref',-99,30),"
        "(NULL,'2024-04-04','Sales','4','A','S/1','Agst Ref',-99,30),"
        "('v2','2024-04-02','Receipt','2','A','OB/1','Agst Ref',-200,45.5),"
        "('v2','2024-04-02','Receipt','2','A','S/1','Agst Ref',-180,'x'),"
        "('v2',NULL,'Receipt','2','A','S/1','Agst Ref',-300,NULL),"
        "('v2',X'323032342D30342D3035','Receipt','2','A','S/1','Agst Ref',-100,NULL),"
        "('v2','','Receipt','2','A','S/2','New Ref',40,7),"
        "('v2','2024-5','Receipt','2','A','S/2','Agst Ref',NULL,9),"
        "('v2','2024-04-10','Sales','2','B',NULL,'New Ref',1,NULL),"
        "('v2','2024-04-09','Sales','2','B',NULL,'Advance',-0.75,NULL),"
        "('v2','2024-04-12','Sales','2','C','OB/9','Agst Ref',1,NULL),"
        "('v2','2024-04-13','Sales','2','C','OB/9','Agst Ref',-1e16,NULL),"
        "('v2','2024-04-14','Sales','2','C','OB/9','Agst Ref',1,NULL),"
        "('v2','2024-04-14','Sales','2','C','S/3','New Ref',0.1,NULL),"
        "('v2','2024-04-15','Sales','2','C','S/3','Agst Ref',0.2,NULL),"
        "('v2','2024-04-15','Sales','2','C','S/3','Agst Ref',0.3,NULL);");
    store::commit(con);

    const auto kept = store::read_bill_lines(con, store::posted_guids(con));
    ASSERT_NE(kept, nullptr);
    const std::vector<std::function<bool(std::string_view)>> wanted = {
        [](std::string_view) { return true; }, [](std::string_view p) { return p == "A"; },
        [](std::string_view p) { return p != "A"; }, [](std::string_view) { return false; }};
    const std::vector<std::optional<std::string>> days = {
        std::nullopt, "2024-03-31", "2024-04-01", "2024-04-02", "2024-04-05", "2024-04-13", "2024-5", "", "9999"};
    auto compare = [&] {
        for (std::size_t w = 0; w < wanted.size(); ++w)
            for (const auto& d : days) {
                SCOPED_TRACE("parties " + std::to_string(w) + ", day " + d.value_or("(none)"));
                EXPECT_EQ(bills_from_kept(con, *kept, wanted[w], d), bills_from_copy(con, wanted[w], d));
            }
    };
    compare();
    // A case the table must cover, or it proves little: with every party and
    // no day, the open bills of all three parties come out.
    EXPECT_EQ(bills_from_kept(con, *kept, wanted[0], std::nullopt).size(), 6u);

    con.exec("UPDATE opening_bills SET amount = 900 WHERE bill_name = 'OB/1'; "
             "INSERT INTO opening_bills VALUES ('D','OB/2','2024-02-01',300,10)");
    compare();
}

// Random books: many parties, bills settled over many days, cancelled
// vouchers, amounts of every size. Kept lines and the copy agree.
TEST(PendingBills, KeptLinesAgreeWithTheCopyOnRandomBooks) {
    zandrel::testing::TempDir dir;
    const auto path = dir / "random.db";
    store::create_database(path);
    auto con = store::connect_path(path, false);
    std::mt19937 rng(20261215);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    store::begin(con);
    auto v = con.prepare(
        "INSERT INTO vouchers(guid,master_id,alter_id,date,vtype,base_type,vno,party,narration,reference,cancelled,"
        "optional,amount) VALUES (?,1,1,'2024-04-01','Sales','Sales','1','','','',?,0,0)");
    auto b = con.prepare(
        "INSERT INTO bill_entries(guid,date,vtype,vno,ledger,bill_name,bill_type,amount,credit_days)"
        " VALUES (?,?,'Sales','1',?,?,?,?,?)");
    const char* types[] = {"New Ref", "Agst Ref", "Advance", "On Account"};
    for (int n = 0; n < 3000; ++n) {
        const std::string guid = "g" + std::to_string(n);
        v.args(guid, std::int64_t(pick(20) == 0 ? 1 : 0)).run();
        v.reset();
        for (int k = 1 + pick(3); k > 0; --k) {
            const double amount = (pick(2) ? 1 : -1) * (pick(10) == 0 ? 1e15 + pick(1000) : pick(100000) / 100.0 + 0.1);
            const std::string day = "2024-" + std::to_string(4 + pick(9)) + "-" + std::to_string(10 + pick(18));
            b.args(guid, day, "P" + std::to_string(pick(40)), "B" + std::to_string(pick(300)), types[pick(4)], amount,
                   std::int64_t(pick(90)))
                .run();
            b.reset();
        }
    }
    store::commit(con);
    const auto kept = store::read_bill_lines(con, store::posted_guids(con));
    ASSERT_NE(kept, nullptr);
    const std::function<bool(std::string_view)> odd = [](std::string_view p) { return p.back() % 2 == 1; };
    for (const std::optional<std::string>& day : {std::optional<std::string>(), std::optional<std::string>("2024-7-15"),
                                                  std::optional<std::string>("2024-12-31")}) {
        SCOPED_TRACE(day.value_or("(none)"));
        const auto from_copy = bills_from_copy(con, odd, day);
        EXPECT_GT(from_copy.size(), 100u);
        EXPECT_EQ(bills_from_kept(con, *kept, odd, day), from_copy);
    }
}

}  // namespace
