// Pending bills summed in one pass over the bill lines.
#include "store/bills.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "util/numbers.hpp"

namespace zandrel::store {

namespace {

// Maps keyed by text that can be asked with a view of SQLite's bytes.
struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// Kept small (bills run to hundreds of thousands): the day a bill was
// raised is a number in a set of the days seen, which are few.
struct BillSums {
    util::ExactSum amount;
    double credit_days = 0;
    std::uint32_t first_date = 0;  // of the lines that raise the bill; valid with has_date
    std::int32_t party = 0;
    bool any_amount = false;
    bool has_date = false;
    bool has_credit_days = false;
    bool named = false;  // a bill without a name is its own group, ordered first
};

constexpr std::size_t kPrefix = sizeof(std::int32_t) + 1;

// The bills of the wanted parties summed in one pass over the opening bills
// and the bill lines, then handed out open ones only, in order.
//
// Each party is asked of `wanted` once and numbered (-1: not wanted); a
// bill is numbered by a key of its party's number and its name in a
// compact set, so a line whose bill is already there makes no string.
class BillSummer {
public:
    BillSummer(const util::StringSet& posted_set, const std::function<bool(std::string_view)>& wanted)
        : posted_(posted_set), wanted_(wanted) {}

    // Sizes the sets from the count of the lines there are.
    void size_from_counts(Db& con) {
        // The lines there are (not the highest row number, which re-written
        // vouchers leave far above it).
        auto n = con.prepare("SELECT (SELECT COUNT(*) FROM opening_bills), (SELECT COUNT(*) FROM bill_entries)");
        if (n.step()) {
            const std::int64_t opening = std::max<std::int64_t>(0, n.col_int(0));
            lines_ = std::max<std::int64_t>(0, n.col_int(1));
            size_for(static_cast<std::size_t>(opening));
            // A small table is not worth a sample.
            if (lines_ >= 4096) sample_at_ = lines_ / 16;
            else size_for(static_cast<std::size_t>(opening + lines_));
        }
    }

    void read_opening(Db& con) {
        auto st = con.prepare("SELECT ledger, bill_name, date, amount, credit_days FROM opening_bills");
        read(st, true);
        from_opening_ = keys_.size();
    }

    // The bill lines of posted vouchers, up to a day when one is given.
    void read_lines(Db& con, const std::optional<std::string>& upto) {
        auto st = con.prepare(
            upto ? "SELECT ledger, bill_name, date, amount, credit_days, bill_type, guid FROM bill_entries NOT INDEXED"
                   " WHERE date <= ?"
                 : "SELECT ledger, bill_name, date, amount, credit_days, bill_type, guid FROM bill_entries NOT INDEXED");
        if (upto) st.bind(1, *upto);
        read(st, false);
    }

    // Hands each open bill to `take`, by party then bill name.
    void hand_out(const std::function<void(const PendingBillView&)>& take) const {
        const std::vector<std::uint32_t> open = open_in_order();
        PendingBillView v;
        v.count = open.size();
        for (std::uint32_t i : open) {
            const BillSums& b = bills_[i];
            v.party = parties_[b.party];
            v.bill = b.named ? std::optional<std::string_view>(name_of(i)) : std::nullopt;
            v.date = b.has_date ? std::optional<std::string_view>(dates_.text(b.first_date)) : std::nullopt;
            v.credit_days = b.has_credit_days ? std::optional<double>(b.credit_days) : std::nullopt;
            v.pending = util::round_half_even(b.amount.value(), 2);
            take(v);
        }
    }

private:
    void size_for(std::size_t n) {
        if (n <= bills_.capacity()) return;
        keys_.reserve(n);
        bills_.reserve(n);
    }

    void read(util::sql::Stmt& st, bool opening);
    std::vector<std::uint32_t> open_in_order() const;
    std::string_view name_of(std::uint32_t i) const { return keys_.text(i).substr(kPrefix); }

    PostedCheck posted_;
    const std::function<bool(std::string_view)>& wanted_;
    TextMap<std::int32_t> party_no_;
    std::vector<std::string> parties_;
    util::StringSet keys_, dates_;
    std::vector<BillSums> bills_;
    std::string key_;
    // The bills are sized once from a sample: the first sixteenth of the
    // bill lines tells how many bills the wanted parties make (one party
    // makes few, every party nearly a bill per line), so the set neither
    // grows by doublings, each hashing every key again, nor takes room for
    // lines it never keeps.
    std::int64_t lines_ = 0, sample_at_ = -1, seen_ = 0;
    std::size_t from_opening_ = 0;  // bills of the opening bills
};

void BillSummer::read(util::sql::Stmt& st, bool opening) {
    while (st.step()) {
        if (!opening && ++seen_ == sample_at_) {
            const double share = static_cast<double>(keys_.size() - from_opening_) / static_cast<double>(seen_);
            const double more = std::min<double>(static_cast<double>(lines_), share * static_cast<double>(lines_) * 1.1);
            size_for(from_opening_ + static_cast<std::size_t>(more) + 64);
        }
        if (st.is_null(0)) continue;
        const std::string_view party = st.col_view(0);
        auto p = party_no_.find(party);
        if (p == party_no_.end()) {
            const bool want = wanted_(party);
            p = party_no_.emplace(std::string(party), want ? static_cast<std::int32_t>(parties_.size()) : -1).first;
            if (want) parties_.emplace_back(party);
        }
        const std::int32_t pno = p->second;
        if (pno < 0) continue;
        std::string_view type = "Opening";
        if (!opening) {
            if (st.is_null(5)) continue;
            type = st.col_view(5);
            if (type == "On Account") continue;
            if (st.is_null(6) || !posted_(st.col_view(6))) continue;
        }
        const bool named = !st.is_null(1);
        key_.assign(reinterpret_cast<const char*>(&pno), sizeof pno);
        key_.push_back(named ? '\1' : '\0');
        if (named) key_.append(st.col_view(1));
        const std::size_t at = keys_.intern(key_);
        if (at == bills_.size()) {
            bills_.emplace_back();
            bills_.back().party = pno;
            bills_.back().named = named;
        }
        BillSums& s = bills_[at];
        if (!st.is_null(3)) {
            s.amount.add(st.col_double(3));
            s.any_amount = true;
        }
        if (!st.is_null(2) && (type == "New Ref" || type == "Opening" || type == "Advance")) {
            const std::string_view date = st.col_view(2);
            if (!s.has_date || date < dates_.text(s.first_date)) {
                s.first_date = static_cast<std::uint32_t>(dates_.intern(date));
                s.has_date = true;
            }
        }
        const int cd_type = sqlite3_column_type(st.handle(), 4);
        if (cd_type == SQLITE_INTEGER || cd_type == SQLITE_FLOAT) {
            const double cd = st.col_double(4);
            if (!s.has_credit_days || cd > s.credit_days) s.credit_days = cd;
            s.has_credit_days = true;
        }
    }
}

// The open bills (over half a rupee either way), party then bill name in
// byte order.
std::vector<std::uint32_t> BillSummer::open_in_order() const {
    const auto& parties = parties_;
    const auto& bills = bills_;
    // The parties ranked once, so bills compare their names only within a
    // party.
    std::vector<std::int32_t> rank(parties.size());
    {
        std::vector<std::int32_t> by_name(parties.size());
        for (std::size_t i = 0; i < by_name.size(); ++i) by_name[i] = static_cast<std::int32_t>(i);
        std::sort(by_name.begin(), by_name.end(), [&](auto a, auto b) { return parties[a] < parties[b]; });
        for (std::size_t i = 0; i < by_name.size(); ++i) rank[by_name[i]] = static_cast<std::int32_t>(i);
    }
    // The open bills bucketed by their party's rank, then each party's few
    // bills sorted by name: far fewer comparisons than one sort of them all.
    std::vector<std::uint32_t> start(parties.size() + 1, 0);
    std::size_t open_count = 0;
    for (std::size_t i = 0; i < bills.size(); ++i)
        if (bills[i].any_amount && std::fabs(bills[i].amount.value()) > 0.5) {
            ++start[static_cast<std::size_t>(rank[bills[i].party]) + 1];
            ++open_count;
        }
    for (std::size_t r = 1; r < start.size(); ++r) start[r] += start[r - 1];
    std::vector<std::uint32_t> open(open_count);
    {
        std::vector<std::uint32_t> fill(start.begin(), start.end() - 1);
        for (std::size_t i = 0; i < bills.size(); ++i)
            if (bills[i].any_amount && std::fabs(bills[i].amount.value()) > 0.5)
                open[fill[static_cast<std::size_t>(rank[bills[i].party])]++] = static_cast<std::uint32_t>(i);
    }
    for (std::size_t r = 0; r + 1 < start.size(); ++r)
        std::sort(open.begin() + start[r], open.begin() + start[r + 1], [&](std::uint32_t ia, std::uint32_t ib) {
            const BillSums &a = bills[ia], &b = bills[ib];
            if (a.named != b.named) return !a.named;
            return name_of(ia) < name_of(ib);
        });
    return open;
}

}  // namespace

util::StringSet posted_guids(Db& con) {
    util::StringSet out;
    {
        // Sized once: growing would hash every text again at each doubling.
        auto n = con.prepare("SELECT COUNT(*) FROM vouchers");
        if (n.step()) out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, n.col_int(0))));
    }
    auto st = con.prepare("SELECT guid FROM vouchers WHERE cancelled=0 AND optional=0");
    while (st.step())
        if (!st.is_null(0)) out.insert(st.col_view(0));
    return out;
}

void for_each_pending_bill(Db& con, const util::StringSet& posted_set,
                           const std::function<bool(std::string_view)>& wanted,
                           const std::optional<std::string>& upto,
                           const std::function<void(const PendingBillView&)>& take) {
    BillSummer sums(posted_set, wanted);
    sums.size_from_counts(con);
    sums.read_opening(con);
    sums.read_lines(con, upto);
    sums.hand_out(take);
}

std::vector<PendingBill> pending_bills(Db& con, const util::StringSet& posted_set,
                                       const std::function<bool(std::string_view)>& wanted,
                                       const std::optional<std::string>& upto) {
    std::vector<PendingBill> out;
    for_each_pending_bill(con, posted_set, wanted, upto, [&](const PendingBillView& b) {
        if (out.empty()) out.reserve(b.count);
        out.push_back(PendingBill{std::string(b.party), b.bill ? std::optional<std::string>(*b.bill) : std::nullopt,
                                  b.date ? std::optional<std::string>(*b.date) : std::nullopt, b.credit_days,
                                  b.pending});
    });
    return out;
}

}  // namespace zandrel::store
