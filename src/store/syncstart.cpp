/*
 * Keeps a JSON object of company name to date text on disk and works out from it where a company's
 * data begins. A date passes the same check whether it is newly saved or arrives in a whole
 * record, while reading is lenient, so a broken file counts as no choices. The start calculation
 * weighs the stored choice against the configured and books dates. The date helpers at the end
 * touch no file.
 */
#include "store/syncstart.hpp"

#include <mutex>

#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/text.hpp"

namespace zandrel::syncstart {

namespace {
std::mutex g_lock;

util::Date parse_or_throw(const std::string& text) {
    auto d = util::parse_iso(text);
    if (!d) throw ValidationError("Please give the date as YYYY-MM-DD (for example 2024-04-01), not '" + text + "'");
    return *d;
}

// The save's check of a chosen date: a day in "YYYY-MM-DD" form, not after today.
void check_date(const std::string& text) {
    util::Date d = parse_or_throw(text);
    // Today itself passes; the first refused day is tomorrow by the local calendar.
    if (std::chrono::sys_days(d) > std::chrono::sys_days(util::today_local()))
        throw ValidationError("The date cannot be after today");
}
}  // namespace

std::filesystem::path file() { return store::data_dir() / "sync_start.json"; }

Json load() {
    auto text = util::read_file(file());
    if (!text) return Json::object();
    Json j = util::parse_or_discarded(*text);
    if (j.is_discarded() || !j.is_object()) return Json::object();
    return j;
}

std::string chosen(const std::string& company) {
    Json m = load();
    auto it = m.find(company);
    if (it == m.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    return util::dump(*it);
}

std::string save(const std::string& company, const std::optional<std::string>& from_date) {
    std::string text = util::trim(from_date.value_or(""));
    if (!text.empty()) check_date(text);
    // The lock spans load, change and write. Without it two saves could load the same map, and the
    // later write would drop the other company's change.
    std::lock_guard lk(g_lock);
    Json m = load();
    if (!text.empty()) m[company] = text;
    else m.erase(company);
    std::error_code ec;
    std::filesystem::create_directories(file().parent_path(), ec);
    util::write_json_state(file(), m);
    return text;
}

Json checked_file(const Json& record) {
    if (!record.is_object()) throw ValidationError("it is not a record");
    for (const auto& [company, date] : record.items()) {
        // The save keeps only a trimmed, non-empty date; it removes the rest.
        if (!date.is_string() || date.get<std::string>().empty() || util::trim(date.get<std::string>()) != date.get<std::string>())
            throw ValidationError("the date of " + company + " is not a date text");
        try {
            check_date(date.get<std::string>());
        } catch (const ValidationError& e) {
            throw ValidationError(company + ": " + e.what());
        }
    }
    return record;
}

std::pair<std::string, bool> effective(const std::string& company, const std::string& cfg_from,
                                       const std::string& books_from, const std::string& fallback) {
    std::string books = books_from.empty() ? fallback : books_from;
    std::string want = chosen(company);
    if (want.empty()) want = cfg_from;
    // ISO dates sort as text in calendar order. A choice of 2024-04-01 with books from 2023-04-01
    // gives (2024-04-01, true); an equal or earlier choice gives the books date and false. With no
    // books date and no fallback the result is empty and false, even when a date was chosen.
    if (!want.empty() && !books.empty() && want > books) return {want, true};
    return {books, false};
}

std::string day_before(const std::string& iso) { return util::to_iso(util::add_days(parse_or_throw(iso), -1)); }

std::vector<std::pair<std::string, std::string>> fy_options(const std::string& books_from, int fy_month,
                                                            std::optional<util::Date> today) {
    using namespace std::chrono;
    util::Date t = today ? *today : util::today_local();
    if (books_from.empty()) return {};
    util::Date b = parse_or_throw(books_from);
    if (fy_month < 1 || fy_month > 12) throw ValidationError("The financial year must start in a month from 1 to 12");
    int y = static_cast<int>(b.year());
    // Steps back to the financial year that holds the books start: 2024-02-10 with month 4 begins
    // at 2023.
    if (static_cast<unsigned>(b.month()) < static_cast<unsigned>(fy_month)) --y;
    std::vector<std::pair<std::string, std::string>> found;
    for (;; ++y) {
        util::Date start{year{y}, month{static_cast<unsigned>(fy_month)}, day{1}};
        if (sys_days(start) > sys_days(t)) break;
        // Strictly later, so a year that opens on the books start itself is not offered.
        if (sys_days(start) > sys_days(b)) {
            std::string label = std::to_string(y);
            if (fy_month != 1) {
                // Two digits, zero-padded: 2008 gives "2008-09" and 2099 gives "2099-00".
                int next = (y + 1) % 100;
                label += std::string("-") + (next < 10 ? "0" : "") + std::to_string(next);
            }
            found.emplace_back(util::to_iso(start), label);
        }
    }
    return {found.rbegin(), found.rend()};
}

}  // namespace zandrel::syncstart
