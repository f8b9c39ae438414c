#pragma once
// The bills pending on a day, as the copy's bill lines give them: every
// opening bill and every bill line of a posted voucher, summed by party and
// bill name, less those settled to within half a rupee. One pass over the bill
// lines with the posted vouchers at hand costs far less on large books than
// SQLite grouping them through a sorter.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/db.hpp"
#include "util/string_set.hpp"

namespace zandrel::store {

// The guids of the vouchers that count (neither cancelled nor optional).
util::StringSet posted_guids(Db& con);

// Whether a line's voucher is posted, for scans over the line tables: the
// lines of one voucher sit together there, so the last answer serves the
// next line of the same voucher without a probe of the set; and the vouchers
// mostly follow one another in the order the set was read, so the text after
// the last one found is tried before the probe.
class PostedCheck {
public:
    explicit PostedCheck(const util::StringSet& posted) : posted_(posted) {}
    bool operator()(std::string_view guid) {
        if (have_ && guid == last_) return last_ok_;
        last_.assign(guid);
        have_ = true;
        const std::size_t next = at_ + 1;  // 0 before anything was found
        if (next < posted_.size() && posted_.text(next) == guid) {
            at_ = next;
            return last_ok_ = true;
        }
        const std::size_t i = posted_.find(guid);
        last_ok_ = i != util::StringSet::npos;
        if (last_ok_) at_ = i;
        return last_ok_;
    }

private:
    const util::StringSet& posted_;
    std::string last_;
    bool have_ = false;
    bool last_ok_ = false;
    std::size_t at_ = util::StringSet::npos;
};

// The SQL function posted_voucher(guid) on a connection while this lives:
// 1 when the guid is in `posted` (which must outlive this), else 0, a null
// guid 0. A statement summing lines of posted vouchers asks it instead of
// joining each line to its voucher's row; the lines and their order stay
// those of the join, so the sums are the same.
class PostedFunction {
public:
    PostedFunction(Db& con, const util::StringSet& posted);
    ~PostedFunction();
    PostedFunction(const PostedFunction&) = delete;
    PostedFunction& operator=(const PostedFunction&) = delete;

private:
    Db& con_;
    std::unique_ptr<PostedCheck> check_;
};

struct PendingBill {
    std::string party;
    std::optional<std::string> bill;
    std::optional<std::string> date;  // the day the bill was raised (its earliest raising line)
    std::optional<double> credit_days;  // the largest given
    double pending = 0;                 // rounded to the paisa, ties to even
};

// The pending bills of the parties `wanted` accepts, the bill lines dated up
// to `upto` when given (opening bills always count), in party then bill-name
// byte order, a bill without a name first.
std::vector<PendingBill> pending_bills(Db& con, const util::StringSet& posted,
                                       const std::function<bool(std::string_view)>& wanted,
                                       const std::optional<std::string>& upto);

// The same bills, in the same order, each handed to `take` without a copy:
// the views are valid only during the call.
struct PendingBillView {
    std::string_view party;
    std::optional<std::string_view> bill;
    std::optional<std::string_view> date;
    std::optional<double> credit_days;
    double pending = 0;
    std::size_t count = 0;  // how many bills come in all
};
void for_each_pending_bill(Db& con, const util::StringSet& posted,
                           const std::function<bool(std::string_view)>& wanted,
                           const std::optional<std::string>& upto,
                           const std::function<void(const PendingBillView&)>& take);

// The bill lines of the posted vouchers that count for a bill, read once
// and kept while the vouchers stay as they were, so that the bills pending on
// any day, for any parties, are summed again without reading the copy's
// lines: about 24 bytes a line. Null when the copy's lines cannot be kept
// that way (more distinct days than a line can number).
class BillLines;
std::shared_ptr<const BillLines> read_bill_lines(Db& con, const util::StringSet& posted);

// The same bills from kept lines: the opening bills read from `con` as
// ever, then the kept lines, each bill's amounts added in the order a read of
// the copy would add them, so the sums are the same to the last bit.
void for_each_pending_bill(Db& con, const BillLines& kept, const std::function<bool(std::string_view)>& wanted,
                           const std::optional<std::string>& upto,
                           const std::function<void(const PendingBillView&)>& take);

// What a reader may keep of a copy between calls: the posted vouchers and,
// read with them, their bill lines. Either may be null.
struct KeptLines {
    std::shared_ptr<const util::StringSet> posted;
    std::shared_ptr<const BillLines> bills;
};

// The pending bills from whatever is kept: the kept lines when there are
// some, else the copy's lines with the kept posted set, else with the posted
// set read now. The same bills to the last bit whichever way.
void for_each_pending_bill(Db& con, const KeptLines& kept, const std::function<bool(std::string_view)>& wanted,
                           const std::optional<std::string>& upto,
                           const std::function<void(const PendingBillView&)>& take);

// One bill of the kept lines as its payments tell it: the earliest day of
// its "New Ref" and "Advance" lines, the latest of its "Agst Ref" lines, the
// largest credit days given and its amounts summed in the table's order (as
// a read of the copy's lines would add them). The views are valid only
// during the call.
struct BillHistory {
    std::string_view party;
    std::optional<std::string_view> bill;  // none for a bill without a name
    std::optional<std::string_view> raised;
    std::optional<std::string_view> settled;
    std::optional<double> credit_days;
    double left = 0;
};
// Each bill of the parties `wanted` accepts, in no particular order.
void for_each_bill_history(const BillLines& kept, const std::function<bool(std::string_view)>& wanted,
                           const std::function<void(const BillHistory&)>& take);

}  // namespace zandrel::store
