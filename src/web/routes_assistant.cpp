// The assistant's pages' API: the bookkeeping alerts, saved reports (list,
// save an answer, run again without the AI, delete) and the cash-discount
// statement with its settled-up-to date.
#include <cmath>
#include <string>

#include "assistant/agent/agent.hpp"
#include "assistant/alerts/alerts.hpp"
#include "assistant/reports/reports.hpp"
#include "assistant/saved_reports/saved_reports.hpp"
#include "receivables/cd_settle.hpp"
#include "util/dates.hpp"
#include "util/errors.hpp"
#include "util/records_changed.hpp"
#include "util/json_read.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"
#include "web/app.hpp"
#include "web/route_table.hpp"

namespace zandrel::web {

namespace {

// A saved report or a settled-up-to date is a record of the user's own.
void backup_soon() { util::records_changed(); }

// A body value as text: a text as it is, a number in its JSON form, true and
// false as True and False; "" for a missing key or null.
std::string sent_text(const Json& body, const char* key) {
    if (!body.is_object()) return "";
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return "";
    if (it->is_string()) return it->get<std::string>();
    if (it->is_boolean()) return it->get<bool>() ? "True" : "False";
    // Numbers take this path, so 12.5 reads as "12.5"; an array or object comes out as its JSON
    // text instead of being refused.
    return it->dump();
}

// Empty for none, false, 0 or "", else the value as text, trimmed.
std::string trimmed(const Json& body, const char* key) {
    // Truth is tested on the JSON value first, because sent_text would turn false into "False" and
    // 0 into "0", neither of which is empty.
    Json v = util::member(body, key);
    if (!util::truthy(v)) return "";
    return util::trim(sent_text(body, key));
}

// Lets the statement tell "not given" from a value: whatever fails the truth test is nullopt,
// anything else goes on as sent, untrimmed.
std::optional<std::string> given_text(const Json& body, const char* key) {
    if (!util::truthy(util::member(body, key))) return std::nullopt;
    return sent_text(body, key);
}

// A number field of the statement: missing or blank gives the default.
double number_field(const Json& body, const char* key, double dflt) {
    Json v = util::member(body, key);
    // util::member gives null both for a missing key and for a null that was sent. Looking in the
    // body again separates them: the missing key takes the default, the sent null is refused on
    // the next line.
    if (v.is_null() && !(body.is_object() && body.contains(key))) return dflt;
    if (v.is_null()) throw std::invalid_argument(std::string("'") + key + "' must be a number, not null");
    if (v.is_number()) return v.get<double>();
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    // Form fields may arrive as text, so " 2.5 " is read as 2.5 and "  " counts as blank. An array
    // or object is dumped to text here and then refused by the parse.
    std::string t = util::trim(v.is_string() ? v.get<std::string>() : v.dump());
    if (t.empty()) return dflt;
    auto d = util::parse_double(t);
    if (!d) throw ValidationError("'" + t + "' is not a number (" + key + ")");
    return *d;
}

// ---- alerts -------------------------------------------------------------------

void get_alerts(GetCtx& c) {
    auto [name, con] = c.app.con(c.arg("company"));
    std::string day = c.arg("date");
    // An empty date goes on as nullopt, which leaves the choice of day to run_all.
    auto rep = alerts::run_all(con, name, day.empty() ? std::nullopt : std::optional<std::string>(day),
                               c.app.cfg.fy_start_month.get());
    Json out = rep.to_json();
    auto ls = con.scalar("SELECT value FROM meta WHERE key='last_sync'");
    // The key is always in the reply; it is null when the company's copy holds no last sync.
    out["last_sync"] = ls ? util::sql::to_json(*ls) : Json();
    if (c.has("summary")) {
        Json brief = Json::array();
        for (const auto& a : out["alerts"])
            brief.push_back(Json{{"id", a["id"]},
                                 {"severity", a["severity"]},
                                 {"title", a["title"]},
                                 {"count", a["count"]},
                                 {"link", a["link"]}});
        // Replaced only after the loop, which still reads the full alerts from the same place.
        out["alerts"] = brief;
    }
    Json reply{{"ok", true}};
    // The report's keys are laid beside "ok" at the top level, not nested, so a report key named
    // "ok" would overwrite it.
    for (auto it = out.begin(); it != out.end(); ++it) reply[it.key()] = it.value();
    c.ex.send(200, reply);
}

// ---- saved reports ------------------------------------------------------------------

void post_saved_save(PostCtx& c) {
    auto res = c.app.result(sent_text(c.body, "rid"));
    // Thrown, not sent: run_route turns it into a 200 reply with "ok" false and this message.
    if (!res) throw ValidationError("This answer has expired - ask again, then save");
    Json item = saved_reports::save(*res, sent_text(c.body, "name"));
    backup_soon();
    c.ex.send(200, Json{{"ok", true}, {"item", item}});
}

void post_saved_delete(PostCtx& c) {
    saved_reports::remove(sent_text(c.body, "id"));
    backup_soon();
    c.ex.send(200, Json{{"ok", true}});
}

// Needs no stored answer: the saved id and the sent values (null when absent) go to
// saved_reports::run, whose result is the whole reply. Unlike save and delete, it reports no
// changed record.
void post_saved_run(PostCtx& c) {
    std::string company = c.app.pick_company(sent_text(c.body, "company"));
    c.ex.send(200, saved_reports::run(agent::toolbox_settings(c.app.cfg), company, sent_text(c.body, "id"),
                                      util::member(c.body, "values")));
}

// ---- the cash-discount statement ------------------------------------------------------

void post_cd_settle(PostCtx& c) {
    std::string company = c.app.pick_company(sent_text(c.body, "company"));
    std::string party = trimmed(c.body, "party");
    // A falsy value becomes "" and still reaches set_date; when that returns no date, the reply
    // carries null.
    std::string upto = util::truthy(util::member(c.body, "upto")) ? sent_text(c.body, "upto") : "";
    std::optional<std::string> stored;
    try {
        stored = cd_settle::set_date(company, party, upto);
    } catch (const ValidationError&) {
        // Returning here skips backup_soon, so a refused date reports no change. Errors of other
        // types pass on to run_route.
        c.ex.send(200, Json{{"ok", false}, {"error", "Please enter a valid date"}});
        return;
    }
    backup_soon();
    c.ex.send(200, Json{{"ok", true}, {"settled_upto", stored ? Json(*stored) : Json()}});
}

// The candidate names of a resolve refusal ("... Similar: A (0.93); B (0.81)").
std::vector<std::string> suggestions(const std::string& msg) {
    std::vector<std::string> out;
    auto at = msg.find("Similar:");
    if (at == std::string::npos) return out;
    // The 8 is the length of "Similar:". From "Similar: A (0.93); B (0.81)" the pieces are " A
    // (0.93)" and " B (0.81)", which end up as "A" and "B".
    for (auto piece : util::split(msg.substr(at + 8), ";")) {
        // A trailing score in parentheses: blanks, "(", digits and points, ")".
        std::string s = piece;
        if (!s.empty() && s.back() == ')') {
            // Searching from the end finds only the last parentheses, so "Ram (Delhi) (0.93)"
            // loses its score but keeps "(Delhi)".
            auto open = s.rfind('(');
            if (open != std::string::npos) {
                // At least one character must stand between the parentheses; a name ending in "()"
                // stays whole.
                bool score = open + 1 < s.size() - 1;
                for (std::size_t i = open + 1; i + 1 < s.size(); ++i)
                    if (!(std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) score = false;
                if (score) {
                    std::size_t cut = open;
                    while (cut > 0 && util::is_space_cp(static_cast<unsigned char>(s[cut - 1]))) --cut;
                    s.erase(cut);
                }
            }
        }
        s = util::trim(s);
        if (!s.empty()) out.push_back(s);
    }
    return out;
}

// Runs the assistant's statement tool straight from the form's fields, then builds the answer
// sentence from the dataset the tool leaves in the toolbox. The trimmed party serves only for the
// empty check; the tool and the refusal message get it as sent.
void post_cd(PostCtx& c) {
    std::string company = c.app.pick_company(sent_text(c.body, "company"));
    std::string party_sent = sent_text(c.body, "party");
    if (trimmed(c.body, "party").empty()) {
        c.ex.send(200, Json{{"ok", false}, {"error", "Please select a party"}});
        return;
    }
    double cd_percent = number_field(c.body, "cd_percent", 2.0);
    double days = number_field(c.body, "cd_days", 5);
    if (!std::isfinite(days) || std::fabs(days) > 1e9)
        throw ValidationError("'cd_days' must be a whole number of days");
    // Cuts towards zero, so 5.9 days becomes 5. The bound above must come first: converting a
    // non-finite or out-of-range double to an integer is undefined.
    auto cd_days = static_cast<std::int64_t>(std::trunc(days));
    // Sent in paise, passed on in rupees: the default 1.0 becomes 0.01.
    double drop = number_field(c.body, "cd_drop_paise", 1.0) / 100;

    tools::Toolbox tb(agent::toolbox_settings(c.app.cfg), company);
    // Closes the toolbox on every way out, exceptions included. Being declared after tb, it is
    // destroyed first, while tb still exists.
    struct Closer {
        tools::Toolbox& t;
        ~Closer() { t.close(); }
    } closer{tb};
    try {
        tools::cash_discount_statement(tb, party_sent, given_text(c.body, "from_date"), given_text(c.body, "to_date"),
                                       cd_percent, cd_days, drop, given_text(c.body, "as_of"),
                                       given_text(c.body, "settled_upto"));
    } catch (const ToolError& e) {
        std::string msg = e.what();
        auto names = suggestions(msg);
        // With no candidates the tool's own message stands and "suggest" is an empty list.
        if (!names.empty()) msg = "No party named '" + party_sent + "'. Did you mean:";
        if (names.size() > 5) names.resize(5);
        c.ex.send(200, Json{{"ok", false}, {"error", msg}, {"suggest", names}});
        return;
    }
    // The tool's result is taken as the last dataset. This is a reference into tb, so it must not
    // be used after datasets changes.
    const auto& ds = tb.datasets.back();
    // Totals by column title. A title the dataset lacks gets no entry and reads as 0 in the
    // sentence, so renaming a column there means changing it here too.
    std::map<std::string, double> totals;
    for (std::size_t i = 0; i < ds.columns.size(); ++i) {
        const auto& col = ds.columns[i];
        if (col != "Bill Amount" && col != "Receipt Amount (FIFO)" && col != "CD (Auto)" && col != "Balance Amount")
            continue;
        double sum = 0;
        for (const auto& r : ds.rows)
            if (i < r.size() && r[i].is_number()) sum += r[i].get<double>();
        // Rounded once, after summing; cells that are not numbers and rows too short for the
        // column add nothing.
        totals[col] = util::round_half_even(sum, 2);
    }
    // Indian grouping, as every other figure the owner reads.
    auto money = [&](const char* col) { return util::indian(totals.count(col) ? totals[col] : 0.0, 2); };
    // Drops the title's prefix up to the first ": "; a title without one is used whole.
    auto colon = ds.title.find(": ");
    std::string head = colon == std::string::npos ? ds.title : ds.title.substr(colon + 2);
    std::string answer = head + " - " + std::to_string(ds.rows.size()) + " bills. Bills ₹" + money("Bill Amount") +
                         ", received ₹" + money("Receipt Amount (FIFO)") + ", CD ₹" + money("CD (Auto)") +
                         ", balance ₹" + money("Balance Amount") + ".";
    Json settled = ds.extra.contains("settled_upto") ? ds.extra["settled_upto"] : Json();
    if (settled.is_string()) {
        // The first ten characters are the date part, so "2024-04-30T00:00" gives 2024-04-30. Text
        // that does not parse adds no sentence but is still sent in "settled_upto".
        if (auto d = util::parse_iso(settled.get<std::string>().substr(0, 10)))
            answer += " Hisab done till " + util::to_dmy(*d) + " (green rows).";
    }
    Json datasets = Json::array({ds.to_json()});
    c.ex.send(200, Json{{"ok", true},
                        {"answer", answer},
                        {"datasets", datasets},
                        {"company", company},
                        {"party", ds.extra.contains("party") ? ds.extra["party"] : Json()},
                        {"settled_upto", settled}});
}

}  // namespace


void add_assistant_routes(RouteTable& t) {
    t.get("/api/alerts", get_alerts);
    t.get("/api/saved", [](GetCtx& c) { c.ex.send(200, Json{{"ok", true}, {"items", saved_reports::listing()}}); });

    t.post("/api/saved/save", keeps_texts(post_saved_save));
    t.post("/api/saved/run", post_saved_run);
    t.post("/api/saved/delete", post_saved_delete);
    t.post("/api/report/cd/settle", keeps_texts(post_cd_settle));
    t.post("/api/report/cd", post_cd);
}

}  // namespace zandrel::web
