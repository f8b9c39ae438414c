// The posting payload: its accepted shapes made canonical, and the readers of
// dates, numbers and accounting lines that the preview applies to each record.
#include <cmath>

#include "posting/posting.hpp"
#include "util/json_read.hpp"
#include "util/dates.hpp"
#include "util/json_bounded.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::posting {

// Keys are tried in the order given, so earlier names win, but a key that is present with a blank
// value falls through to the next. The result is a copy; callers tell "nothing found" by
// is_null().
Json first_non_blank(const Json& obj, std::initializer_list<const char*> keys) {
    if (!obj.is_object()) return nullptr;
    for (const char* k : keys) {
        auto it = obj.find(k);
        if (it != obj.end() && !blank(*it)) return *it;
    }
    return nullptr;
}

namespace {

// A blank value becomes an empty JSON string, not null, so normalize_value can call
// get<std::string>() on the result without a type check. A value that is neither blank nor a
// string is refused under the key's name.
Json trimmed_text(const Json& v, const char* what) {
    if (blank(v)) return "";
    if (!v.is_string()) throw EntryError(std::string("'") + what + "' must be a text");
    return util::trim(v.get<std::string>());
}

}  // namespace

namespace {
// Declared ahead because normalize_text, which has external linkage, calls it before its
// definition further down.
Json normalize_value(const Json& payload);
}

Json normalize_text(std::string_view text) {
    Json v;
    try {
        v = util::parse_json(text);
    } catch (const Json::exception& e) {
        std::string m = e.what();
        // The JSON library starts its messages with a bracketed tag such as
        // "[json.exception.parse_error.101] ". Cutting past the first "] " leaves only the
        // readable part for the user.
        if (m.rfind("[json.exception", 0) == 0) {
            size_t close = m.find("] ");
            if (close != std::string::npos) m = m.substr(close + 2);
        }
        throw EntryError("JSON is not valid: " + m);
    }
    return normalize_value(v);
}

Json normalize(const Json& payload) {
    if (payload.is_string()) return normalize_text(payload.get<std::string>());
    return normalize_value(payload);
}

namespace {

Json normalize_value(const Json& payload) {
    Json d = payload;
    // A wrapper is opened once: an inner "data" stays an ordinary key.
    if (d.is_object()) {
        auto it = d.find("data");
        // The wrapper is opened only when the outer object has no vouchers of its own; otherwise
        // "data" is left in place as an ordinary key.
        if (it != d.end() && (it->is_object() || it->is_array()) && blank(d.value("vouchers", Json()))) {
            Json inner = *it;
            Json out = Json::object();
            for (auto& [k, val] : d.items())
                if (k != "data") out[k] = val;
            // Inner keys are written last and so override outer ones:
            // {"company":"A","data":{"company":"B"}} ends with company B. A list under "data"
            // becomes the vouchers.
            if (inner.is_object())
                for (auto& [k, val] : inner.items()) out[k] = val;
            else
                out["vouchers"] = inner;
            d = std::move(out);
        }
    }
    // A bare list is taken as vouchers, never as ledgers.
    if (d.is_array()) d = Json{{"vouchers", d}};
    if (!d.is_object()) throw EntryError("JSON must be an object or a list");
    // One voucher sent by itself is recognised by its lines or items and wrapped in a list of one.
    // The test is on presence, so even a null "vouchers" or "ledgers" key prevents the wrapping.
    if (!d.contains("vouchers") && !d.contains("ledgers") && (d.contains("lines") || d.contains("items")))
        d = Json{{"vouchers", Json::array({d})}};
    Json ledgers = first_non_blank(d, {"ledgers", "parties"});
    Json vouchers = first_non_blank(d, {"vouchers", "transactions"});
    if (ledgers.is_null()) ledgers = Json::array();
    if (vouchers.is_null()) vouchers = Json::array();
    if (!ledgers.is_array() || !vouchers.is_array()) throw EntryError("'ledgers' and 'vouchers' must be lists");
    if (ledgers.empty() && vouchers.empty()) throw EntryError("JSON has no 'ledgers' and no 'vouchers'");
    // The limit covers both lists together: 1500 ledgers with 500 vouchers pass, one more record
    // is refused.
    if (ledgers.size() + vouchers.size() > 2000)
        throw EntryError("Not more than 2000 records at a time - please send in smaller parts");
    Json company = trimmed_text(d.value("company", Json()), "company");
    Json source = trimmed_text(d.value("source", Json()), "source");
    Json out = Json::object();
    // An absent company is null while an absent source stays an empty text, so the two need
    // different tests downstream.
    out["company"] = company.get<std::string>().empty() ? Json() : company;
    out["source"] = source;
    out["ledgers"] = std::move(ledgers);
    out["vouchers"] = std::move(vouchers);
    return out;
}

}  // namespace

// ---- dates -----------------------------------------------------------------------------------

namespace {

bool digits(std::string_view s, size_t from, size_t n) {
    if (from + n > s.size()) return false;
    for (size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Reads 1..max digits at pos; returns the count read (0 when none).
size_t read_int(std::string_view s, size_t pos, size_t max, int& out) {
    size_t n = 0;
    out = 0;
    // Callers pass a max of 2, which keeps the sum far from overflow. A third digit is left
    // unread, so the separator check after it fails.
    while (n < max && pos + n < s.size() && s[pos + n] >= '0' && s[pos + n] <= '9') {
        out = out * 10 + (s[pos + n] - '0');
        ++n;
    }
    return n;
}

bool is_sep(char c) { return c == '-' || c == '/' || c == '.'; }

}  // namespace

std::string read_date(const Json& v) {
    std::string t = blank(v) ? std::string() : util::trim(display_text(v));
    if (t.empty()) return util::to_iso(util::today_local());
    int y = 0, m = 0, d = 0;
    bool fit = false;
    // For "2025-4-1" nm is 1, the second dash is at 6 and the day is read from 7. Text after the
    // day is not looked at, which lets a time follow.
    if (digits(t, 0, 4) && t.size() > 4 && t[4] == '-') {
        size_t nm = read_int(t, 5, 2, m);
        if (nm > 0 && 5 + nm < t.size() && t[5 + nm] == '-') {
            size_t nd = read_int(t, 6 + nm, 2, d);
            if (nd > 0) {
                y = std::stoi(t.substr(0, 4));
                fit = true;
            }
        }
    }
    if (!fit && t.size() == 8 && digits(t, 0, 8)) {
        y = std::stoi(t.substr(0, 4));
        m = std::stoi(t.substr(4, 2));
        d = std::stoi(t.substr(6, 2));
        fit = true;
    }
    if (!fit) {
        // Day comes first: "5/4/2025" gives day 5, month 4, p = 3 and a length of p + 5 = 8. The
        // year must be four digits ending the text, so "5/4/25" is refused. read_int clears its
        // output, so nothing from a failed ISO attempt remains in d or m.
        size_t nd = read_int(t, 0, 2, d);
        if (nd > 0 && nd < t.size() && is_sep(t[nd])) {
            size_t nm = read_int(t, nd + 1, 2, m);
            size_t p = nd + 1 + nm;
            if (nm > 0 && p < t.size() && is_sep(t[p]) && t.size() == p + 5 && digits(t, p + 1, 4)) {
                y = std::stoi(t.substr(p + 1));
                fit = true;
            }
        }
    }
    if (!fit) throw EntryError("Could not read date '" + t + "' (use YYYY-MM-DD or DD-MM-YYYY)");
    using namespace std::chrono;
    year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
    // ok() rejects days such as 31-02-2025, but chrono accepts year 0, hence the separate range
    // check.
    if (y < 1 || y > 9999 || !ymd.ok()) throw EntryError("Date '" + t + "' is not valid");
    return util::to_iso(ymd);
}

// ---- numbers -----------------------------------------------------------------------------------

std::optional<double> read_num(const Json& v, const std::string& what) {
    if (v.is_null()) return std::nullopt;
    if (v.is_string() && v.get_ref<const std::string&>().empty()) return std::nullopt;
    auto refuse = [&] { return EntryError(what + " '" + display_text(v) + "' is not a number"); };
    double x = 0;
    if (v.is_number()) {
        x = v.get<double>();
    } else if (v.is_string()) {
        // Commas are dropped wherever they stand, so "1,25,000.50" and "125,000.50" both read as
        // 125000.5.
        std::string t = util::replace_all(v.get<std::string>(), ",", "");
        auto p = util::parse_double(t);
        if (!p) throw refuse();
        x = *p;
    } else {
        throw refuse();
    }
    if (!std::isfinite(x)) throw refuse();
    double r = util::round_half_even(x, 4);
    // Rounding -0.00001 gives negative zero, which compares equal to 0 and is replaced by plain
    // 0.0.
    return r == 0 ? 0.0 : r;
}

std::string fmtn(double x) {
    std::string s = util::fixed(util::round_half_even(x, 4), 4);
    // Without a decimal point the loop would eat significant zeros, turning "100" into "1".
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    return s;
}

// ---- lines ---------------------------------------------------------------------------------------

std::vector<LedgerLine> read_lines(const Json& raw) {
    std::vector<LedgerLine> out;
    if (blank(raw)) return out;
    if (!raw.is_array()) throw EntryError("Each line must be {ledger, dr/cr, amount}");
    for (const Json& l : raw) {
        if (!l.is_object()) throw EntryError("Each line must be {ledger, dr/cr, amount}");
        Json led = first_non_blank(l, {"ledger", "name", "account"});
        std::string name = led.is_null() ? std::string() : display_text(led);
        // l is const, and operator[] on a const object requires the key to exist, so presence is
        // checked first. "dr" takes precedence over "debit", and "cr" over "credit".
        Json dv = util::has_member(l, "dr") ? l["dr"] : l.value("debit", Json());
        Json cv = util::has_member(l, "cr") ? l["cr"] : l.value("credit", Json());
        // Both columns are read before either is chosen, so an unreadable credit refuses the line
        // even when the debit is good.
        auto dr = read_num(dv, "Debit");
        auto cr = read_num(cv, "Credit");
        LedgerLine line;
        line.ledger = name;
        // Zero counts as not given: {"dr":0,"cr":500} becomes cr 500. The side carries the
        // direction, so the amount is stored positive.
        if (dr && *dr != 0) {
            line.side = "dr";
            line.amount = std::fabs(*dr);
        } else if (cr && *cr != 0) {
            line.side = "cr";
            line.amount = std::fabs(*cr);
        } else {
            // Reached when neither column holds an amount: {"side":"Debit","amount":"1,200"}
            // becomes dr 1200.
            Json sv = first_non_blank(l, {"side", "dr_cr"});
            std::string side = sv.is_null() ? std::string() : util::lower(util::trim(display_text(sv)));
            auto amt = read_num(l.value("amount", Json()), "Amount");
            if (!amt || *amt == 0) throw EntryError("Line '" + name + "': amount is required");
            if (side == "dr" || side == "debit") {
                line.side = "dr";
                line.amount = std::fabs(*amt);
            } else if (side == "cr" || side == "credit") {
                line.side = "cr";
                line.amount = std::fabs(*amt);
            } else if (!side.empty()) {
                throw EntryError("Line '" + name + "': could not read side '" + side + "' (dr / cr)");
            } else {
                // With no side given, side stays unset and the amount keeps its sign, unlike in
                // the other branches; users of the line must handle this open form.
                line.amount = *amt;
            }
        }
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace zandrel::posting
