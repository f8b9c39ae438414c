// Small helpers shared by the report sources: numbers that keep the copy's
// integer/real distinction, argument and date checks, text forms.
#include <cmath>
#include <cstdlib>
#include <exception>
#include <thread>

#include "assistant/reports/reports.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/numbers.hpp"

namespace zandrel::tools::report_detail {

bool is_int(const Json& v) { return v.is_number_integer(); }

// Null counts as an integer, so sums of integers and empty cells stay integers; the callers read
// it as 0.
static bool int_like(const Json& v) { return v.is_null() || v.is_number_integer(); }

// Integer only if both sides are: 3 and null give 3, while 3 and 2.5 go through doubles and give
// 5.5.
Json add(const Json& a, const Json& b) {
    if (int_like(a) && int_like(b))
        return (a.is_null() ? 0 : a.get<std::int64_t>()) + (b.is_null() ? 0 : b.get<std::int64_t>());
    return util::cell_number(a) + util::cell_number(b);
}

Json sub(const Json& a, const Json& b) {
    if (int_like(a) && int_like(b))
        return (a.is_null() ? 0 : a.get<std::int64_t>()) - (b.is_null() ? 0 : b.get<std::int64_t>());
    return util::cell_number(a) - util::cell_number(b);
}

Json neg(const Json& a) {
    if (int_like(a)) return -(a.is_null() ? 0 : a.get<std::int64_t>());
    return -util::cell_number(a);
}

Json mul(const Json& a, std::int64_t k) {
    if (int_like(a)) return (a.is_null() ? 0 : a.get<std::int64_t>()) * k;
    return util::cell_number(a) * static_cast<double>(k);
}

// Null becomes 0 and integers pass through untouched, so only reals are rounded.
Json round_num(const Json& v, int n) {
    if (int_like(v)) return v.is_null() ? Json(0) : v;
    return util::round_half_even(util::cell_number(v), n);
}

// Differs from round_num in two ways: null stays null, and an integer comes back as a real.
Json round_real(const Json& v, int n) {
    if (v.is_null()) return nullptr;
    return util::round_half_even(util::cell_number(v), n);
}

bool nonzero(double v) { return std::fabs(v) > 0.004; }
bool nonzero(const Json& v) { return nonzero(util::cell_number(v)); }

// Only an absent value takes the default; an empty string that was given is kept.
std::string or_default(const OptText& v, const std::string& dflt) { return v ? *v : dflt; }

std::string text(const Json& v) {
    if (v.is_null()) return "";
    if (v.is_string()) return v.get<std::string>();
    return cell_text(v);
}

// Cuts 0..n into at most four adjoining ranges and returns when all are done. With 50000 items and
// enough cores k is 2, giving 0..25000 and 25000..50000. fn may run on several threads at once, so
// calls must not write to shared data.
void in_parallel(std::size_t n, const std::function<void(std::size_t, std::size_t)>& fn) {
    // Below this a thread costs more than it saves.
    constexpr std::size_t kPerThread = 20000;
    // hardware_concurrency may return 0 when the count is unknown.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t k = std::min<std::size_t>({4, cores, std::max<std::size_t>(1, n / kPerThread)});
    std::vector<std::exception_ptr> errors(k);
    std::vector<std::thread> threads;
    std::size_t started = 1;  // ranges 1.. on their own threads, range 0 here
    for (; started < k; ++started) {
        try {
            // The index is captured by value because started moves on while the thread runs.
            threads.emplace_back([&, i = started] {
                try {
                    fn(n * i / k, n * (i + 1) / k);
                } catch (...) {
                    // An exception leaving a thread's function would end the program. Each range
                    // has its own slot, so no lock is needed.
                    errors[i] = std::current_exception();
                }
            });
        } catch (...) {
            break;  // no thread to be had: the rest is done here
        }
    }
    try {
        fn(0, n / k);
        // Covers in one call all the ranges that got no thread.
        if (started < k) fn(n * started / k, n);
    } catch (...) {
        errors[0] = std::current_exception();
    }
    // Joining comes before any rethrow: the threads use this function's locals, and destroying a
    // joinable thread terminates the program.
    for (auto& t : threads) t.join();
    for (auto& e : errors)
        if (e) std::rethrow_exception(e);
}

// With calendar set, the text must also parse as an actual date, beyond what require_iso_date
// asks.
void check_date(const std::string& s, bool calendar) {
    require_iso_date(s);
    if (calendar && !util::parse_iso(s)) throw ToolError("Date '" + s + "' must be in YYYY-MM-DD format");
}

// Raises a plain runtime_error rather than a ToolError, as the date is taken to come from the
// stored data and not from an argument.
static util::Date parse_copy_date(const std::string& s) {
    auto d = util::parse_iso(s);
    if (!d) throw std::runtime_error("not a date in the company copy: '" + s + "'");
    return *d;
}

int days_between(const std::string& from, const std::string& to) {
    return util::days_between(parse_copy_date(from), parse_copy_date(to));
}

std::string add_days(const std::string& iso, std::int64_t days) {
    return util::to_iso(util::add_days(parse_copy_date(iso), static_cast<int>(days)));
}

std::string title_case(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    bool prev_cased = false;
    for (unsigned char c : s) {
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (letter) {
            // Bit 0x20 is the only difference between the cases of an ASCII letter. A letter is
            // raised unless it follows a letter or a high byte, so "o'neil 2x" becomes "O'Neil
            // 2X".
            out += static_cast<char>(prev_cased ? (c | 0x20) : (c & ~0x20));
            prev_cased = true;
        } else {
            out += static_cast<char>(c);
            // Bytes of a multi-byte character count as part of a word.
            prev_cased = c >= 0x80;
        }
    }
    return out;
}

}  // namespace zandrel::tools::report_detail
