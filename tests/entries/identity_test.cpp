// What makes two drafts the same voucher: drafted again (after a restart, or
// by hand) it is the same voucher whatever its draft, mark, narration or the
// order of its lines; any change of type, day, party, number, ledger or
// amount makes it another.
#include <gtest/gtest.h>

#include <functional>

#include "entries/attempts.hpp"
#include "entries/post_once.hpp"
#include "entries_fixture.hpp"

namespace zandrel::entries {
namespace {

using testing::EntriesBooks;

Json line(const std::string& ledger, const char* side, Json amount) {
    return Json{{"ledger", ledger}, {"side", side}, {"amount", std::move(amount)}};
}

VoucherRequest sale() {
    VoucherRequest r;
    r.voucher_type = "Sales";
    r.date = "2024-06-10";
    r.narration = "bill 7";
    r.lines = Json::array({line("ABC Traders", "dr", 1180), line("Sales", "cr", 1000), line("Output GST", "cr", 180)});
    return r;
}

TEST(VoucherIdentity, TheSameVoucherWhateverItsDraftAnotherWhenAnyPartOfItDiffers) {
    EntriesBooks b;
    auto con = b.con();
    const std::string first = voucher_identity(*draft_voucher(con, "Demo", sale(), "K-00000001"));
    ASSERT_FALSE(first.empty());
    struct Case {
        const char* what;
        std::function<void(VoucherRequest&)> change;
        bool same;
    };
    const std::vector<Case> cases{
        {"drafted again", [](VoucherRequest&) {}, true},
        {"another narration", [](VoucherRequest& r) { r.narration = "another word"; }, true},
        {"the lines in another order",
         [](VoucherRequest& r) {
             r.lines = Json::array({line("Output GST", "cr", 180), line("ABC Traders", "dr", 1180), line("Sales", "cr", 1000)});
         },
         true},
        {"amounts as text", [](VoucherRequest& r) { r.lines[1]["amount"] = "1000.00"; }, true},
        {"the type as typed in lower case", [](VoucherRequest& r) { r.voucher_type = "sales"; }, true},
        {"on account instead of a new bill", [](VoucherRequest& r) { r.bill_mode = "on_account"; }, true},
        {"one paisa more", [](VoucherRequest& r) {
             r.lines[0]["amount"] = 1180.01;
             r.lines[1]["amount"] = 1000.01;
         }, false},
        {"the next day", [](VoucherRequest& r) { r.date = "2024-06-11"; }, false},
        {"another type", [](VoucherRequest& r) { r.voucher_type = "Cash Sale"; }, false},
        {"another party", [](VoucherRequest& r) { r.lines[0]["ledger"] = "M&M Stores"; }, false},
        {"another ledger", [](VoucherRequest& r) { r.lines[1]["ledger"] = "Rent"; }, false},
        {"a voucher number", [](VoucherRequest& r) { r.voucher_number = "S-7"; }, false},
        {"the sides turned", [](VoucherRequest& r) {
             r.lines = Json::array({line("ABC Traders", "cr", 1180), line("Sales", "dr", 1000), line("Output GST", "dr", 180)});
         }, false},
    };
    for (const auto& c : cases) {
        VoucherRequest r = sale();
        c.change(r);
        auto d = draft_voucher(con, "Demo", r, mark_for(r));
        const std::string id = voucher_identity(*d);
        EXPECT_FALSE(id.empty()) << c.what;
        EXPECT_EQ(id == first, c.same) << c.what << "\n" << id << "\n" << first;
    }
    // Two vouchers that differ only in their numbers are two vouchers.
    VoucherRequest a = sale(), b7 = sale();
    a.voucher_number = "S-7";
    b7.voucher_number = "S-8";
    EXPECT_NE(voucher_identity(*draft_voucher(con, "Demo", a, "")), voucher_identity(*draft_voucher(con, "Demo", b7, "")));

    // A ledger is no voucher, and a draft without lines is nothing to compare.
    LedgerRequest l;
    l.name = "Fresh Traders";
    l.group = "Sundry Debtors";
    EXPECT_EQ(voucher_identity(*draft_ledger(con, "Demo", l)), "");
    EXPECT_EQ(voucher_identity(*new_draft("voucher", "Demo", "bare", Json::object(), "<VOUCHER/>", Json::array(),
                                          Json{{"voucher_type", "Sales"}, {"date", "2024-06-10"}})),
              "");
}

// Posts of one voucher run one at a time, linked as its notes are: sent with
// the caller's reference and without it, it is one voucher; two references
// are two vouchers, posted side by side.
TEST(VoucherIdentity, OneVoucherWithAndWithoutItsReferenceIsPostedByOneCallerAtATime) {
    EntriesBooks b;
    auto con = b.con();
    const std::string plain = voucher_identity(*draft_voucher(con, "Demo", sale(), "K-00000001"));
    const std::string first = voucher_identity(*draft_voucher(con, "Demo", sale(), "SHOP-1"));
    const std::string second = voucher_identity(*draft_voucher(con, "Demo", sale(), "SHOP-2"));
    ASSERT_TRUE(same_voucher(plain, first));
    {
        attempts::Claim with_reference("Demo", first);
        ASSERT_TRUE(with_reference.held());
        attempts::Claim without("Demo", plain);
        EXPECT_FALSE(without.held()) << "the same voucher without its reference waits";
        EXPECT_TRUE(attempts::Claim::taken("Demo", plain));
        attempts::Claim other("Demo", second);
        EXPECT_TRUE(other.held()) << "another reference is another voucher";
        attempts::Claim elsewhere("Other company", plain);
        EXPECT_TRUE(elsewhere.held());
    }
    attempts::Claim without("Demo", plain);
    EXPECT_TRUE(without.held()) << "free once the post ended";
    attempts::Claim with_reference("Demo", first);
    EXPECT_FALSE(with_reference.held());
}

// The pipeline keys a voucher that comes with its number and no reference by
// that number ("NO/<type>/<year>/<number>"): the same voucher sent with a
// reference of its own is one voucher with it, and is posted by one caller at
// a time; another number, or two references of their own, stay two.
TEST(VoucherIdentity, AVoucherKnownByItsNumberAloneIsTheOneSentWithItsOwnReference) {
    EntriesBooks b;
    auto con = b.con();
    auto identity = [&](const char* number, const std::string& mark) {
        VoucherRequest r = sale();
        r.voucher_number = number;
        return voucher_identity(*draft_voucher(con, "Demo", r, mark));
    };
    const std::string by_number = identity("S-7", "NO/Sales/2024-25/S-7");
    ASSERT_FALSE(by_number.empty());
    struct Case {
        const char* what;
        std::string other;
        bool same;
    };
    const Case cases[] = {
        {"its number and a reference of its own", identity("S-7", "SHOP-1"), true},
        {"its number typed on the entry page", identity("S-7", ""), true},
        {"by its number alone again", identity("S-7", "NO/Sales/2024-25/S-7"), true},
        {"another number with a reference", identity("S-8", "SHOP-1"), false},
        {"another number alone", identity("S-8", "NO/Sales/2024-25/S-8"), false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(same_voucher(by_number, c.other), c.same) << c.what;
        EXPECT_EQ(same_voucher(c.other, by_number), c.same) << c.what;
    }
    EXPECT_FALSE(same_voucher(identity("S-7", "SHOP-1"), identity("S-7", "SHOP-2"))) << "two references of their own";
    // A caller's own references that look like a number key still tell two
    // vouchers apart; only the key of the voucher's own type and number does not.
    for (const char* other : {"NO/18-PAY", "NO/Sales/2024-25/S-8", "NO/Payment/2024-25/S-7", "NO/Sales/2024-2X/S-7"}) {
        EXPECT_FALSE(same_voucher(identity("S-7", "NO/17-PAY"), identity("S-7", other))) << other;
        EXPECT_FALSE(same_voucher(identity("S-7", "SHOP-1"), identity("S-7", other))) << other;
    }
    EXPECT_TRUE(same_voucher(identity("S-7", "NO/sales/2025-26/S-7"), identity("S-7", "SHOP-1"))) << "its key in any case, any year";
    attempts::Claim first("Demo", by_number);
    ASSERT_TRUE(first.held());
    EXPECT_TRUE(attempts::Claim::taken("Demo", identity("S-7", "SHOP-1"))) << "the same voucher with its reference waits";
    EXPECT_FALSE(attempts::Claim::taken("Demo", identity("S-8", "SHOP-1")));
}

// An attempt whose outcome is open is the voucher sent again with its date
// corrected only within bounds: a numbered one in the same financial year or
// the one beside it (31 March and 1 April apart, not two years), one without
// a number only from the day before, its lines and party alike.
TEST(VoucherIdentity, AVoucherSentAgainWithItsDateCorrectedIsLinkedOnlyWithinItsBounds) {
    EntriesBooks b;
    auto con = b.con();
    struct Side {
        const char *date, *number, *mark;
        double amount;
    };
    struct Case {
        const char* what;
        Side earlier, now;
        bool linked;
    };
    const Case cases[] = {
        {"numbered, across 31 March", {"2025-03-31", "S-7", "", 1180}, {"2025-04-01", "S-7", "", 1180}, true},
        {"numbered, inside one year", {"2025-03-30", "S-7", "", 1180}, {"2025-03-31", "S-7", "", 1180}, true},
        {"numbered, the year beside at its far end", {"2024-04-01", "S-7", "", 1180}, {"2026-03-31", "S-7", "", 1180}, true},
        {"numbered, two years apart by one day", {"2024-03-31", "S-7", "", 1180}, {"2026-03-31", "S-7", "", 1180}, false},
        {"numbered, two years apart the other way", {"2026-04-01", "S-7", "", 1180}, {"2025-03-31", "S-7", "", 1180}, false},
        {"numbered, another amount", {"2025-03-31", "S-7", "", 1180}, {"2025-04-01", "S-7", "", 1500}, true},
        {"another number", {"2025-03-31", "S-7", "", 1180}, {"2025-04-01", "S-8", "", 1180}, false},
        {"numbered, the number's own references of two years",
         {"2025-03-31", "S-7", "NO/Sales/2024-25/S-7", 1180},
         {"2025-04-01", "S-7", "NO/Sales/2025-26/S-7", 1180},
         true},
        {"numbered, two references of the caller", {"2025-03-31", "S-7", "SHOP-1", 1180}, {"2025-04-01", "S-7", "SHOP-2", 1180}, false},
        {"numbered, the same date", {"2025-03-31", "S-7", "", 1180}, {"2025-03-31", "S-7", "", 1180}, false},
        {"no number, the day before", {"2026-12-18", "", "K-00000001", 1180}, {"2026-12-19", "", "K-00000002", 1180}, true},
        {"no number, two days before", {"2026-12-17", "", "K-00000001", 1180}, {"2026-12-19", "", "K-00000002", 1180}, false},
        {"no number, the day after", {"2026-12-19", "", "K-00000001", 1180}, {"2026-12-18", "", "K-00000002", 1180}, false},
        {"no number, the day before with another amount",
         {"2026-12-18", "", "K-00000001", 1180},
         {"2026-12-19", "", "K-00000002", 1500},
         false},
        {"no number, the day before with the same reference", {"2026-12-18", "", "SHOP-1", 1180}, {"2026-12-19", "", "SHOP-1", 1180}, true},
        {"one numbered, one not", {"2026-12-18", "S-7", "", 1180}, {"2026-12-19", "", "K-00000002", 1180}, false},
    };
    const auto identity = [&](const Side& s) {
        VoucherRequest r = sale();
        r.date = s.date;
        r.lines = Json::array({line("ABC Traders", "dr", s.amount), line("Sales", "cr", s.amount)});
        if (*s.number) r.voucher_number = s.number;
        return voucher_identity(*draft_voucher(con, "Demo", r, s.mark));
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string earlier = identity(c.earlier), now = identity(c.now);
        ASSERT_FALSE(earlier.empty());
        EXPECT_EQ(date_corrected_identity(earlier, now), c.linked) << earlier << "\n" << now;
    }
}

}  // namespace
}  // namespace zandrel::entries
