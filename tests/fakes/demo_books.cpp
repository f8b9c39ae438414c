/*
 * Builds made-up but balanced company books from a seed: masters first, then a run of vouchers
 * spread over the financial years. The generator holds one company under construction, one random
 * stream and the bills still open per party; the voucher makers draw from these and append to the
 * company. Invoices open bills, and receipts, payments, discounts and returns use them up, so an
 * order of calls that creates masters before vouchers is essential. After the main run come
 * alterations, stock journals and the late master ids. The functions at the end wrap this for one
 * company or a set.
 */
#include "fakes/demo_books.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <optional>
#include <set>
#include <stdexcept>

#include "util/dates.hpp"

namespace zandrel::fakes {

namespace {

// splitmix64: small, fast and the same everywhere, so a seed gives the same
// books on every machine (std's distributions are not portable).
struct Rng {
    std::uint64_t s;
    // The multiplication spreads neighbouring seeds far apart, and the added constant makes seed 0
    // start from a non-zero state. Unsigned arithmetic wraps, so no seed overflows.
    explicit Rng(std::uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 0x1234567ull) {}
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // 0 <= r < n
    std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }
    // Both ends are included: range(1, 3) gives 1, 2 or 3. Needs lo <= hi, since the width is cast
    // to an unsigned number and a negative one would become huge.
    int range(int lo, int hi) { return lo + static_cast<int>(below(static_cast<std::uint64_t>(hi - lo + 1))); }
    // 20 means 2 percent, 1000 is certain and 0 is impossible. A number is drawn whatever the
    // odds, so changing the odds does not itself change how many draws this call uses.
    bool chance(int per_mille) { return static_cast<int>(below(1000)) < per_mille; }
    // The vector must not be empty: below(0) gives 0, and index 0 would then be out of range. The
    // result refers into the vector and lasts only as long as it does.
    template <class T>
    const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }
};

// Fills from the right, four bits a digit, so high bits that do not fit are dropped: hex(0x1a2b,
// 2) gives "2b", and hex(10, 4) gives "000a".
std::string hex(std::uint64_t v, int digits) {
    static const char* d = "0123456789abcdef";
    std::string s(static_cast<size_t>(digits), '0');
    for (int i = digits - 1; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = d[v & 15];
    return s;
}

// A GSTIN with its real check character: state code, PAN, entity, "Z", check.
std::string gstin(Rng& r, const std::string& state_code) {
    // A character's position here is its value in the check sum, 0 to 35, and the check character
    // is read from the same table.
    static const char* cs = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string g = state_code;
    for (int i = 0; i < 5; ++i) g += static_cast<char>('A' + r.below(26));
    for (int i = 0; i < 4; ++i) g += static_cast<char>('0' + r.below(10));
    g += static_cast<char>('A' + r.below(26));
    g += '1';
    g += 'Z';
    // The fourteen characters are weighted 1, 2, 1, 2 and so on from the left, and the two base-36
    // digits of each product are added. The "Z" at index 13 has value 35, doubled to 70, which
    // adds 70 / 36 + 70 % 36 = 1 + 34 = 35. The state code must be two characters from the table,
    // or the loop's length no longer fits.
    int sum = 0;
    for (int i = 0; i < 14; ++i) {
        int v = static_cast<int>(std::string_view(cs).find(g[static_cast<size_t>(i)]));
        int p = v * ((i % 2) ? 2 : 1);
        sum += p / 36 + p % 36;
    }
    // The outer remainder matters when the sum is a multiple of 36: 36 - 0 would be past the end
    // of the table, and % 36 turns it into 0.
    g += cs[(36 - sum % 36) % 36];
    return g;
}

struct StateInfo {
    const char* name;
    const char* code;
    const char* pin_prefix;
    const char* city;
};
// The company's own state. Parties are compared with it by state name to choose between IGST and
// the CGST and SGST pair.
const StateInfo kHome{"Gujarat", "24", "380", "Ahmedabad"};
// The order counts: the first four entries are in the home state and the other five are outside
// it, and party() picks from the two halves by fixed index.
const std::vector<StateInfo> kStates = {
    {"Gujarat", "24", "380", "Ahmedabad"}, {"Gujarat", "24", "395", "Surat"},   {"Gujarat", "24", "390", "Vadodara"},
    {"Gujarat", "24", "360", "Rajkot"},    {"Maharashtra", "27", "400", "Mumbai"}, {"Maharashtra", "27", "411", "Pune"},
    {"Rajasthan", "08", "302", "Jaipur"},  {"Delhi", "07", "110", "New Delhi"}, {"Madhya Pradesh", "23", "452", "Indore"},
};

// Names with quotes, ampersands, angle brackets and Indian scripts sit among the plain ones, so
// the books hold text that must be escaped in XML and encoded as UTF-8.
const std::vector<std::string> kDebtorNames = {
    "Sharma Electricals", "O'Brien & Sons", "Gupta \"Super\" Store", "श्री राम ट्रेडर्स", "મહાવીર એન્ટરપ્રાઇઝ",
    "Mehta Hardware", "Joshi Paints", "Kapoor Traders", "गुप्ता इलेक्ट्रिकल्स", "પટેલ ટ્રેડર્સ", "Reddy Enterprises",
    "Iyer & Co.", "Khan Brothers", "Singh Sanitary", "Verma <Wholesale>", "Nair Distributors", "शर्मा हार्डवेयर",
    "શાહ બ્રધર્સ", "Das Agencies", "Bose Lighting", "Rao Steel Works", "अग्रवाल स्टोर्स", "જય અંબે સ્ટોર્સ",
    "Chauhan Builders", "Trivedi Interiors", "Bhatt Construction", "Solanki Cables", "Parmar Home Needs",
};
const std::vector<std::string> kCreditorNames = {
    "Havells India Ltd", "Asian Paints Ltd", "Finolex Cables Ltd", "મારુતિ સપ્લાયર્સ", "Supreme Industries",
    "Crompton Greaves", "बजाज इलेक्ट्रिकल्स वितरक", "Jindal Steel Traders", "Pidilite Distributors",
    "Anchor Electricals", "UltraTech Cement Depot", "Polycab Wires", "Kajaria Tiles Agency",
};

// `gst` is a percentage and `rate` the base price in rupees per unit, before the variation that
// invoices add.
struct ItemSpec {
    const char* name;
    const char* group;
    const char* unit;
    double gst;
    double rate;
    const char* hsn;
};
// The GST rates must be among the 5, 12, 18 and 28 for which masters() makes sales and purchase
// ledgers, as the ledger names are built from them. stock_journals() takes items by position (1,
// 2, 5 and 6), so new items belong at the end.
const std::vector<ItemSpec> kItems = {
    {"LED Bulb 9W", "Electricals", "Nos", 12, 65, "8539"},
    {"Ceiling Fan 1200mm", "Electricals", "Nos", 18, 1450, "8414"},
    {"Copper Wire 1.5 sq mm", "Cables & Wires", "Mtr", 18, 18.5, "8544"},
    {"Copper Wire 2.5 sq mm", "Cables & Wires", "Mtr", 18, 29.75, "8544"},
    {"MCB 32A", "Electricals", "Nos", 18, 210, "8536"},
    {"Switch 6A", "Electricals", "Nos", 18, 35, "8536"},
    {"Extension Board 4-way", "Electricals", "Nos", 18, 320, "8536"},
    {"Door Hinge 4in", "Hardware", "Nos", 18, 45, "8302"},
    {"Wire Nails 2in", "Hardware", "Kgs", 18, 90, "7317"},
    {"Wood Screws (box of 100)", "Hardware", "Box", 18, 150, "7318"},
    {"PVC Pipe 1in", "Pipes & Fittings", "Mtr", 18, 55, "3917"},
    {"GI Pipe 1in", "Pipes & Fittings", "Mtr", 18, 210, "7306"},
    {"Ball Valve 1in", "Pipes & Fittings", "Nos", 18, 240, "8481"},
    {"Wall Putty 40kg", "Paints", "Nos", 18, 820, "3214"},
    {"Primer 1L", "Paints", "Ltr", 18, 180, "3209"},
    {"Enamel Paint 1L", "Paints", "Ltr", 18, 340, "3208"},
    {"Distemper 20kg", "Paints", "Nos", 18, 1150, "3209"},
    {"सीमेंट बैग 50 किलो", "निर्माण सामग्री", "Nos", 28, 380, "2523"},
    {"सरिया 8mm", "निर्माण सामग्री", "Kgs", 18, 62, "7214"},
    {"કોપર વાયર 4 sq mm", "Cables & Wires", "Mtr", 18, 44, "8544"},
    {"Ceramic Tiles 2x2", "Tiles", "Box", 28, 560, "6907"},
    {"Jute Sutli", "Hardware", "Kgs", 5, 110, "5607"},
    {"Solar Lantern", "Electricals", "Nos", 5, 900, "9405"},
    {"Water Tank 500L", "Pipes & Fittings", "Nos", 18, 3200, "3925"},
};

struct GroupSpec {
    const char* name;
    const char* parent;
    // `debit` becomes the group's is_deemed_positive flag, `revenue` its is_revenue and `gp` its
    // affects_gp.
    bool revenue, gp, debit;
};
// Tally's predefined groups, with what Tally says of each.
const std::vector<GroupSpec> kGroups = {
    {"Branch / Divisions", "", false, false, false},
    {"Capital Account", "", false, false, false},
    {"Current Assets", "", false, false, true},
    {"Current Liabilities", "", false, false, false},
    {"Direct Expenses", "", true, true, true},
    {"Direct Incomes", "", true, true, false},
    {"Fixed Assets", "", false, false, true},
    {"Indirect Expenses", "", true, false, true},
    {"Indirect Incomes", "", true, false, false},
    {"Investments", "", false, false, true},
    {"Loans (Liability)", "", false, false, false},
    {"Misc. Expenses (ASSET)", "", false, false, true},
    {"Purchase Accounts", "", true, true, true},
    {"Sales Accounts", "", true, true, false},
    {"Suspense A/c", "", false, false, false},
    {"Bank Accounts", "Current Assets", false, false, true},
    {"Bank OD A/c", "Loans (Liability)", false, false, false},
    {"Cash-in-Hand", "Current Assets", false, false, true},
    {"Deposits (Asset)", "Current Assets", false, false, true},
    {"Duties & Taxes", "Current Liabilities", false, false, false},
    {"Loans & Advances (Asset)", "Current Assets", false, false, true},
    {"Provisions", "Current Liabilities", false, false, false},
    {"Reserves & Surplus", "Capital Account", false, false, false},
    {"Secured Loans", "Loans (Liability)", false, false, false},
    {"Stock-in-Hand", "Current Assets", false, false, true},
    {"Sundry Creditors", "Current Liabilities", false, false, false},
    {"Sundry Debtors", "Current Assets", false, false, true},
    {"Unsecured Loans", "Loans (Liability)", false, false, false},
    // the company's own
    {"Retail Customers", "Sundry Debtors", false, false, true},
    {"कार्यालय खर्च", "Indirect Expenses", true, false, true},
};

const std::vector<std::string> kBaseVoucherTypes = {
    "Attendance", "Contra", "Credit Note", "Debit Note", "Delivery Note", "Job Work In Order", "Job Work Out Order",
    "Journal", "Material In", "Material Out", "Memorandum", "Payment", "Payroll", "Physical Stock", "Purchase",
    "Purchase Order", "Receipt", "Receipt Note", "Rejections In", "Rejections Out", "Reversing Journal", "Sales",
    "Sales Order", "Stock Journal"};

const std::vector<std::string> kUsers = {"admin", "Ramesh", "सुनीता", "Kiran"};

// A bill that invoices or opening balances have left open. settle() lowers `amount` in place as
// the bill is paid off, so it holds what is still due, not the original sum.
struct Pending {
    std::string name;
    Paise amount;  // debit positive, as the party owes
    int days;
};

// Use an object for a single run: run() moves the finished company out at the end. References to
// vouchers and ledgers point into vectors of the company, so they hold only until an append makes
// the vector grow.
class Generator {
public:
    // An end date overrides first_year: the years are counted back from the financial year that
    // contains it. With "2024-02-10" and two years, February belongs to the year begun in 2023, so
    // the books start on 2022-04-01. A count of years below one is taken as one.
    Generator(const std::string& name, std::uint64_t seed, int first_year, int years, const std::string& end_date)
        : r_(seed), first_year_(first_year), years_(std::max(1, years)) {
        c_.name = name;
        c_.guid = hex(r_.next(), 8) + "-" + hex(r_.next(), 4) + "-" + hex(r_.next(), 4) + "-" + hex(r_.next(), 4) + "-" +
                  hex(r_.next(), 12);
        std::optional<util::Date> last_day;
        if (!end_date.empty()) {
            last_day = util::parse_iso(end_date);
            // An end date that cannot be parsed stops the work here, before any master is made.
            if (!last_day) throw std::invalid_argument("demo books: end date is not YYYY-MM-DD: " + end_date);
            const int y = static_cast<int>(last_day->year());
            const int fy = static_cast<unsigned>(last_day->month()) >= 4 ? y : y - 1;
            first_year_ = fy - (years_ - 1);
        }
        start_ = util::Date{std::chrono::year{first_year_}, std::chrono::April, std::chrono::day{1}};
        // The day before 1 April of the year after the last one, which is 31 March.
        const util::Date year_end =
            util::add_days(util::Date{std::chrono::year{first_year_ + years_}, std::chrono::April, std::chrono::day{1}}, -1);
        // Vouchers stop at the given end date, while ending_at below still names the end of the
        // whole financial year.
        end_ = last_day ? *last_day : year_end;
        c_.starting_from = util::to_iso(start_);
        c_.books_from = c_.starting_from;
        c_.ending_at = util::to_iso(year_end);
        c_.state = kHome.name;
        c_.gstin = gstin(r_, kHome.code);
        c_.pincode = "380009";
    }

    // The later steps depend on this order. Alterations choose from the ordinary vouchers alone
    // because the stock journals are not there yet, and the user drawn for a stock journal comes
    // after the draws of the other vouchers and so cannot shift them.
    Company run(std::size_t vouchers) {
        masters(vouchers);
        // Room for the whole main run, so that the reference begin() returns is not moved by
        // growth while a voucher is being filled.
        c_.vouchers.reserve(vouchers);
        const int days = util::days_between(start_, end_) + 1;
        for (std::size_t i = 0; i < vouchers; ++i) {
            // Spreads the vouchers evenly from the first day to the last: with 1000 vouchers over
            // 365 days, number 500 falls on day 500 * 365 / 1000 = 182. The product is taken in 64
            // bits so that large counts do not overflow. A late entry then moves back by one to
            // ten days, but not before day 0, so dates are not strictly ascending.
            int day = static_cast<int>((static_cast<std::uint64_t>(i) * static_cast<std::uint64_t>(days)) / vouchers);
            // Some vouchers are entered a few days late.
            if (r_.chance(20)) day = std::max(0, day - r_.range(1, 10));
            date_ = util::add_days(start_, day);
            one_voucher();
        }
        alterations();
        stock_journals();
        cost_masters_ids();
        return std::move(c_);
    }

private:
    // One stream feeds the masters and vouchers alike. An added, removed or reordered draw changes
    // what is generated after it for the same seed.
    Rng r_;
    int first_year_, years_;
    // `date_` is the date of the voucher being made. It must be set before begin() and number(),
    // which read it for the voucher's date and its financial year.
    util::Date start_, end_, date_;
    Company c_;
    std::vector<std::string> debtors_, creditors_;
    // Open bills per party, settled from the front. The amounts are positive for debtors and
    // negative for creditors, and cancelled or optional vouchers leave them alone.
    std::map<std::string, std::deque<Pending>> pending_;
    // The last number used in each voucher series, keyed by prefix and financial year, so that
    // numbering starts again at 1 every April.
    std::map<std::string, int> counters_;
    // Cost centre names in the order masters() lists them: the first four belong to the primary
    // category and the last two to Projects, which maybe_costs() relies on.
    std::vector<std::string> centres_;

    // ------------------------------------------------------------ masters
    std::int64_t new_master() { return c_.next_master_id(); }
    // Takes the master id first and then an alteration id. The order of calls fixes the ids, so a
    // master stamped earlier pushes up the ids of those after it.
    void stamp(std::int64_t& master_id, std::int64_t& alter_id) {
        master_id = new_master();
        alter_id = c_.bump_master_alter_id();
    }

    // The reference is good until the next ledger is added, as the vector may then move its
    // contents.
    Ledger& ledger(const std::string& name, const std::string& parent, Paise opening = 0) {
        Ledger l;
        l.name = name;
        l.parent = parent;
        l.opening = opening;
        stamp(l.master_id, l.alter_id);
        c_.ledgers.push_back(std::move(l));
        return c_.ledgers.back();
    }

    // The first pass uses the names as they are, later ones add a city, and when the cities have
    // been used up a number follows. With 28 names and 9 places, 28 gives "Sharma Electricals -
    // Surat" and 280 gives "Sharma Electricals - Surat 2", since 280 / 252 + 1 = 2.
    std::string unique_name(const std::vector<std::string>& pool, size_t i) {
        if (i < pool.size()) return pool[i];
        const auto& st = kStates[(i / pool.size()) % kStates.size()];
        std::string n = pool[i % pool.size()] + " - " + st.city;
        if (i >= pool.size() * (kStates.size() + 1)) n += " " + std::to_string(i / (pool.size() * kStates.size()) + 1);
        return n;
    }

    // Most traits come from the remainder of `i`, so that the mix is present even in a small set
    // of parties; the rest are drawn. Seven in ten parties are in the home state, and one in seven
    // has no GSTIN.
    void party(const std::string& name, bool debtor, size_t i) {
        const StateInfo& st = (i % 10 < 7) ? kStates[i % 4] : kStates[4 + i % 5];
        Ledger& l = ledger(name, debtor ? (i % 6 == 5 ? "Retail Customers" : "Sundry Debtors") : "Sundry Creditors");
        l.state = st.name;
        l.country = "India";
        l.pincode = std::string(st.pin_prefix) + std::to_string(r_.range(100, 999)).substr(0, 3);
        l.mailing_name = name;
        l.address = {std::to_string(r_.range(1, 250)) + ", " + (i % 3 ? "Station Road" : "गांधी मार्ग"),
                     std::string(st.city) + " " + (i % 2 ? "Industrial Estate" : "Market Yard")};
        if (i % 7 != 3) {
            l.reg_type = "Regular";
            l.gstin = gstin(r_, st.code);
        } else {
            l.reg_type = "Unregistered";
        }
        if (i % 9 == 4)
            l.phone = "079-" + std::to_string(r_.range(20000000, 29999999));
        else
            l.mobile = std::to_string(r_.range(7, 9)) + std::to_string(r_.range(100000000, 999999999));
        if (i % 4 != 2) l.email = "accounts" + std::to_string(i) + "@example.in";
        l.credit_days = std::vector<int>{15, 30, 45, 60}[i % 4];
        // Only every third debtor has a limit, from 50,000 to 500,000 rupees. A zero stands for
        // the rest and for the creditors.
        l.credit_limit = debtor && i % 3 == 0 ? to_paise(r_.range(1, 10) * 50000.0) : 0;
        l.is_billwise = true;
        // Some six in ten parties start with one to three open bills, dated before the books
        // begin. The same amount goes into the bill list, the ledger's opening and the pending
        // queue, so the opening equals the sum of its bills and later receipts or payments can
        // settle them.
        if (r_.chance(600)) {
            int n = r_.range(1, 3);
            for (int k = 1; k <= n; ++k) {
                Paise amt = to_paise(r_.range(5000, 200000) + r_.range(0, 99) / 100.0);
                // What the company owes a supplier is a credit, hence negative.
                if (!debtor) amt = -amt;
                std::string bill = "OB/" + std::to_string(i + 1) + "/" + std::to_string(k);
                std::string date = util::to_iso(util::add_days(start_, -r_.range(1, 180)));
                l.opening_bills.push_back({bill, date, amt, l.credit_days});
                l.opening += amt;
                pending_[name].push_back({bill, amt, l.credit_days});
            }
        }
        (debtor ? debtors_ : creditors_).push_back(name);
    }

    // Creates the masters in a fixed order, since that order sets their ids. The ledgers named
    // here are the ones the voucher makers look for by literal name, so a renamed ledger must be
    // changed there too.
    void masters(std::size_t vouchers) {
        for (const auto& g : kGroups) {
            Group x{g.name, g.parent, g.revenue, g.gp, g.debit, 0, 0};
            stamp(x.master_id, x.alter_id);
            c_.groups.push_back(std::move(x));
        }
        for (const auto& t : kBaseVoucherTypes) {
            // A built-in type is its own parent; the company's own types below name the built-in
            // one they derive from.
            VoucherType v{t, t, 0, 0};
            stamp(v.master_id, v.alter_id);
            c_.voucher_types.push_back(std::move(v));
        }
        for (auto [n, p] : std::vector<std::pair<const char*, const char*>>{
                 {"Tax Invoice", "Sales"}, {"बिक्री चालान", "Sales"}, {"Bank Payment", "Payment"}, {"Bank Receipt", "Receipt"}}) {
            VoucherType v{n, p, 0, 0};
            stamp(v.master_id, v.alter_id);
            c_.voucher_types.push_back(std::move(v));
        }
        // The second value is the number of decimals, and items() draws quantities to match: three
        // for Kgs, two for Mtr and Ltr, whole numbers for the others. Units, godowns, cost
        // categories and cost centres keep id 0 until cost_masters_ids().
        c_.units = {{"Nos", 0}, {"Kgs", 3}, {"Mtr", 2}, {"Box", 0}, {"Ltr", 2}};
        std::set<std::string> seen;
        for (const auto& it : kItems)
            if (seen.insert(it.group).second) {
                StockGroup g{it.group, "", 0, 0};
                stamp(g.master_id, g.alter_id);
                c_.stock_groups.push_back(std::move(g));
            }
        for (const auto& it : kItems) {
            StockItem s;
            s.name = it.name;
            s.parent = it.group;
            s.category = it.gst >= 28 ? "Premium" : "";
            s.unit = it.unit;
            s.gst_rate = it.gst;
            s.hsn = it.hsn;
            s.opening_qty = r_.range(20, 400);
            // Opening stock is valued at 80 percent of the base price: 100 pieces at 65 rupees
            // come to 5,200 rupees.
            s.opening_value = to_paise(s.opening_qty * it.rate * 0.8);
            stamp(s.master_id, s.alter_id);
            c_.stock_items.push_back(std::move(s));
        }
        // The first godown is the main one. items() and stock_journals() address these by position
        // and need all three.
        c_.godowns = {{"Main Location", ""}, {"Naroda Godown", ""}, {"સુરત ડેપો", ""}};
        c_.cost_categories = {{"Primary Cost Category"}, {"Projects"}};
        c_.cost_centres = {{"Head Office", "", "Primary Cost Category"},
                           {"Sales Team", "Head Office", "Primary Cost Category"},
                           {"Ahmedabad Showroom", "", "Primary Cost Category"},
                           {"Surat Branch", "", "Primary Cost Category"},
                           {"Project Alpha", "", "Projects"},
                           {"પ્રોજેક્ટ સુરત", "", "Projects"}};
        for (const auto& cc : c_.cost_centres) centres_.push_back(cc.name);

        // Ledgers; the capital account takes what makes the openings balance.
        ledger("Cash", "Cash-in-Hand", to_paise(25000));
        ledger("HDFC Bank", "Bank Accounts", to_paise(500000));
        ledger("State Bank of India", "Bank Accounts", to_paise(150000.5));
        // Negative because a loan is a credit balance.
        ledger("HDFC Business Loan", "Secured Loans", to_paise(-1000000));
        ledger("Furniture & Fixtures", "Fixed Assets", to_paise(250000));
        ledger("Computers", "Fixed Assets", to_paise(120000));
        ledger("Salary Payable", "Provisions");
        for (int rate : {5, 12, 18, 28}) {
            ledger("Sales - GST " + std::to_string(rate) + "%", "Sales Accounts");
            ledger("Purchase - GST " + std::to_string(rate) + "%", "Purchase Accounts");
        }
        ledger("Installation Charges", "Sales Accounts");
        for (const char* t : {"Output CGST", "Output SGST", "Output IGST", "Input CGST", "Input SGST", "Input IGST"})
            ledger(t, "Duties & Taxes");
        ledger("Freight Inward", "Direct Expenses");
        for (const char* t : {"Rent", "Salary", "Electricity Charges", "Telephone Charges", "Office Expenses",
                              "Bank Charges", "Depreciation", "Interest on Loan", "Discount Allowed", "Round Off"})
            ledger(t, "Indirect Expenses");
        ledger("चाय नाश्ता खर्च", "कार्यालय खर्च");
        ledger("Discount Received", "Indirect Incomes");
        // The number of parties grows with the vouchers up to a ceiling: 10,000 vouchers give 45
        // debtors and 15 creditors. The floors of 25 and 10 keep the lists from being empty, which
        // pick() requires.
        size_t nd = std::min<size_t>(300, 25 + vouchers / 500);
        size_t nc = std::min<size_t>(100, 10 + vouchers / 2000);
        for (size_t i = 0; i < nd; ++i) party(unique_name(kDebtorNames, i), true, i);
        for (size_t i = 0; i < nc; ++i) party(unique_name(kCreditorNames, i), false, i);
        // Must stay after the last ledger with an opening balance. The capital account receives
        // the negated sum, so that the ledger openings add up to zero; a ledger with an opening
        // added below it would upset that.
        Paise sum = 0;
        for (const auto& l : c_.ledgers) sum += l.opening;
        ledger("Capital - Ramesh Patel", "Capital Account", -sum);
    }

    // ----------------------------------------------------------- vouchers
    std::string fy_label() const {
        int y = int(date_.year());
        if (unsigned(date_.month()) < 4) --y;
        char b[16];
        std::snprintf(b, sizeof b, "%02d-%02d", y % 100, (y + 1) % 100);
        return b;
    }
    // The year comes from the voucher's own date, so a voucher entered late in April but dated in
    // March continues the old year's series. The first sales voucher of 2023-24 is "S/23-24/1".
    std::string number(const std::string& prefix) {
        std::string key = prefix + fy_label();
        int n = ++counters_[key];
        return prefix.empty() ? std::to_string(n) : prefix + "/" + fy_label() + "/" + std::to_string(n);
    }

    // Vouchers take master ids from the same counter as masters, and the GUID is derived from that
    // id, so the id must be set first. The voucher is already in the company when this returns,
    // and the caller fills it through the reference, which the next begin() may invalidate.
    Voucher& begin(const std::string& vtype, const std::string& vno) {
        Voucher v;
        v.master_id = c_.next_master_id();
        v.guid = c_.guid_for(v.master_id);
        v.alter_id = c_.bump_voucher_alter_id();
        v.date = util::to_iso(date_);
        v.vtype = vtype;
        v.vno = vno;
        v.entered_by = kUsers[r_.below(kUsers.size())];
        v.ledger_entries.reserve(6);
        c_.vouchers.push_back(std::move(v));
        return c_.vouchers.back();
    }

    static LedgerEntry entry(const std::string& ledger, Paise amount) {
        LedgerEntry e;
        e.ledger = ledger;
        e.amount = amount;
        return e;
    }

    // A whole number of rupees from `lo` to `hi` plus 0 to 99 paise, so the result can pass `hi`
    // by up to 99 paise.
    Paise money(int lo, int hi) { return to_paise(r_.range(lo, hi)) + static_cast<Paise>(r_.below(100)); }

    // Call this once the entry has its final amount, because the allocations are worked out from
    // it.
    void maybe_costs(LedgerEntry& e, int per_mille) {
        if (!r_.chance(per_mille)) return;
        if (r_.chance(300) && (e.amount > 1 || e.amount < -1)) {
            // The second part is what the first leaves, so an odd paisa is not lost: 101 splits
            // into 50 and 51. Amounts of one paisa or less are not split, as the first half would
            // be zero.
            Paise first = e.amount / 2;
            e.costs.push_back({"Primary Cost Category", "Head Office", first});
            e.costs.push_back({"Projects", centres_[4 + r_.below(2)], e.amount - first});
        } else {
            e.costs.push_back({"Primary Cost Category", centres_[r_.below(4)], e.amount});
        }
    }

    // Adds the balancing round-off line, if any, after the others.
    static void round_off(Voucher& v) {
        Paise t = v.total();
        if (t != 0) v.ledger_entries.push_back(entry("Round Off", -t));
    }

    // The bills of `party` that an amount settles, oldest first; `sign` is the
    // sign of a pending amount that the settlement reduces.
    std::vector<BillAllocation> settle(const std::string& party, Paise amount, int sign) {
        std::vector<BillAllocation> bills;
        auto& q = pending_[party];
        Paise left = amount;  // positive
        while (left > 0 && !q.empty()) {
            Pending& p = q.front();
            Paise due = p.amount * sign;
            // A bill with nothing due in this direction cannot absorb the settlement; leaving it
            // in front would stall the loop.
            if (due <= 0) {
                q.pop_front();
                continue;
            }
            Paise take = std::min(due, left);
            bills.push_back({p.name, "Agst Ref", -take * sign, p.days});
            p.amount -= take * sign;
            left -= take;
            if (p.amount == 0) q.pop_front();
        }
        // What the open bills could not take becomes an advance with its own reference, or goes on
        // account without one, so that the allocations still cover the full amount.
        if (left > 0)
            bills.push_back(r_.chance(500) ? BillAllocation{"ADV/" + std::to_string(c_.vouchers.size()), "Advance", -left * sign, 0}
                                           : BillAllocation{"", "On Account", -left * sign, 0});
        return bills;
    }

    // Item lines of an invoice; returns taxable value per GST rate.
    std::map<double, Paise> items(Voucher& v, bool inward, const std::string& ledger_prefix, int lines) {
        std::map<double, Paise> taxable;
        std::vector<size_t> used;
        v.inventory.reserve(static_cast<size_t>(lines));
        for (int k = 0; k < lines; ++k) {
            size_t idx = r_.below(kItems.size());
            // A repeated item is skipped, not drawn again, so an invoice may have fewer lines than
            // asked for. The first draw cannot be a repeat, so with `lines` of at least one there
            // is a line.
            if (std::find(used.begin(), used.end(), idx) != used.end()) continue;
            used.push_back(idx);
            const ItemSpec& it = kItems[idx];
            InventoryEntry ie;
            ie.item = it.name;
            ie.unit = it.unit;
            std::string u = it.unit;
            if (u == "Kgs")
                ie.qty = r_.range(1000, 50000) / 1000.0;
            else if (u == "Mtr" || u == "Ltr")
                ie.qty = r_.range(100, 30000) / 100.0;
            else
                ie.qty = r_.range(1, 40);
            // The price varies from 90 to 114.9 percent of the base price, less 15 percent on
            // inward lines, and is rounded to the paisa before use, so that the amount below
            // follows from the rate shown on the line.
            ie.rate = std::round(it.rate * (0.9 + r_.below(250) / 1000.0) * (inward ? 0.85 : 1.0) * 100.0) / 100.0;
            Paise amt = static_cast<Paise>(std::llround(ie.qty * ie.rate * 100.0));
            if (amt == 0) amt = 1;
            ie.amount = inward ? amt : -amt;
            ie.deemed_positive = inward;
            ie.godown = c_.godowns[r_.chance(800) ? 0 : 1 + r_.below(2)].name;
            char rate_text[16];
            // "%g" prints 18.0 as "18", which gives "Sales - GST 18%", the very name that
            // masters() gave the ledger.
            std::snprintf(rate_text, sizeof rate_text, "%g%%", it.gst);
            LedgerEntry a = entry(ledger_prefix + rate_text, ie.amount);
            maybe_costs(a, 250);
            ie.accounting.push_back(std::move(a));
            // The rate is a safe map key here because it is copied unchanged from the item table,
            // so equal rates compare equal.
            taxable[it.gst] += amt;
            v.inventory.push_back(std::move(ie));
        }
        return taxable;
    }

    // Tax is rounded per rate and then added up. CGST is worked out at half the rate and SGST
    // repeats it, so the two are equal: 1000.50 rupees at 18 percent gives 90.05 each, or 180.10,
    // while IGST gives 180.09. `sign` is -1 where the tax is a credit, as on a sale.
    void taxes(Voucher& v, const std::map<double, Paise>& taxable, bool inter_state, bool input, int sign) {
        Paise cgst = 0, igst = 0;
        for (const auto& [rate, base] : taxable) {
            if (inter_state)
                igst += static_cast<Paise>(std::llround(static_cast<double>(base) * rate / 100.0));
            else
                cgst += static_cast<Paise>(std::llround(static_cast<double>(base) * rate / 200.0));
        }
        const char* pre = input ? "Input " : "Output ";
        if (inter_state) {
            if (igst) v.ledger_entries.push_back(entry(std::string(pre) + "IGST", sign * igst));
        } else if (cgst) {
            v.ledger_entries.push_back(entry(std::string(pre) + "CGST", sign * cgst));
            v.ledger_entries.push_back(entry(std::string(pre) + "SGST", sign * cgst));
        }
    }

    bool inter_state(const std::string& party) const {
        const Ledger* l = c_.find_ledger(party);
        return l && l->state != kHome.name;
    }

    // Puts the party's line first, for the total the other lines leave open,
    // rounded to the rupee with a round-off line.
    void party_line(Voucher& v, const std::string& party, const std::string& bill_type, const std::string& bill,
                    int days) {
        Paise others = v.total();
        Paise whole = -others;
        Paise rounded = (whole >= 0 ? (whole + 50) / 100 : -((-whole + 50) / 100)) * 100;
        LedgerEntry p = entry(party, rounded);
        if (!bill_type.empty()) p.bills.push_back({bill, bill_type, rounded, days});
        v.ledger_entries.insert(v.ledger_entries.begin(), std::move(p));
        round_off(v);
    }

    int days_of(const std::string& party) const {
        const Ledger* l = c_.find_ledger(party);
        return l ? l->credit_days : 0;
    }

    void sales(bool with_items, bool counts) {
        static const std::vector<std::string> types = {"Sales", "Sales", "Sales", "Tax Invoice", "Tax Invoice", "बिक्री चालान"};
        // One branch is a temporary, so the expression makes a string of its own, and the const
        // reference keeps it alive to the end of the method.
        const std::string& vt = with_items ? r_.pick(types) : std::string("Sales");
        const std::string& party = r_.pick(debtors_);
        Voucher& v = begin(vt, number(vt == "Sales" ? "S" : vt == "Tax Invoice" ? "TI" : "BC"));
        v.party = party;
        v.is_invoice = true;
        std::map<double, Paise> taxable;
        if (with_items) {
            taxable = items(v, false, "Sales - GST ", r_.range(1, 4));
        } else {
            Paise amt = money(1500, 25000);
            LedgerEntry e = entry("Installation Charges", -amt);
            maybe_costs(e, 600);
            v.ledger_entries.push_back(std::move(e));
            // A service invoice has no stock line to give a rate, so its whole value is put under
            // 18 percent for taxes().
            taxable[18] = amt;
        }
        taxes(v, taxable, inter_state(party), false, -1);
        party_line(v, party, "New Ref", v.vno, days_of(party));
        if (r_.chance(300)) v.reference = "PO-" + std::to_string(r_.range(100, 9999));
        if (r_.chance(400)) v.narration = r_.chance(500) ? "Being goods sold to " + party : "नकद बिक्री & डिलीवरी";
        if (r_.chance(100)) {
            v.udfs.push_back({"TransportName", r_.chance(500) ? "VRL Logistics" : "Gati & Co"});
            v.udfs.push_back({"LRNumber", "LR" + std::to_string(r_.range(1000, 99999))});
        }
        // The front entry is the party's line placed by party_line(), so the pending amount is the
        // rounded total. It uses the same name as the "New Ref" allocation, so that later
        // settlements refer to it.
        if (counts) pending_[party].push_back({v.vno, v.ledger_entries.front().amount, days_of(party)});
    }

    void purchase(bool counts) {
        const std::string& party = r_.pick(creditors_);
        Voucher& v = begin("Purchase", number("P"));
        v.party = party;
        v.is_invoice = true;
        // The supplier's own bill number, not the voucher number, names the bill here and in the
        // pending queue.
        std::string bill = "SI/" + std::to_string(r_.range(100, 99999));
        v.reference = bill;
        auto taxable = items(v, true, "Purchase - GST ", r_.range(1, 3));
        if (r_.chance(200)) v.ledger_entries.push_back(entry("Freight Inward", money(200, 2500)));
        taxes(v, taxable, inter_state(party), true, +1);
        party_line(v, party, "New Ref", bill, days_of(party));
        if (r_.chance(200)) v.narration = "Goods received at godown\r\nChecked by store keeper";
        // The party's line is a credit, so the pending amount is negative, the sign that settle()
        // expects with -1.
        if (counts) pending_[party].push_back({bill, v.ledger_entries.front().amount, days_of(party)});
    }

    // The second draw happens only when the first fails, giving about 65 percent, 24.5 percent and
    // 10.5 percent in this order.
    std::string bank() { return r_.chance(650) ? "HDFC Bank" : r_.chance(700) ? "State Bank of India" : "Cash"; }

    void receipt(bool counts) {
        const std::string& party = r_.pick(debtors_);
        auto& q = pending_[party];
        Paise amt = 0;
        // Seven in ten receipts pay the front bill in full and the others half of it, but at least
        // one rupee. With nothing open, a free amount is drawn, which settle() books as an advance
        // or on account.
        if (!q.empty() && q.front().amount > 0)
            amt = r_.chance(700) ? q.front().amount : std::max<Paise>(100, q.front().amount / 2);
        else
            amt = money(1000, 50000);
        Voucher& v = begin(r_.chance(700) ? "Receipt" : "Bank Receipt", number("R"));
        v.party = party;
        std::string b = bank();
        LedgerEntry p = entry(party, -amt);
        // A receipt that does not count must not use up bills, or later receipts would settle
        // against money that was not posted. It is booked on account instead.
        p.bills = counts ? settle(party, amt, +1)
                         : std::vector<BillAllocation>{{"", "On Account", -amt, 0}};
        v.ledger_entries.push_back(std::move(p));
        v.ledger_entries.push_back(entry(b, amt));
        if (b != "Cash") v.narration = "Ch. No. " + std::to_string(r_.range(100000, 999999)) + " received";
    }

    void payment(bool counts) {
        Voucher& v = begin(r_.chance(700) ? "Payment" : "Bank Payment", number("PY"));
        std::string b = bank();
        if (r_.chance(600)) {
            const std::string& party = r_.pick(creditors_);
            auto& q = pending_[party];
            // A pending amount owed to a supplier is negative, so it is turned round to give a
            // positive payment.
            Paise amt = (!q.empty() && q.front().amount < 0) ? -q.front().amount : money(1000, 40000);
            v.party = party;
            LedgerEntry p = entry(party, amt);
            p.bills = counts ? settle(party, amt, -1) : std::vector<BillAllocation>{{"", "On Account", amt, 0}};
            v.ledger_entries.push_back(std::move(p));
            v.ledger_entries.push_back(entry(b, -amt));
        } else {
            static const std::vector<std::string> exp = {"Rent", "Salary", "Electricity Charges", "Telephone Charges",
                                                         "Office Expenses", "Bank Charges", "चाय नाश्ता खर्च"};
            const std::string& e = r_.pick(exp);
            Paise amt = e == "Rent" ? to_paise(35000) : e == "Salary" ? money(60000, 120000) : money(100, 8000);
            LedgerEntry x = entry(e, amt);
            maybe_costs(x, 500);
            v.ledger_entries.push_back(std::move(x));
            v.ledger_entries.push_back(entry(b, -amt));
            v.narration = "Paid " + e;
            v.party = b;
        }
    }

    // Of the four kinds, only the discount touches a party. It settles bills just as a receipt
    // does, because it lowers what the customer owes.
    void journal(bool counts) {
        Voucher& v = begin("Journal", number("J"));
        switch (r_.below(4)) {
            case 0: {
                Paise amt = money(1000, 5000);
                v.ledger_entries.push_back(entry("Depreciation", amt));
                v.ledger_entries.push_back(entry("Furniture & Fixtures", -amt));
                v.narration = "Depreciation for the month";
                break;
            }
            case 1: {
                Paise amt = money(50000, 90000);
                LedgerEntry s = entry("Salary", amt);
                maybe_costs(s, 1000);
                v.ledger_entries.push_back(std::move(s));
                v.ledger_entries.push_back(entry("Salary Payable", -amt));
                v.narration = "Salary provision";
                break;
            }
            case 2: {
                const std::string& party = r_.pick(debtors_);
                Paise amt = money(50, 500);
                v.party = party;
                v.ledger_entries.push_back(entry("Discount Allowed", amt));
                LedgerEntry p = entry(party, -amt);
                p.bills = counts ? settle(party, amt, +1) : std::vector<BillAllocation>{{"", "On Account", -amt, 0}};
                v.ledger_entries.push_back(std::move(p));
                v.narration = "Cash discount allowed";
                break;
            }
            default: {
                Paise amt = money(5000, 12000);
                v.ledger_entries.push_back(entry("Interest on Loan", amt));
                v.ledger_entries.push_back(entry("HDFC Business Loan", -amt));
                v.narration = "Loan interest debited by bank";
            }
        }
    }

    // Moves money between cash and bank accounts, which have no bills, so it needs no `counts`
    // flag.
    void contra() {
        Voucher& v = begin("Contra", number("C"));
        Paise amt = money(5000, 100000);
        switch (r_.below(3)) {
            case 0:
                v.ledger_entries.push_back(entry("HDFC Bank", amt));
                v.ledger_entries.push_back(entry("Cash", -amt));
                v.narration = "Cash deposited";
                break;
            case 1:
                v.ledger_entries.push_back(entry("Cash", amt));
                v.ledger_entries.push_back(entry("State Bank of India", -amt));
                v.narration = "Cash withdrawn for petty expenses";
                break;
            default:
                v.ledger_entries.push_back(entry("State Bank of India", amt));
                v.ledger_entries.push_back(entry("HDFC Bank", -amt));
        }
    }

    // A sales return (credit note) or a purchase return (debit note) of one item.
    void note(bool credit_note, bool counts) {
        const std::string& party = credit_note ? r_.pick(debtors_) : r_.pick(creditors_);
        Voucher& v = begin(credit_note ? "Credit Note" : "Debit Note", number(credit_note ? "CN" : "DN"));
        v.party = party;
        v.is_invoice = true;
        // Returned sales come in and returned purchases go out, yet they post to the original
        // sales or purchase ledger with the sign reversed. The tax line likewise goes back to
        // output tax for a credit note and input tax for a debit note.
        auto taxable = items(v, credit_note, credit_note ? "Sales - GST " : "Purchase - GST ", 1);
        taxes(v, taxable, inter_state(party), !credit_note, credit_note ? +1 : -1);
        party_line(v, party, "", "", 0);
        // Fetched after party_line(), which inserts and appends entries and would leave an earlier
        // reference dangling. The bill type was passed empty so that the allocations can be set
        // here, from the final rounded amount.
        LedgerEntry& p = v.ledger_entries.front();
        Paise amt = p.amount < 0 ? -p.amount : p.amount;
        int sign = credit_note ? +1 : -1;
        if (counts)
            p.bills = settle(party, amt, sign);
        else
            p.bills = {{"", "On Account", p.amount, 0}};
        v.narration = credit_note ? "Goods returned by party" : "Goods returned to supplier";
    }

    // The state is drawn before the voucher is made, because the makers must know whether to touch
    // the pending bills. The limits on `k` are running totals out of 1000: 310 item sales, 20
    // service sales, 150 each of purchases, receipts and payments, 70 journals, 60 contras, 50
    // credit notes and 40 debit notes.
    void one_voucher() {
        bool cancelled = r_.chance(10);
        bool optional = !cancelled && r_.chance(5);
        bool counts = !cancelled && !optional;
        int k = static_cast<int>(r_.below(1000));
        if (k < 310) sales(true, counts);
        else if (k < 330) sales(false, counts);
        else if (k < 480) purchase(counts);
        else if (k < 630) receipt(counts);
        else if (k < 780) payment(counts);
        else if (k < 850) journal(counts);
        else if (k < 910) contra();
        else if (k < 960) note(true, counts);
        else note(false, counts);
        // The maker has just appended its voucher, so it is the last one. The balance check covers
        // cancelled and optional vouchers too, and a failure stops the generation.
        Voucher& v = c_.vouchers.back();
        v.cancelled = cancelled;
        v.optional = optional;
        if (v.total() != 0) throw std::logic_error("demo books: voucher " + v.vno + " does not balance");
    }

    // One stock journal line as Tally writes it: stock coming in is deemed
    // positive and a debit, stock going out neither.
    InventoryEntry stock_line(const ItemSpec& it, double qty, bool inward, const std::string& godown) {
        InventoryEntry ie;
        ie.item = it.name;
        ie.unit = it.unit;
        ie.qty = qty;
        ie.rate = it.rate;
        Paise amt = static_cast<Paise>(std::llround(qty * it.rate * 100.0));
        ie.amount = inward ? amt : -amt;
        ie.deemed_positive = inward;
        ie.godown = godown;
        return ie;
    }

    // Goods moved between godowns and a small assembly, once in every
    // financial year the books reach (on 16 May). They post to no ledger, so
    // every ledger figure stays as the other vouchers make it; they draw on
    // no random numbers, so the other vouchers stay as they are.
    void stock_journals() {
        VoucherType mfg{"Manufacturing Journal", "Stock Journal", 0, 0};
        stamp(mfg.master_id, mfg.alter_id);
        c_.voucher_types.push_back(std::move(mfg));
        const ItemSpec& fan = kItems[1];
        const ItemSpec& wire = kItems[2];
        const ItemSpec& board = kItems[6];
        const ItemSpec& sw = kItems[5];
        for (int y = first_year_; y < first_year_ + years_; ++y) {
            date_ = util::Date{std::chrono::year{y}, std::chrono::May, std::chrono::day{16}};
            // The last year may be cut short by the end date; the years ascend, so the remaining
            // ones would be too late as well.
            if (date_ > end_) break;
            Voucher& move = begin("Stock Journal", number("SJ"));
            move.narration = "Moved to Naroda Godown";
            move.inventory.push_back(stock_line(fan, 2, false, c_.godowns[0].name));
            move.inventory.push_back(stock_line(fan, 2, true, c_.godowns[1].name));
            // This second begin() may move the vouchers, so `move` must not be used from here on.
            Voucher& make = begin("Manufacturing Journal", number("MJ"));
            make.narration = "Extension boards assembled";
            make.inventory.push_back(stock_line(sw, 4, false, c_.godowns[0].name));
            make.inventory.push_back(stock_line(wire, 3, false, c_.godowns[0].name));
            InventoryEntry out = stock_line(board, 1, true, c_.godowns[0].name);
            // Replaces the list price with the cost of the parts: 4 switches at 35 and 3 metres of
            // wire at 18.50 make 140.00 + 55.50 = 195.50 rupees, so the stock amounts of the
            // voucher add up to zero. That amount is also the rate because the quantity is 1.
            out.amount = -(make.inventory[0].amount + make.inventory[1].amount);  // the consumption's value
            out.rate = static_cast<double>(out.amount) / 100.0;
            make.inventory.push_back(std::move(out));
        }
    }

    // Cost categories and centres, godowns and units carry a master id and
    // alteration id as every master does. They are stamped last, so that the
    // other masters and the vouchers keep the ids (and so the GUIDs) that
    // books made before had.
    void cost_masters_ids() {
        for (auto& x : c_.cost_categories) stamp(x.master_id, x.alter_id);
        for (auto& x : c_.cost_centres) stamp(x.master_id, x.alter_id);
        for (auto& x : c_.godowns) stamp(x.master_id, x.alter_id);
        for (auto& x : c_.units) stamp(x.master_id, x.alter_id);
    }

    // Vouchers altered later, in random order, each with a new alteration id.
    void alterations() {
        size_t n = c_.vouchers.size() / 25;
        for (size_t k = 0; k < n; ++k) {
            Voucher& v = c_.vouchers[r_.below(c_.vouchers.size())];
            v.alter_id = c_.bump_voucher_alter_id();
            v.altered_by = kUsers[r_.below(kUsers.size())];
            if (v.narration.find("(revised)") == std::string::npos)
                v.narration += v.narration.empty() ? "(revised)" : " (revised)";
        }
    }
};

}  // namespace

// Counts from 0. Beyond the three listed names, index 3 gives "Demo Company 4", so names stay
// distinct for any number of companies.
std::string demo_company_name(int index) {
    static const std::vector<std::string> names = {"Shree Ganesh Traders", "Patel Hardware & Paints",
                                                   "श्री महालक्ष्मी एंटरप्राइजेज"};
    if (index < 0 || index >= static_cast<int>(names.size())) return "Demo Company " + std::to_string(index + 1);
    return names[static_cast<size_t>(index)];
}

// A new generator for each call, so no bills, counters or random state pass from one company to
// the next. Throws std::invalid_argument when a non-empty end date cannot be parsed.
Company make_demo_company(const std::string& name, std::uint64_t seed, std::size_t vouchers, int first_year, int years,
                          const std::string& end_date) {
    return Generator(name, seed, first_year, years, end_date).run(vouchers);
}

// Makes at least one company. The first gets the full number of vouchers and the others a quarter,
// but no fewer than 12: 1000 gives 1000, 250, 250. The seed is shifted for each company so that
// their contents differ, while the first uses the given seed unchanged.
Books make_demo_books(const DemoOptions& o) {
    Books b;
    int n = std::max(1, o.companies);
    for (int i = 0; i < n; ++i) {
        std::size_t count = i == 0 ? o.vouchers : std::max<std::size_t>(12, o.vouchers / 4);
        b.companies.push_back(make_demo_company(demo_company_name(i), o.seed + static_cast<std::uint64_t>(i) * 7919,
                                                count, o.first_year, o.years, o.end_date));
    }
    return b;
}

}  // namespace zandrel::fakes
