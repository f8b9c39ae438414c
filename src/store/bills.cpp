// Pending bills summed in one pass over the bill lines.
#include "store/bills.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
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

// A bill's key: its party's number, whether it is named, then its name.
void bill_key(std::string& key, std::int32_t party, bool named, std::string_view name) {
    key.assign(reinterpret_cast<const char*>(&party), sizeof party);
    key.push_back(named ? '\1' : '\0');
    key.append(name);
}

// The bill lines' columns, in the order line_facts reads them, in the
// table's order.
constexpr const char* kLinesSql =
    "SELECT ledger, bill_name, date, amount, credit_days, bill_type, guid FROM bill_entries NOT INDEXED";

// What one line brings to its bill.
struct LineFacts {
    std::string_view date;  // valid with has_date
    double amount = 0;       // valid with has_amount
    double credit_days = 0;  // valid with has_credit_days
    bool has_amount = false;
    bool has_date = false;
    bool date_is_text = false;  // what a day asked of SQLite compares with
    bool raises = false;        // a line that raises the bill, whose day is the bill's
    bool settles = false;       // an "Agst Ref" line
    bool has_credit_days = false;
};

// The facts of the row `st` is on (ledger, bill_name, date, amount,
// credit_days, then for a voucher's line bill_type and guid); false for a
// voucher's line that counts for no bill: without a type, "On Account", or
// of a voucher not posted.
bool line_facts(util::sql::Stmt& st, bool opening, PostedCheck* posted, LineFacts& f) {
    std::string_view type = "Opening";
    if (!opening) {
        if (st.is_null(5)) return false;
        type = st.col_view(5);
        if (type == "On Account") return false;
        if (st.is_null(6) || !(*posted)(st.col_view(6))) return false;
    }
    f.has_amount = !st.is_null(3);
    if (f.has_amount) f.amount = st.col_double(3);
    const int date_type = sqlite3_column_type(st.handle(), 2);
    f.has_date = date_type != SQLITE_NULL;
    if (f.has_date) f.date = st.col_view(2);
    f.date_is_text = date_type == SQLITE_TEXT;
    f.raises = type == "New Ref" || type == "Opening" || type == "Advance";
    f.settles = type == "Agst Ref";
    const int cd_type = sqlite3_column_type(st.handle(), 4);
    f.has_credit_days = cd_type == SQLITE_INTEGER || cd_type == SQLITE_FLOAT;
    if (f.has_credit_days) f.credit_days = st.col_double(4);
    return true;
}

}  // namespace

// The bill lines that count, compact and in the table's order: each line its
// bill's number and its day's number with what it holds in the top bits, the
// credit days of those that give them in a list of their own.
class BillLines {
public:
    // Numbered texts packed end to end: what a set keeps of its texts once
    // nothing more is looked up in it, without its slots or room to grow.
    class Texts {
    public:
        Texts() = default;
        explicit Texts(const util::StringSet& set) {
            std::size_t bytes = 0;
            for (std::size_t i = 0; i < set.size(); ++i) bytes += set.text(i).size();
            bytes_.reserve(bytes);
            ends_.reserve(set.size());
            for (std::size_t i = 0; i < set.size(); ++i) {
                bytes_.append(set.text(i));
                ends_.push_back(bytes_.size());
            }
        }
        std::size_t size() const { return ends_.size(); }
        std::string_view text(std::size_t i) const {
            const std::size_t begin = i ? ends_[i - 1] : 0;
            return std::string_view(bytes_).substr(begin, ends_[i] - begin);
        }

    private:
        std::string bytes_;
        std::vector<std::size_t> ends_;
    };
    static constexpr std::uint32_t kAmount = 1u << 31, kRaises = 1u << 30, kCreditDays = 1u << 29,
                                   kDate = 1u << 28, kText = 1u << 27, kSettles = 1u << 26, kDay = kSettles - 1;
    struct Line {
        std::uint32_t bill;
        std::uint32_t day;  // the day's number in `dates` and the flags above
        double amount;
    };
    Texts parties, keys, dates;  // keys: the party's number here, named or not, the name
    std::vector<std::uint32_t> party_of;  // of each bill
    std::vector<Line> lines;
    std::vector<double> credit_days;
};

namespace {

// The bills of the wanted parties summed in one pass over the opening bills
// and the bill lines, then handed out open ones only, in order.
//
// Each party is asked of `wanted` once and numbered (-1: not wanted); a
// bill is numbered by a key of its party's number and its name in a
// compact set, so a line whose bill is already there makes no string.
class BillSummer {
public:
    explicit BillSummer(const std::function<bool(std::string_view)>& wanted) : wanted_(wanted) {}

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
        read(st, true, nullptr);
        from_opening_ = keys_.size();
    }

    // The bill lines of posted vouchers, up to a day when one is given.
    void read_lines(Db& con, const util::StringSet& posted_set, const std::optional<std::string>& upto) {
        auto st = con.prepare(upto ? std::string(kLinesSql) + " WHERE date <= ?" : std::string(kLinesSql));
        if (upto) st.bind(1, *upto);
        PostedCheck posted(posted_set);
        read(st, false, &posted);
    }

    // The kept lines, as read_lines would read them from the copy they
    // were kept of.
    void replay(const BillLines& kept, const std::optional<std::string>& upto);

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

    void read(util::sql::Stmt& st, bool opening, PostedCheck* posted);
    std::int32_t party_number(std::string_view party);
    std::size_t bill_at(std::int32_t pno, bool named, std::string_view name);
    std::size_t kept_bill_at(std::int32_t pno, bool named, std::string_view name);
    void add(BillSums& s, const LineFacts& f);
    std::vector<std::uint32_t> open_in_order() const;
    std::string_view name_of(std::uint32_t i) const {
        return i < keys_.size() ? keys_.text(i).substr(kPrefix) : kept_names_[i - keys_.size()];
    }

    const std::function<bool(std::string_view)>& wanted_;
    TextMap<std::int32_t> party_no_;
    std::vector<std::string> parties_;
    util::StringSet keys_, dates_;
    std::vector<BillSums> bills_;
    // The names of the bills numbered after the last of `keys_` (the kept
    // lines' bills that no opening bill shares), viewed in the kept texts.
    std::vector<std::string_view> kept_names_;
    std::string key_;
    // The bills are sized once from a sample: the first sixteenth of the
    // bill lines tells how many bills the wanted parties make (one party
    // makes few, every party nearly a bill per line), so the set neither
    // grows by doublings, each hashing every key again, nor takes room for
    // lines it never keeps.
    std::int64_t lines_ = 0, sample_at_ = -1, seen_ = 0;
    std::size_t from_opening_ = 0;  // bills of the opening bills
};

void BillSummer::read(util::sql::Stmt& st, bool opening, PostedCheck* posted) {
    LineFacts f;
    while (st.step()) {
        if (!opening && ++seen_ == sample_at_) {
            const double share = static_cast<double>(keys_.size() - from_opening_) / static_cast<double>(seen_);
            const double more = std::min<double>(static_cast<double>(lines_), share * static_cast<double>(lines_) * 1.1);
            size_for(from_opening_ + static_cast<std::size_t>(more) + 64);
        }
        if (st.is_null(0)) continue;
        const std::int32_t pno = party_number(st.col_view(0));
        if (pno < 0 || !line_facts(st, opening, posted, f)) continue;
        const bool named = !st.is_null(1);
        add(bills_[bill_at(pno, named, named ? st.col_view(1) : std::string_view())], f);
    }
}

void BillSummer::replay(const BillLines& kept, const std::optional<std::string>& upto) {
    std::vector<std::int32_t> pno(kept.parties.size());
    for (std::size_t i = 0; i < pno.size(); ++i) pno[i] = party_number(kept.parties.text(i));
    std::size_t wanted_bills = 0;
    for (std::uint32_t p : kept.party_of) wanted_bills += pno[p] >= 0;
    bills_.reserve(bills_.size() + wanted_bills);
    kept_names_.reserve(wanted_bills);
    // Which days fall on or before the one asked, as SQLite compares text
    // (byte by byte); a line without a day, or with one that is not text,
    // is never within it.
    std::vector<std::uint8_t> in_time;
    if (upto) {
        in_time.resize(kept.dates.size());
        for (std::size_t d = 0; d < in_time.size(); ++d) in_time[d] = kept.dates.text(d) <= std::string_view(*upto);
    }
    constexpr std::uint32_t kNone = static_cast<std::uint32_t>(-1);
    std::vector<std::uint32_t> at(kept.keys.size(), kNone);
    std::size_t next_credit_days = 0;
    LineFacts f;
    for (const BillLines::Line& l : kept.lines) {
        f.has_credit_days = (l.day & BillLines::kCreditDays) != 0;
        if (f.has_credit_days) f.credit_days = kept.credit_days[next_credit_days++];
        const std::int32_t p = pno[kept.party_of[l.bill]];
        if (p < 0) continue;
        f.has_date = (l.day & BillLines::kDate) != 0;
        f.date_is_text = (l.day & BillLines::kText) != 0;
        if (upto && !(f.date_is_text && in_time[l.day & BillLines::kDay])) continue;
        if (f.has_date) f.date = kept.dates.text(l.day & BillLines::kDay);
        f.has_amount = (l.day & BillLines::kAmount) != 0;
        f.amount = l.amount;
        f.raises = (l.day & BillLines::kRaises) != 0;
        if (at[l.bill] == kNone) {
            const std::string_view key = kept.keys.text(l.bill);
            at[l.bill] = static_cast<std::uint32_t>(kept_bill_at(p, key[kPrefix - 1] != '\0', key.substr(kPrefix)));
        }
        add(bills_[at[l.bill]], f);
    }
}

// The party's number among the wanted ones, -1 when it is not wanted; each
// party is asked of `wanted` once.
std::int32_t BillSummer::party_number(std::string_view party) {
    auto p = party_no_.find(party);
    if (p == party_no_.end()) {
        const bool want = wanted_(party);
        p = party_no_.emplace(std::string(party), want ? static_cast<std::int32_t>(parties_.size()) : -1).first;
        if (want) parties_.emplace_back(party);
    }
    return p->second;
}

// The bill's number, numbering it when it is new.
std::size_t BillSummer::bill_at(std::int32_t pno, bool named, std::string_view name) {
    bill_key(key_, pno, named, name);
    const std::size_t at = keys_.intern(key_);
    if (at == bills_.size()) {
        bills_.emplace_back();
        bills_.back().party = pno;
        bills_.back().named = named;
    }
    return at;
}

// A kept bill's number: the opening bill's of the same party and name when
// there is one, else a new number past the keys. The kept lines number each
// bill once already, so the bills no opening bill shares (nearly all) are
// neither keyed nor hashed again; their names stay in the kept texts, which
// outlive the summer.
std::size_t BillSummer::kept_bill_at(std::int32_t pno, bool named, std::string_view name) {
    if (keys_.size() > 0) {
        bill_key(key_, pno, named, name);
        if (const std::size_t at = keys_.find(key_); at != util::StringSet::npos) return at;
    }
    bills_.emplace_back();
    bills_.back().party = pno;
    bills_.back().named = named;
    kept_names_.push_back(name);
    return bills_.size() - 1;
}

void BillSummer::add(BillSums& s, const LineFacts& f) {
    if (f.has_amount) {
        s.amount.add(f.amount);
        s.any_amount = true;
    }
    if (f.has_date && f.raises && (!s.has_date || f.date < dates_.text(s.first_date))) {
        s.first_date = static_cast<std::uint32_t>(dates_.intern(f.date));
        s.has_date = true;
    }
    if (f.has_credit_days) {
        if (!s.has_credit_days || f.credit_days > s.credit_days) s.credit_days = f.credit_days;
        s.has_credit_days = true;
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

namespace {

void posted_voucher(sqlite3_context* ctx, int, sqlite3_value** argv) {
    if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
        sqlite3_result_int(ctx, 0);
        return;
    }
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int n = sqlite3_value_bytes(argv[0]);
    auto& check = *static_cast<PostedCheck*>(sqlite3_user_data(ctx));
    sqlite3_result_int(ctx, text && check(std::string_view(text, static_cast<std::size_t>(n))) ? 1 : 0);
}

}  // namespace

PostedFunction::PostedFunction(Db& con, const util::StringSet& posted)
    : con_(con), check_(std::make_unique<PostedCheck>(posted)) {
    if (sqlite3_create_function_v2(con_.handle(), "posted_voucher", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, check_.get(),
                                   posted_voucher, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("posted_voucher: ") + sqlite3_errmsg(con_.handle()));
}

PostedFunction::~PostedFunction() {
    sqlite3_create_function_v2(con_.handle(), "posted_voucher", 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr, nullptr,
                               nullptr, nullptr, nullptr);
}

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
    BillSummer sums(wanted);
    sums.size_from_counts(con);
    sums.read_opening(con);
    sums.read_lines(con, posted_set, upto);
    sums.hand_out(take);
}

std::shared_ptr<const BillLines> read_bill_lines(Db& con, const util::StringSet& posted_set) {
    auto kept = std::make_shared<BillLines>();
    {
        auto n = con.prepare("SELECT COUNT(*) FROM bill_entries");
        if (n.step()) kept->lines.reserve(static_cast<std::size_t>(std::max<std::int64_t>(0, n.col_int(0))));
    }
    PostedCheck posted(posted_set);
    auto st = con.prepare(kLinesSql);
    util::StringSet parties, keys, dates;
    LineFacts f;
    std::string key;
    std::uint32_t last_party = 0;
    std::string_view last_party_text;
    bool have_party = false;
    while (st.step()) {
        if (st.is_null(0) || !line_facts(st, false, &posted, f)) continue;
        const std::string_view party = st.col_view(0);
        // A party's lines mostly come together.
        if (!have_party || party != last_party_text) {
            last_party = static_cast<std::uint32_t>(parties.intern(party));
            last_party_text = parties.text(last_party);
            have_party = true;
        }
        const bool named = !st.is_null(1);
        bill_key(key, static_cast<std::int32_t>(last_party), named, named ? st.col_view(1) : std::string_view());
        const std::size_t bill = keys.intern(key);
        if (bill == kept->party_of.size()) kept->party_of.push_back(last_party);
        std::uint32_t day = 0;
        if (f.has_date) {
            const std::size_t d = dates.intern(f.date);
            // Days are few; a copy with more than this many is summed from
            // SQLite instead.
            if (d > BillLines::kDay) return nullptr;
            day = static_cast<std::uint32_t>(d) | BillLines::kDate | (f.date_is_text ? BillLines::kText : 0);
        }
        if (f.has_amount) day |= BillLines::kAmount;
        if (f.raises) day |= BillLines::kRaises;
        if (f.settles) day |= BillLines::kSettles;
        if (f.has_credit_days) {
            day |= BillLines::kCreditDays;
            kept->credit_days.push_back(f.credit_days);
        }
        kept->lines.push_back({static_cast<std::uint32_t>(bill), day, f.has_amount ? f.amount : 0});
    }
    // Kept for as long as the vouchers stand: no room beyond the lines, and
    // the texts without the sets' look-up slots.
    kept->parties = BillLines::Texts(parties);
    kept->keys = BillLines::Texts(keys);
    kept->dates = BillLines::Texts(dates);
    kept->lines.shrink_to_fit();
    kept->credit_days.shrink_to_fit();
    kept->party_of.shrink_to_fit();
    return kept;
}

void for_each_pending_bill(Db& con, const BillLines& kept, const std::function<bool(std::string_view)>& wanted,
                           const std::optional<std::string>& upto,
                           const std::function<void(const PendingBillView&)>& take) {
    BillSummer sums(wanted);
    sums.read_opening(con);
    sums.replay(kept, upto);
    sums.hand_out(take);
}

void for_each_pending_bill(Db& con, const KeptLines& kept, const std::function<bool(std::string_view)>& wanted,
                           const std::optional<std::string>& upto,
                           const std::function<void(const PendingBillView&)>& take) {
    if (kept.bills) for_each_pending_bill(con, *kept.bills, wanted, upto, take);
    else if (kept.posted) for_each_pending_bill(con, *kept.posted, wanted, upto, take);
    else for_each_pending_bill(con, posted_guids(con), wanted, upto, take);
}

void for_each_bill_history(const BillLines& kept, const std::function<bool(std::string_view)>& wanted,
                           const std::function<void(const BillHistory&)>& take) {
    std::vector<std::uint8_t> want(kept.parties.size());
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = wanted(kept.parties.text(i)) ? 1 : 0;
    // Each day's place in byte order, so lines compare days by number.
    std::vector<std::uint32_t> rank(kept.dates.size());
    {
        std::vector<std::uint32_t> order(rank.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
        std::sort(order.begin(), order.end(),
                  [&](std::uint32_t a, std::uint32_t b) { return kept.dates.text(a) < kept.dates.text(b); });
        for (std::size_t i = 0; i < order.size(); ++i) rank[order[i]] = static_cast<std::uint32_t>(i);
    }
    struct Sums {
        util::ExactSum left;
        double credit_days = 0;
        std::uint32_t raised = 0, settled = 0;  // day numbers, valid with their flags
        bool any = false, has_raised = false, has_settled = false, has_credit_days = false;
    };
    std::vector<Sums> sums(kept.keys.size());
    std::size_t next_credit_days = 0;
    for (const BillLines::Line& l : kept.lines) {
        const bool has_credit_days = (l.day & BillLines::kCreditDays) != 0;
        const double credit_days = has_credit_days ? kept.credit_days[next_credit_days++] : 0;
        if (!want[kept.party_of[l.bill]]) continue;
        Sums& s = sums[l.bill];
        s.any = true;
        if (l.day & BillLines::kAmount) s.left.add(l.amount);
        if (l.day & BillLines::kDate) {
            const std::uint32_t day = l.day & BillLines::kDay;
            if ((l.day & BillLines::kRaises) && (!s.has_raised || rank[day] < rank[s.raised])) {
                s.raised = day;
                s.has_raised = true;
            }
            if ((l.day & BillLines::kSettles) && (!s.has_settled || rank[day] > rank[s.settled])) {
                s.settled = day;
                s.has_settled = true;
            }
        }
        if (has_credit_days && (!s.has_credit_days || credit_days > s.credit_days)) {
            s.credit_days = credit_days;
            s.has_credit_days = true;
        }
    }
    BillHistory h;
    for (std::size_t i = 0; i < sums.size(); ++i) {
        const Sums& s = sums[i];
        if (!s.any) continue;
        const std::string_view key = kept.keys.text(i);
        h.party = kept.parties.text(kept.party_of[i]);
        h.bill = key[kPrefix - 1] != '\0' ? std::optional<std::string_view>(key.substr(kPrefix)) : std::nullopt;
        h.raised = s.has_raised ? std::optional<std::string_view>(kept.dates.text(s.raised)) : std::nullopt;
        h.settled = s.has_settled ? std::optional<std::string_view>(kept.dates.text(s.settled)) : std::nullopt;
        h.credit_days = s.has_credit_days ? std::optional<double>(s.credit_days) : std::nullopt;
        h.left = s.left.value();
        take(h);
    }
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
