// Repeated and skipped sales invoice numbers of a period, series by series.
//
// Invoice numbers are held as decimal text without leading zeros, so a run of
// digits of any length compares and counts exactly, and a series whose lowest
// and highest numbers lie far apart costs no more than one that is complete:
// only the gaps between neighbouring numbers are measured.
#include <algorithm>
#include <map>
#include <set>

#include "compliance/compliance.hpp"
#include "util/text.hpp"

namespace zandrel::compliance {

namespace {

// Series with more skipped numbers than this are not reported.
constexpr int kMostMissing = 200;
// Skipped numbers written out in a row.
constexpr int kListed = 12;

// Orders decimal texts without leading zeros by their value.
struct ByValue {
    bool operator()(const std::string& a, const std::string& b) const {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    }
};

// b - a for a < b, or nullopt when the difference exceeds `cap`.
std::optional<int> difference(const std::string& a, const std::string& b, int cap) {
    if (b.size() > a.size() + 4) return std::nullopt;
    std::string out(b.size(), '0');
    int borrow = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        const std::size_t bi = b.size() - 1 - i;
        int d = (b[bi] - '0') - borrow - (i < a.size() ? a[a.size() - 1 - i] - '0' : 0);
        borrow = d < 0;
        out[bi] = char('0' + (d + 10) % 10);
    }
    const std::size_t first = out.find_first_not_of('0');
    const std::string value = first == std::string::npos ? "0" : out.substr(first);
    if (value.size() > 4) return std::nullopt;
    const int n = std::stoi(value);
    return n > cap ? std::nullopt : std::optional<int>(n);
}

void increment(std::string& n) {
    for (std::size_t i = n.size(); i-- > 0;) {
        if (n[i] != '9') {
            ++n[i];
            return;
        }
        n[i] = '0';
    }
    n.insert(n.begin(), '1');
}

struct Invoice {
    std::string number;  // decimal, no leading zeros
    std::string vno;
    std::string date;
};

struct Series {
    std::string vtype;
    std::string prefix;
    std::vector<Invoice> invoices;
};

void find_repeats(const Series& s, std::vector<alerts::Row>& out) {
    std::map<std::string, std::string> last_date;
    for (const auto& inv : s.invoices) {
        auto [it, fresh] = last_date.try_emplace(inv.number, inv.date);
        if (!fresh) {
            out.push_back({s.vtype, inv.vno, it->second, inv.date});
            it->second = inv.date;
        }
    }
}

void find_gap(const Series& s, std::vector<alerts::Row>& out) {
    std::set<std::string, ByValue> numbers;
    for (const auto& inv : s.invoices) numbers.insert(inv.number);
    if (numbers.size() < 2) return;
    int missing = 0;
    std::vector<std::string> listed;
    for (auto it = numbers.begin(), next = std::next(it); next != numbers.end(); ++it, ++next) {
        auto step = difference(*it, *next, kMostMissing + 1);
        if (!step || (missing += *step - 1) > kMostMissing) return;
        std::string n = *it;
        for (int i = 1; i < *step && int(listed.size()) < kListed; ++i) {
            increment(n);
            listed.push_back(s.prefix + n);
        }
    }
    if (missing < 1) return;
    std::string text = util::join(listed, ", ");
    if (missing > kListed) text += " ... (+" + std::to_string(missing - kListed) + ")";
    out.push_back({s.vtype, s.prefix + *numbers.begin() + " to " + s.prefix + *numbers.rbegin(), missing, text});
}

}  // namespace

std::optional<InvoiceNumber> split_invoice_number(std::string_view vno) {
    // The last run of digits, found by code point so that any script's
    // decimal digits count, written back with ASCII digits.
    std::size_t pos = 0, run_start = std::string::npos, prefix_end = 0;
    std::string run, last_run;
    bool in_run = false;
    util::for_each_codepoint(vno, [&](char32_t cp) {
        const int d = util::decimal_digit_value(cp);
        std::string one;
        util::append_utf8(one, cp);
        if (d >= 0) {
            if (!in_run) {
                run_start = pos;
                run.clear();
            }
            in_run = true;
            run += char('0' + d);
        } else if (in_run) {
            in_run = false;
            prefix_end = run_start;
            last_run = run;
        }
        pos += one.size();
        return true;
    });
    if (in_run) {
        prefix_end = run_start;
        last_run = run;
    }
    if (last_run.empty()) return std::nullopt;
    const std::size_t first = last_run.find_first_not_of('0');
    return InvoiceNumber{std::string(vno.substr(0, prefix_end)),
                         first == std::string::npos ? "0" : last_run.substr(first)};
}

InvoiceSeries invoice_series(util::sql::Db& con, const std::string& from, const std::string& to) {
    // Cancelled invoices keep their number taken; within a day the vouchers
    // come in the order they were written to the copy.
    auto st = con.prepare(
        "SELECT vtype, vno, date FROM vouchers WHERE base_type='Sales' AND optional=0 AND date BETWEEN ? AND ? "
        "AND TRIM(COALESCE(vno,''))<>'' ORDER BY date, rowid");
    st.args(from, to);
    std::vector<Series> series;
    std::map<std::pair<std::string, std::string>, std::size_t> index;
    while (st.step()) {
        std::string vno = st.col_text(1);
        auto number = split_invoice_number(vno);
        if (!number) continue;
        std::string vtype = st.col_text(0);
        auto [it, fresh] = index.try_emplace({vtype, number->prefix}, series.size());
        if (fresh) series.push_back({vtype, number->prefix, {}});
        series[it->second].invoices.push_back({std::move(number->digits), std::move(vno), st.col_text(2)});
    }
    InvoiceSeries out;
    for (const auto& s : series) find_repeats(s, out.duplicates);
    for (const auto& s : series) find_gap(s, out.gaps);
    return out;
}

}  // namespace zandrel::compliance
