/*
 * Keeps, for each company and party, the date up to which it is settled, in one JSON file in the
 * data folder. A date to be stored is first parsed and rewritten as YYYY-MM-DD, then saved with
 * the time of marking while a mutex is held. Reading takes no lock and treats a missing or
 * misshapen entry as no date. A whole record can also be checked against the same date rules
 * without being stored.
 */
#include "receivables/cd_settle.hpp"

#include <mutex>

#include "core/config.hpp"
#include "receivables/business.hpp"
#include "receivables/state_file.hpp"
#include "util/text.hpp"

namespace zandrel::cd_settle {
namespace {

// Held from reading the file to writing it back; otherwise two writers could start from the same
// content and one change would be lost.
std::mutex lock_;

std::filesystem::path file() { return config::data_dir() / "cd_settled.json"; }

// False for an empty text, so a caller need not check the length first.
bool digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
// The number a run of ASCII digits spells.
int digits_value(std::string_view s) { return std::stoi(std::string(s)); }

std::optional<util::Date> week_date(int y, int w, int d) {
    using namespace std::chrono;
    if (w < 1 || w > 53 || d < 1 || d > 7) return std::nullopt;
    // Week 1 holds 4 January; weeks start on Monday.
    sys_days jan4 = year_month_day{year{y}, January, day{4}};
    weekday wd{jan4};
    int from_monday = static_cast<int>(wd.iso_encoding()) - 1;
    // In 2024, 4 January is a Thursday, three days after Monday, so week 1 starts on 1 January.
    // 2024-W10-3 is then 9 * 7 + 2 = 65 days later, 6 March.
    sys_days week1_monday = jan4 - days{from_monday};
    // Without this check, week 53 of a shorter year would silently become week 1 of the next.
    if (w == 53) {
        // Only years that begin on a Thursday, or leap years that begin on a Wednesday, have 53 weeks.
        weekday first{sys_days{year_month_day{year{y}, January, day{1}}}};
        bool leap = year{y}.is_leap();
        if (!(first == Thursday || (leap && first == Wednesday))) return std::nullopt;
    }
    // The day may fall in the neighbouring calendar year: 2025-W01-1 is 30 December 2024.
    return year_month_day{week1_monday + days{(w - 1) * 7 + (d - 1)}};
}

}  // namespace

std::optional<util::Date> parse_iso8601_date(std::string_view s) {
    if (s.size() == 10 && s[4] == '-' && s[7] == '-' && digits(s.substr(0, 4)) && digits(s.substr(5, 2)) &&
        digits(s.substr(8, 2)))
        return util::parse_iso(s);
    if (s.size() == 8 && digits(s)) return util::parse_yyyymmdd(s);
    // Week dates: YYYY-Www, YYYY-Www-D, YYYYWww, YYYYWwwD
    if (s.size() >= 7 && digits(s.substr(0, 4))) {
        int y = digits_value(s.substr(0, 4));
        std::string_view r = s.substr(4);
        bool dash = !r.empty() && r[0] == '-';
        if (dash) r.remove_prefix(1);
        if (r.size() >= 3 && r[0] == 'W' && digits(r.substr(1, 2))) {
            int w = digits_value(r.substr(1, 2));
            std::string_view rest = r.substr(3);
            // A week without a day stands for its Monday.
            if (rest.empty()) return week_date(y, w, 1);
            // Dashes must be used throughout or not at all: "2024-W10-3" and "2024W103" pass,
            // "2024-W103" and "2024W10-3" do not.
            if (dash && rest.size() == 2 && rest[0] == '-' && digits(rest.substr(1))) return week_date(y, w, digits_value(rest.substr(1)));
            if (!dash && rest.size() == 1 && digits(rest)) return week_date(y, w, digits_value(rest));
        }
    }
    return std::nullopt;
}

std::optional<std::string> get(const std::string& company, const std::string& party) {
    Json all = business::read_state(file());
    auto c = all.find(company);
    if (c == all.end() || !c->is_object()) return std::nullopt;
    auto p = c->find(party);
    if (p == c->end() || !p->is_object()) return std::nullopt;
    auto u = p->find("upto");
    if (u == p->end() || !u->is_string()) return std::nullopt;
    return u->get<std::string>();
}

namespace {

// The date set_date stores for a non-empty `upto`; ValueError when it is none.
std::string stored_date(const std::string& upto) {
    std::string head = util::cp_cut(upto, 10);
    auto d = parse_iso8601_date(head);
    if (!d) throw business::ValueError("Invalid isoformat string: " + util::py_repr(head));
    return util::to_iso(*d);
}

}  // namespace

// Stops at the first fault with a ValueError naming the entry; a record that passes is returned
// unchanged.
Json checked_file(const Json& record) {
    if (!record.is_object()) throw business::ValueError("it is not a record");
    for (const auto& [company, parties] : record.items()) {
        if (!parties.is_object()) throw business::ValueError("the entries of " + company + " are not a record");
        for (const auto& [party, entry] : parties.items()) {
            const std::string who = company + " / " + party;
            if (!entry.is_object()) throw business::ValueError("the entry of " + who + " is not a record");
            auto upto = entry.find("upto");
            auto marked = entry.find("marked_on");
            if (upto == entry.end() || !upto->is_string() || marked == entry.end() || !marked->is_string())
                throw business::ValueError("the entry of " + who + " has no settled date and time of marking");
            try {
                // The date must already be in stored form: "20240405" is a valid date but is
                // refused, because storing it would change the text.
                if (stored_date(upto->get<std::string>()) != upto->get<std::string>())
                    throw business::ValueError("Invalid isoformat string: " + util::py_repr(upto->get<std::string>()));
            } catch (const ValidationError& e) {
                throw business::ValueError(who + ": " + e.what());
            }
        }
    }
    return record;
}

std::optional<std::string> set_date(const std::string& company, const std::string& party, const std::string& upto) {
    std::optional<std::string> stored;
    // Parsed before the lock and the file are touched, so a bad date changes nothing. An empty
    // `upto` leaves `stored` unset, which removes the party's entry below.
    if (!upto.empty()) stored = stored_date(upto);
    std::lock_guard<std::mutex> g(lock_);
    Json all = business::read_state_for_update(file());
    // Creates the company's entry when there is none; it stays as an empty object after its last
    // party is removed.
    Json& inner = all[company];
    if (!inner.is_object()) inner = Json::object();
    if (stored) {
        inner[party] = Json{{"upto", *stored}, {"marked_on", util::local_time_text("%Y-%m-%d %H:%M")}};
    } else {
        inner.erase(party);
    }
    std::filesystem::create_directories(file().parent_path());
    business::write_state(file(), all);
    return stored;
}

}  // namespace zandrel::cd_settle
