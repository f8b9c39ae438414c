/*
 * Supplies the reminder settings and guards what may be saved. Built-in defaults, created once,
 * are overlaid with the stored JSON file on each read, so a missing file or field falls back to
 * its default. A save takes a lock, lays the posted fields over the current settings, checks and
 * normalises the result and then writes the file. A value that cannot be accepted raises a
 * ValidationError before anything is written. The same checks can be run on a whole record without
 * touching the file.
 */
#include <cmath>
#include <mutex>
#include <set>

#include "core/config.hpp"
#include "receivables/template_fill.hpp"
#include "reminders/autoremind.hpp"
#include "util/files.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::autoremind {
namespace {

// Joined to the default texts by make_stage. A stage saved by the user holds its full text, so
// nothing is appended to it later.
const char* const kSign = "\nThank you.\n{company}{footer}";
const std::vector<std::string> kChannels = {"email", "whatsapp", "both"};

// Saves are read-modify-write of one file: two at once would lose one.
std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

// day_key is "day" for a stage tied to one day or "every" for the repeating one. Which of the two
// keys is present tells later code the kind of stage, so a stage is built with just one of them.
Json make_stage(const char* key, const char* day_key, int day, const char* label, bool statement,
                const char* subject, const std::string& text) {
    Json st = Json::object();
    st["key"] = key;
    st[day_key] = day;
    st["label"] = label;
    st["on"] = true;
    st["channel"] = "both";
    st["statement"] = statement;
    st["subject"] = subject;
    st["text"] = text + kSign;
    return st;
}

// The order here is the order of stages in the merged settings, and the keys are what stored
// stages are matched by, so renaming a key would detach a user's saved changes from it. Days count
// from the due date, negative before it, and must differ from one another to pass the check on
// saving.
Json build_default_stages() {
    Json a = Json::array();
    a.push_back(make_stage("pre", "day", -3, "Before due", false, "Payment due soon - {company}",
                           "Dear {party},\nThis is a gentle note from {company}: \u20b9{amount} on {bill_count} bill(s) "
                           "falls due on {due_date}.\n{bill_lines}\nKindly plan the payment. If already paid, please "
                           "ignore this message."));
    a.push_back(make_stage("due", "day", 0, "Due today", false, "Payment due today - {company}",
                           "Dear {party},\nThis is to remind you that \u20b9{amount} on {bill_count} bill(s) is due "
                           "today.\n{bill_lines}\nKindly make the payment today. If already paid, please ignore this "
                           "message."));
    a.push_back(make_stage("r1", "day", 7, "Reminder 1", false, "Payment reminder - {company}",
                           "Dear {party},\nThis is a friendly reminder from {company} that \u20b9{amount} is pending on "
                           "{bill_count} bill(s) (oldest {overdue_days} days past due).\n{bill_lines}\nKindly make the "
                           "payment at the earliest. If already paid, please ignore this message."));
    a.push_back(make_stage("r2", "day", 15, "Reminder 2", false, "Second reminder: payment pending - {company}",
                           "Dear {party},\nThis is our second reminder. \u20b9{amount} on {bill_count} bill(s) is still "
                           "pending (oldest {overdue_days} days past due).\n{bill_lines}\nPlease clear the payment "
                           "within this week. If there is any issue with the bills, please call us."));
    a.push_back(make_stage("r3", "day", 30, "Reminder 3", true, "Overdue payment of \u20b9{amount} - {company}",
                           "Dear {party},\nDespite our reminders, \u20b9{amount} on {bill_count} bill(s) is overdue by "
                           "{overdue_days} days.\n{bill_lines}\nPlease clear the payment immediately. Your account "
                           "statement is attached in the email. Please call us if there is any difference."));
    a.push_back(make_stage("rep", "every", 15, "Follow-up", true, "Overdue payment of \u20b9{amount} - {company}",
                           "Dear {party},\n\u20b9{amount} on {bill_count} bill(s) is still pending, {overdue_days} days "
                           "past the due date.\n{bill_lines}\nWe request you to clear it without further delay."));
    return a;
}

// These keys are also the list of settings that exist: reading and saving walk over them and drop
// anything else, so a new setting has to be added here first.
Json build_defaults() {
    Json d = Json::object();
    d["enabled"] = false;
    d["days"] = Json::array({"mon", "tue", "wed", "thu", "fri", "sat"});
    d["time"] = "10:30";
    d["end_time"] = "19:00";
    d["mode"] = "approval";
    d["min_amount"] = 500;
    d["default_credit_days"] = 30;
    d["hold_after_payment"] = 7;
    d["gap_days"] = 7;
    d["max_per_month"] = 4;
    d["alert_from_day"] = 30;
    d["groups"] = Json::array();
    d["companies"] = Json::object();
    d["footer"] = "";
    d["summary_email"] = true;
    d["stages"] = default_stages();
    return d;
}

// Entries indexed by `key`: non-objects and entries without a key are
// ignored; of two equal keys the later wins.
std::map<std::string, const Json*> index_stages(const Json& list) {
    // The map points into list and copies nothing, so list must outlive it and stay unchanged
    // while it is in use.
    std::map<std::string, const Json*> by_key;
    if (!list.is_array()) return by_key;
    for (const auto& e : list) {
        if (!e.is_object() || !e.contains("key")) continue;
        by_key[python_text_if_truthy(e["key"])] = &e;
    }
    return by_key;
}

[[noreturn]] void fail(const std::string& m) { throw ValidationError(m); }

// Cuts towards zero: 7.9 becomes 7 and -2.5 becomes -2.
std::int64_t whole(double v) { return static_cast<std::int64_t>(std::trunc(v)); }

std::string limit_text(const std::string& s, size_t n) { return util::cp_cut(s, n); }

}  // namespace

std::filesystem::path settings_file() { return config::data_dir() / "auto_reminders.json"; }
std::filesystem::path db_file() { return config::data_dir() / "auto_reminders.sqlite"; }

// Both the check of a template and the text of its error message are made from this list.
const std::vector<std::string>& placeholders() {
    static const std::vector<std::string> p = {"party",        "company",      "amount",   "total",
                                               "bill_count",   "oldest_days",  "overdue_days",
                                               "due_date",     "bill_lines",   "footer"};
    return p;
}

const Json& default_stages() {
    static const Json s = build_default_stages();
    return s;
}

const Json& defaults() {
    static const Json d = build_defaults();
    return d;
}

namespace {

// A stored record laid over the defaults, its stages over the default stages
// by key.
Json settings_over_defaults(const Json& stored) {
    Json s = Json::object();
    for (const auto& [k, dv] : defaults().items()) s[k] = stored.contains(k) ? stored[k] : dv;
    // by_key points into s["stages"], which is why the merged list is built separately and put in
    // place after the loop.
    auto by_key = index_stages(s["stages"].is_array() ? s["stages"] : default_stages());
    Json stages = Json::array();
    // Walking the defaults fixes the set and order of stages. A stored {"key": "r1", "day": 10}
    // gives Reminder 1 on day 10 with its other fields from the default; a stored stage with an
    // unknown key is dropped, and one that is not stored comes back whole.
    for (const auto& d : default_stages()) {
        Json st = d;
        auto it = by_key.find(d["key"].get<std::string>());
        if (it != by_key.end())
            for (const auto& [k, v] : it->second->items()) st[k] = v;
        stages.push_back(std::move(st));
    }
    s["stages"] = std::move(stages);
    return s;
}

}  // namespace

// Never fails over bad content: a file that is absent, is not valid JSON or does not hold an
// object yields the plain defaults. Values are merged but not checked here; that is done on
// saving.
Json settings() {
    Json stored = Json::object();
    if (auto text = util::read_file(settings_file())) {
        // A byte-order mark makes the file unreadable as JSON, as a careful
        // reader would also say.
        if (!(text->size() >= 3 && text->compare(0, 3, "\xEF\xBB\xBF") == 0)) {
            Json v = util::parse_or_discarded(*text);
            if (v.is_object()) stored = std::move(v);
        }
    }
    return settings_over_defaults(stored);
}

// Reads a time of day and returns it with a two-digit hour, so " 9:05 " becomes "09:05". name
// appears in the error message.
std::string hhmm(const Json& v, const std::string& name) {
    // fail never returns; the string return type is there so that the checks below can write
    // return bad().
    auto bad = [&]() -> std::string { fail(name + " must be like 10:30"); };
    std::u32string t = util::to_u32(python_text_if_truthy(v));
    size_t i = 0, n = t.size();
    while (i < n && util::is_space_cp(t[i])) ++i;
    while (n > i && util::is_space_cp(t[n - 1])) --n;
    auto digits = [&](size_t from, size_t to, int& out) {
        out = 0;
        for (size_t j = from; j < to; ++j) {
            int d = util::decimal_digit_value(t[j]);
            if (d < 0) return false;
            out = out * 10 + d;
        }
        return true;
    };
    size_t colon = t.find(U':', i);
    if (colon == std::u32string::npos || colon >= n) return bad();
    size_t hlen = colon - i, mlen = n - colon - 1;
    int h = 0, m = 0;
    // One or two digits for the hour but exactly two for the minutes: "9:5" is refused, as is
    // "10:30:00".
    if (hlen < 1 || hlen > 2 || mlen != 2 || !digits(i, colon, h) || !digits(colon + 1, n, m)) return bad();
    if (h > 23 || m > 59) return bad();
    // Room for two digits and the closing zero, which is enough because h is at most 23 here.
    char hh[3];
    std::snprintf(hh, sizeof hh, "%02d", h);
    return std::string(hh) + ":" + util::from_u32(t.substr(colon + 1, 2));
}

// Tries the template with "x" for every permitted placeholder and discards the result, so a typing
// mistake surfaces on saving rather than when a reminder is being written.
void check_template(const std::string& tpl, const std::string& where) {
    business::TemplateValues vals;
    for (const auto& p : placeholders()) vals.emplace_back(p, std::string("x"));
    try {
        business::fill_template(tpl, vals);
    } catch (const business::TemplateError& e) {
        std::string names;
        for (const auto& p : placeholders()) names += (names.empty() ? "{" : " {") + p + "}";
        fail(where + ": unknown or broken placeholder " + e.what() + " - use only " + names);
    }
}

namespace {

// `posted` over the settings `s`, checked and normalised as a save does.
Json checked_over(Json s, const Json& posted) {
    if (!posted.is_object()) fail("Settings must be a JSON object");
    // Unknown posted keys are ignored and absent ones keep their present value. Stages are left
    // out because they are merged field by field further down.
    for (const auto& [k, dv] : defaults().items())
        if (k != "stages" && posted.contains(k)) s[k] = posted[k];

    s["enabled"] = truthy(s["enabled"]);
    s["summary_email"] = truthy(s["summary_email"]);
    s["time"] = hhmm(s["time"], "Time");
    s["end_time"] = hhmm(s["end_time"], "Last time");
    // Comparing as text works because hhmm pads the hour: "09:30" sorts before "10:30". Equal
    // times are refused, and so is a window that runs past midnight.
    if (!(s["end_time"].get<std::string>() > s["time"].get<std::string>()))
        fail("'Not after' time must be later than the reminder time");

    Json days = Json::array();
    // Going through kWeekdays gives a fixed order and removes duplicates and unknown names.
    // Anything but a list ends up as no days.
    for (const auto& d : kWeekdays) {
        const Json& cur = s["days"];
        if (!cur.is_array()) break;
        for (const auto& e : cur)
            if (e.is_string() && e.get<std::string>() == d) {
                days.push_back(d);
                break;
            }
    }
    s["days"] = std::move(days);

    if (!(s["mode"].is_string() && (s["mode"] == "approval" || s["mode"] == "auto")))
        fail("Mode must be approval or auto");

    struct Limit {
        const char* name;
        double lo, hi;
    };
    // Numbers outside the range are pulled to its edge, not refused: max_per_month 0 becomes 1 and
    // 50 becomes 31. Something that is not a finite number is an error.
    for (const Limit& l : {Limit{"min_amount", 0, 1000000000}, Limit{"default_credit_days", 0, 365},
                           Limit{"hold_after_payment", 0, 60}, Limit{"gap_days", 0, 60},
                           Limit{"max_per_month", 1, 31}, Limit{"alert_from_day", 0, 3650}}) {
        auto v = finite_number(s[l.name]);
        if (!v) fail("'" + util::replace_all(l.name, "_", " ") + "' must be a number");
        double x = std::max(l.lo, std::min(l.hi, *v));
        // The amount may keep its fraction; the other limits are whole days or counts.
        if (std::string(l.name) == "min_amount") s[l.name] = x;
        else s[l.name] = whole(x);
    }

    Json groups = Json::array();
    if (truthy(s["groups"])) {
        if (!s["groups"].is_array()) fail("Groups must be a list of group names");
        for (const auto& g : s["groups"]) {
            std::string t = python_text(g);
            // Blank names are dropped, but a kept name is stored with its spaces as given.
            if (!util::trim(t).empty()) groups.push_back(t);
        }
    }
    s["groups"] = std::move(groups);

    Json companies = Json::object();
    if (truthy(s["companies"])) {
        if (!s["companies"].is_object()) fail("Companies must be a list of company names with their switch");
        for (const auto& [name, v] : s["companies"].items()) {
            // A company without a switch counts as on, the same reading that
            // AutoReminders::companies uses.
            bool on = true;
            if (v.is_object() && v.contains("enabled")) on = truthy(v["enabled"]);
            companies[name] = Json{{"enabled", on}};
        }
    }
    s["companies"] = std::move(companies);

    s["footer"] = limit_text(python_text_if_truthy(s["footer"]), 600);

    if (posted.contains("stages")) {
        if (!posted["stages"].is_array()) fail("Stages must be a list");
        auto by_key = index_stages(posted["stages"]);
        static const std::set<std::string> kPostable = {"on",        "day",     "every", "channel",
                                                        "statement", "subject", "text",  "label"};
        Json stages = Json::array();
        // Starts from the stages already in s, so a post can alter them but not add, remove or
        // reorder them. "key" is not among the postable fields and cannot be changed.
        for (const auto& cur : s["stages"]) {
            Json st = cur;
            // Taken from the saved stage before the posted fields go on; it decides whether "day"
            // or "every" is the number that gets checked.
            bool had_day = cur.contains("day");
            auto it = by_key.find(python_text_if_truthy(cur["key"]));
            if (it != by_key.end())
                for (const auto& [k, v] : it->second->items())
                    if (kPostable.count(k)) st[k] = v;
            if (!st["label"].is_string()) fail("A stage's name must be text");
            const std::string label = st["label"].get<std::string>();
            st["on"] = truthy(st["on"]);
            st["statement"] = truthy(st["statement"]);
            bool channel_ok = false;
            if (st["channel"].is_string())
                for (const auto& c : kChannels) channel_ok = channel_ok || st["channel"] == c;
            if (!channel_ok) fail(label + ": channel must be email, whatsapp or both");
            const char* which = had_day ? "day" : "every";
            auto v = finite_number(st[which]);
            if (!v) fail(label + ": " + which + " must be a number of days");
            if (had_day) {
                // A day out of range is refused, whereas the repeat interval below is pulled into
                // 1 to 90, so 0 becomes 1 and 120 becomes 90.
                std::int64_t d = whole(*v);
                if (d < -30 || d > 365) fail(label + ": day must be between -30 and 365");
                st["day"] = d;
            } else {
                st["every"] = whole(std::max(1.0, std::min(90.0, *v)));
            }
            // Trimming comes before the empty check, so a message of nothing but spaces is caught.
            st["text"] = limit_text(util::trim(python_text_if_truthy(st["text"])), 3000);
            st["subject"] = limit_text(util::trim(python_text_if_truthy(st["subject"])), 200);
            if (st["text"].get_ref<const std::string&>().empty()) fail(label + ": message is empty");
            // Checked after the cut to length, so a placeholder that the limit chopped in half is
            // reported too. Stages that are switched off are checked as well.
            check_template(st["text"].get<std::string>(), label + " message");
            check_template(st["subject"].get<std::string>(), label + " subject");
            stages.push_back(std::move(st));
        }
        std::set<std::int64_t> seen;
        for (const auto& st : stages)
            if (st.contains("day") && !seen.insert(st["day"].get<std::int64_t>()).second)
                fail("Two stages have the same day - every stage needs its own day");
        s["stages"] = std::move(stages);
    }
    return s;
}

}  // namespace

// Checks a complete record against the defaults, not against the settings now in use, and neither
// reads nor writes the settings file.
Json checked_settings(const Json& record) {
    if (!record.is_object()) fail("Settings must be a JSON object");
    return checked_over(settings_over_defaults(record), record);
}

Json save_settings(const Json& posted) {
    if (!posted.is_object()) fail("Settings must be a JSON object");
    // Held from the read to the write, so a second save starts from the result of the first and
    // does not overwrite it with older values.
    std::lock_guard<std::mutex> guard(save_mutex());
    Json s = checked_over(settings(), posted);
    util::write_json_state(settings_file(), s);
    // Returns the normalised settings as written, which may differ from what was posted.
    return s;
}

}  // namespace zandrel::autoremind
