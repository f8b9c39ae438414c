// The three notification families and their amount text.
#include <algorithm>
#include <cmath>
#include <ctime>
#include <mutex>

#include "cctv/cctv.hpp"
#include "core/app_context.hpp"
#include "mobile/mobile.hpp"
#include "mobile/notify.hpp"
#include "mobile/services.hpp"
#include "reminders/autoremind.hpp"
#include "util/dates.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::notify {

namespace {

// The marks in front of the titles and the separators of the bodies.
constexpr const char* kRed = "\U0001F534 ";
constexpr const char* kCamera = "\U0001F3A5 ";
constexpr const char* kBell = "\U0001F514 ";
constexpr const char* kCalendar = "\U0001F4C5 ";
constexpr const char* kDot = " \u00B7 ";
constexpr const char* kDash = " \u2013 ";

// A due's or a reminder's id as the text the state record keeps.
std::string id_text(const Json& v) {
    // Ids are compared as text, so the number 12 in the queue and the text "12" read back from the
    // state record must come out the same. Whole numbers are therefore written without a decimal
    // part.
    if (v.is_number_integer() || v.is_number_unsigned()) return std::to_string(v.get<long long>());
    if (v.is_number_float()) return util::shortest(v.get<double>());
    return util::json_text(v);
}

bool in_allowed(const Allowed& allowed, const std::string& company) {
    // Only the company is lower-cased here, so the set must already hold lower-cased names. No set
    // lets every company pass, while a set that is present but empty lets none pass.
    return !allowed || allowed->count(util::lower(company)) > 0;
}

struct LocalNow {
    std::string day;  // YYYY-MM-DD
    int hour = 0;
};

// Day and hour come from one reading of the clock, so they cannot fall on two sides of midnight. A
// given `now` replaces the clock.
LocalNow local_now(std::optional<TimePoint> now) {
    std::tm tm = util::local_tm(now ? *now : util::now());
    char buf[16];
    std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
    return {buf, tm.tm_hour};
}

}  // namespace

namespace detail {

// Null, false, empty text and empty lists or objects count as zero and true as one. Text that does
// not parse and values that are not finite give "", which callers can drop from a body.
std::string rupees_of(const Json& v) {
    double x = 0;
    if (v.is_null()) {
        x = 0;
    } else if (v.is_boolean()) {
        x = v.get<bool>() ? 1 : 0;
    } else if (v.is_number()) {
        x = v.get<double>();
    } else if (v.is_string()) {
        const auto& s = v.get_ref<const std::string&>();
        if (s.empty()) {
            x = 0;
        } else {
            auto p = util::parse_double(s);
            if (!p) return "";
            x = *p;
        }
    } else if ((v.is_array() || v.is_object()) && v.empty()) {
        x = 0;
    } else {
        return "";
    }
    if (!std::isfinite(x)) return "";
    return util::rupees_whole(x);
}

}  // namespace detail

// ---- change watch ----------------------------------------------------------------

Json cctv_items(Json& st, const Allowed& allowed) {
    Json rows = Json::array();
    std::int64_t top = 0;
    {
        // The connection and its statements live only in this block, so they are gone before the
        // items are built.
        auto con = cctv::detail::db();
        auto q = con.scalar("SELECT COALESCE(MAX(id), 0) FROM events");
        top = q ? std::get<std::int64_t>(*q) : 0;
        const Json* mark = st.is_object() && st.contains("cctv_id") ? &st["cctv_id"] : nullptr;
        // A marker above the highest id, say 500 when the table ends at 120, cannot belong to this
        // table's present content. Like a missing or non-numeric marker it is set to the top
        // without giving items, so old events are not announced as new.
        if (!mark || mark->is_null() || !mark->is_number() || mark->get<double>() > static_cast<double>(top)) {
            st["cctv_id"] = top;
            return Json::array();
        }
        auto s = con.prepare(
            "SELECT id, company, kind, risk, title, party, amount, by_user FROM events WHERE id>? ORDER BY id LIMIT 200");
        s.bind(1, static_cast<std::int64_t>(mark->get<double>()));
        while (s.step()) rows.push_back(s.row_json());
    }
    // Moved only after the read has succeeded; an exception above leaves the old marker in `st`.
    // It goes to the top whatever the filters below drop, so events of closed companies or of low
    // risk are not looked at again.
    st["cctv_id"] = top;
    Json items = Json::array();
    for (const auto& r : rows) {
        std::string company = util::json_text(r["company"]);
        if (!in_allowed(allowed, company)) continue;
        std::string risk = util::json_text(r["risk"]);
        if (risk != "high" && risk != "medium") continue;
        std::vector<std::string> parts;
        // Empty parts are dropped here, so the joined body has no doubled separators.
        auto add = [&](std::string p) {
            if (!p.empty()) parts.push_back(std::move(p));
        };
        add(util::json_text(r["party"]));
        const Json& amount = r["amount"];
        // A null or zero amount is left out of the body instead of being shown as zero rupees.
        bool zero = amount.is_null() || (amount.is_number() && amount.get<double>() == 0);
        add(zero ? "" : detail::rupees_of(amount));
        std::string user = util::json_text(r["by_user"]);
        add(user.empty() ? "" : "by " + user);
        add(company);
        std::string title = util::json_text(r["title"]);
        if (title.empty()) title = util::json_text(r["kind"]);
        Json it;
        it["kind"] = "cctv";
        it["risk"] = risk;
        it["company"] = company;
        // Only high and medium get this far, so the camera mark stands for medium.
        it["title"] = std::string(risk == "high" ? kRed : kCamera) + "Tally CCTV: " + title;
        it["body"] = util::join(parts, kDot);
        it["url"] = "/z/#cctv";
        it["tag"] = "cctv-" + id_text(r["id"]);
        items.push_back(std::move(it));
    }
    return items;
}

// ---- payment reminders ------------------------------------------------------------

Json reminder_items(Json& st, const std::function<Json()>& view) {
    // Called before `st` is touched: when the view raises, the remembered ids stay as they were.
    Json v = view();
    // These pointers, and those in `fresh`, point into `v`, which must stay alive and unchanged
    // until the item is built.
    std::vector<const Json*> waiting;
    if (v.contains("open") && v["open"].is_array())
        for (const auto& r : v["open"])
            if (r.is_object() && r.contains("status") && r["status"] == "waiting") waiting.push_back(&r);
    std::vector<std::string> ids;
    for (auto* r : waiting) ids.push_back(id_text(r->value("id", Json())));
    std::sort(ids.begin(), ids.end());
    // The old ids must be read before `rem_ids` is overwritten below, or nothing would ever count
    // as new.
    std::set<std::string> old;
    if (st.contains("rem_ids") && st["rem_ids"].is_array())
        for (const auto& x : st["rem_ids"]) old.insert(id_text(x));
    // The list is replaced, not merged. With 4 and 7 remembered and 7 and 9 waiting, it becomes 7
    // and 9 and only 9 is announced; should 4 wait again later, it counts as new. Without a
    // remembered list, every waiting reminder is new.
    st["rem_ids"] = ids;
    std::vector<const Json*> fresh;
    for (auto* r : waiting)
        if (!old.count(id_text(r->value("id", Json())))) fresh.push_back(r);
    if (fresh.empty()) return Json::array();
    util::ExactSum total;
    for (auto* r : fresh) {
        const Json& a = r->value("amount", Json());
        // An amount that is missing or does not parse adds nothing to the total, but its reminder
        // still counts in the title.
        if (a.is_number()) total.add(a.get<double>());
        else if (a.is_string() && !a.get_ref<const std::string&>().empty()) {
            auto p = util::parse_double(a.get_ref<const std::string&>());
            if (p) total.add(*p);
        }
    }
    std::vector<std::string> names;
    // Five new reminders give three names and "and 2 more"; exactly three give the names alone.
    for (size_t i = 0; i < fresh.size() && i < 3; ++i) names.push_back(util::json_text(fresh[i]->value("party", Json())));
    std::string names_text = util::join(names, ", ");
    if (fresh.size() > 3) names_text += " and " + std::to_string(fresh.size() - 3) + " more";
    Json it;
    it["kind"] = "reminder";
    it["title"] = std::string(kBell) + std::to_string(fresh.size()) + " payment reminder(s) to approve";
    it["body"] = names_text + kDash + detail::rupees_of(total.value()) + " due";
    it["url"] = "/z/#rem";
    // The tag holds only the date, so all reminder items of one day share it.
    it["tag"] = "rem-" + util::to_iso(util::today_local());
    return Json::array({it});
}

Json reminder_items(Json& st, const mobile::Mobile& mob) {
    if (!mob.reminders) return Json::array();
    return reminder_items(st, [&] { return mob.reminders->view(); });
}

// ---- compliance dues ---------------------------------------------------------------

Json due_items(Json& st, const std::function<Json()>& dues, const Allowed& allowed, std::optional<TimePoint> now) {
    if (!dues) return Json::array();
    LocalNow ln = local_now(now);
    // Leaves before `due_day` is set, so the first tick at or after the due hour still does the
    // day's look.
    if (ln.hour < kDueHour) return Json::array();
    if (st.contains("due_day") && st["due_day"].is_string() && st["due_day"].get<std::string>() == ln.day)
        return Json::array();
    // Set before the dues are fetched, so an exception from `dues()` leaves the day marked and a
    // later call with the same `st` returns early.
    st["due_day"] = ln.day;
    Json list = dues();
    Json items = Json::array();
    if (!list.is_array()) return items;
    for (const auto& d : list) {
        if (!d.is_object()) continue;
        std::string company = util::json_text(d.value("company", Json()));
        if (!in_allowed(allowed, company)) continue;
        std::string status = util::json_text(d.value("status", Json()));
        if (status == "done" || status == "filed") continue;
        const Json& dl = d.value("days_left", Json());
        if (!dl.is_number()) continue;
        double dv = dl.get<double>();
        // The day lists hold whole numbers, so a fraction such as 2.5 is skipped rather than cut
        // to 2 and matched.
        if (dv != std::floor(dv)) continue;
        int days = static_cast<int>(dv);
        // Only exact matches are announced: 3 gives "in 3 days", 1 "tomorrow", 0 "TODAY" and -3
        // "LATE by 3 day(s)", while 2 or -2 goes to the `continue`.
        std::string when;
        if (std::find(kDueDays.begin(), kDueDays.end(), days) != kDueDays.end())
            when = days == 0 ? "TODAY" : days == 1 ? "tomorrow" : "in " + std::to_string(days) + " days";
        else if (std::find(kLateDays.begin(), kLateDays.end(), days) != kLateDays.end())
            when = "LATE by " + std::to_string(-days) + " day(s)";
        else
            continue;
        std::string title = util::json_text(d.value("title", Json()));
        std::string period = util::json_text(d.value("period", Json()));
        Json it;
        it["kind"] = "due";
        // High from the due date onwards; the announcements ahead of it carry an empty risk.
        it["risk"] = days <= 0 ? "high" : "";
        it["company"] = company;
        it["title"] = std::string(kCalendar) + title + " due " + when;
        it["body"] = period + kDot + company + " \u00B7 due " + util::json_text(d.value("due", Json()));
        it["url"] = "/z/#comp";
        // The days left are not part of the tag, so the same due keeps one tag through all its
        // announcements.
        it["tag"] = util::cp_cut("due-" + company + "-" + title + "-" + period, 60);
        items.push_back(std::move(it));
    }
    return items;
}

Json due_items(Json& st, core::AppContext& app, const Allowed& allowed, std::optional<TimePoint> now) {
    auto f = mobile::phone_services().compliance_all;
    std::function<Json()> dues;
    // Left empty when the service is not set, which the other overload takes as "no service" and
    // returns without touching `due_day`. The reference to `app` is used only during this call.
    if (f) dues = [&app, f] { return f(app); };
    return due_items(st, dues, allowed, now);
}

}  // namespace zandrel::notify
