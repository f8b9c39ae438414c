/*
 * Stores the tool steps behind an assistant answer in a JSON file and runs them again later.
 * Saving filters the steps, notes the names they used as parameters and records that day's dates
 * as anchors. A run finds the record by id, pairs old anchors with today's and old names with the
 * caller's values, rewrites each step's input through Rewrite and feeds it to a fresh Toolbox,
 * whose datasets and links become the reply. Saving and removing share one mutex around their
 * read, change and write; listing and running read without it.
 */
#include "assistant/saved_reports/saved_reports.hpp"

#include <functional>
#include <map>
#include <mutex>

#include "core/config.hpp"
#include "util/errors.hpp"
#include "util/files.hpp"
#include "util/json_read.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zandrel::saved_reports {

namespace {

// The mutex is not recursive, and remove() calls load() while holding it, so load() and
// read_list() must not take it themselves.
std::mutex& lock() {
    static std::mutex m;
    return m;
}

const char* const kNothingToSave = "This answer has no report to save (it did not fetch any data table).";
const char* const kNotFound = "Saved report not found";

// The file's list, or nullopt when it is missing; `bad` is set when it exists
// but is not a readable JSON array.
std::optional<Json> read_list(bool& bad) {
    bad = false;
    std::error_code ec;
    fs::path p = file();
    if (!fs::exists(p, ec)) return std::nullopt;
    auto bytes = util::read_file(p);
    // A leading byte order mark makes the file bad too, whatever JSON follows it.
    if (!bytes || !util::valid_utf8(*bytes) || bytes->rfind("\xEF\xBB\xBF", 0) == 0) {
        bad = true;
        return std::nullopt;
    }
    Json v = util::parse_or_discarded(*bytes);
    if (v.is_discarded() || !v.is_array()) {
        bad = true;
        return std::nullopt;
    }
    return v;
}

void write_list(const Json& items) {
    // Creates the data directory for the first save and does nothing when it already exists; a
    // failure throws before the list is touched.
    fs::create_directories(file().parent_path());
    util::write_json_state(file(), items);
}

// The short form given to callers: steps and anchors stay in the file, as only a replay needs
// them.
Json listing_entry(const Json& rec) {
    return Json{{"id", util::member(rec, "id")},
                {"name", util::member(rec, "name")},
                {"created", util::member(rec, "created")},
                {"question", util::member(rec, "question")},
                {"params", util::member(rec, "params")}};
}

// True when the step succeeded: "error" is missing, null, "" or false. Anything else, even 0 or an
// empty object, counts as a failure.
bool empty_error(const Json& step) {
    auto it = step.find("error");
    if (it == step.end() || it->is_null()) return true;
    if (it->is_string()) return it->get<std::string>().empty();
    if (it->is_boolean()) return !it->get<bool>();
    return false;
}

bool empty_value(const Json& v) {
    return v.is_null() || (v.is_string() && v.get<std::string>().empty()) ||
           ((v.is_object() || v.is_array()) && v.empty()) || (v.is_boolean() && !v.get<bool>());
}

bool worth_saving(const std::string& tool) {
    for (const auto& [name, worth] : kReplayable)
        if (name == tool) return worth;
    return false;
}

// Text form of a new value (texts as they are, numbers in their JSON form).
std::optional<std::string> value_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_number()) return v.dump();
    return std::nullopt;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Checks only the shape dddd-dd-dd, so 2024-99-99 passes, and looks at no neighbouring characters,
// so the date at the head of 2024-04-01T10:00 is found as well.
bool date_at(const std::string& s, std::size_t i) {
    if (i + 10 > s.size()) return false;
    for (std::size_t k = 0; k < 10; ++k) {
        char c = s[i + k];
        if (k == 4 || k == 7) {
            if (c != '-') return false;
        } else if (!is_ascii_digit(c)) {
            return false;
        }
    }
    return true;
}

// Every occurrence of `from` in `s` replaced by `to`.
std::string replace_every(const std::string& s, const std::string& from, const std::string& to) {
    if (from.empty()) return s;
    return util::replace_all(s, from, to);
}

}  // namespace

// Tools that may run again. The flag tells whether a step with that tool is enough to make an
// answer worth saving; the false ones are kept only beside a true one. Taking a name out makes
// stored reports that use it fail in run_with().
const std::vector<std::pair<std::string, bool>> kReplayable = {
    {"data_info", false},        {"find_names", false},         {"present", false},
    {"run_sql", true},           {"pivot", true},               {"alerts", true},
    {"payment_reminders", true}, {"daily_report", true},        {"ledger_statement", true},
    {"cash_discount_statement", true}, {"group_summary", true}, {"cost_centre_report", true},
    {"gross_profit", true},      {"outstanding", true},         {"sales_purchase", true},
    {"profit_and_loss", true},   {"trial_balance", true},       {"stock_summary", true},
};

bool is_replayable(const std::string& tool) {
    for (const auto& [name, worth] : kReplayable)
        if (name == tool) return true;
    return false;
}

// Input keys whose text the user may change on a later run, each with its display label. save()
// looks for them only at the top level of a step's input.
const std::vector<std::pair<std::string, std::string>> kParamKeys = {
    {"party", "Party"}, {"ledger", "Ledger"},           {"group", "Group"},
    {"item", "Item"},   {"stock_group", "Stock group"}, {"cost_centre", "Cost centre"},
};

fs::path file() { return config::data_dir() / "saved_reports.json"; }

// A missing and an unreadable file both give an empty list here; save() calls read_list() itself
// because it must tell the two apart.
Json load() {
    bool bad = false;
    auto v = read_list(bad);
    return v ? *v : Json::array();
}

Json listing() {
    Json out = Json::array();
    for (const auto& rec : load())
        if (rec.is_object()) out.push_back(listing_entry(rec));
    return out;
}

void remove(const std::string& rid) {
    std::lock_guard<std::mutex> g(lock());
    Json items = load();
    Json kept = Json::array();
    for (const auto& rec : items)
        if (!(rec.is_object() && rec.contains("id") && rec["id"].is_string() && rec["id"].get<std::string>() == rid))
            kept.push_back(rec);
    // Nothing dropped means the id is unknown, or the list was missing or unreadable. Throwing
    // here also keeps an unreadable file from being overwritten with an empty list.
    if (kept.size() == items.size()) throw ValidationError(kNotFound);
    write_list(kept);
}

// The dates a replay can move. For 2024-05-17, today is 2024-05-17 and month_start is 2024-05-01.
// Saving and running must use the same start month, or the old and new financial year bounds would
// not correspond.
Json anchors(util::Date d, int fy_start_month) {
    auto [fs_, fe] = tools::fy_bounds(d, fy_start_month);
    util::Date ms{d.year(), d.month(), std::chrono::day{1}};
    return Json{{"today", util::to_iso(d)}, {"fy_start", fs_}, {"fy_end", fe}, {"month_start", util::to_iso(ms)}};
}

Json save(const Json& answer, const std::string& name) {
    Json steps = answer.is_object() ? util::member(answer, "steps") : Json();
    if (!steps.is_array()) steps = Json::array();

    // After a strong-model retry only the retry's own steps count.
    std::size_t from = 0;
    // Searches backwards for the last marker step, one whose tool name starts with "--". With
    // tools run_sql, --x, pivot the marker is at 1, so from becomes 2 and only pivot is
    // considered; without a marker from stays 0.
    for (std::size_t i = steps.size(); i-- > 0;) {
        const Json& s = steps[i];
        if (s.is_object() && s.contains("tool") && s["tool"].is_string() &&
            s["tool"].get<std::string>().rfind("--", 0) == 0) {
            from = i + 1;
            break;
        }
    }

    Json kept = Json::array();
    bool worth = false;
    for (std::size_t i = from; i < steps.size(); ++i) {
        const Json& s = steps[i];
        if (!s.is_object() || !s.contains("tool") || !s["tool"].is_string()) continue;
        std::string tool = s["tool"].get<std::string>();
        // Failed steps and tools outside kReplayable are dropped silently, so the stored steps can
        // be fewer than those of the answer.
        if (!empty_error(s) || !is_replayable(tool)) continue;
        Json input = util::member(s, "input");
        if (empty_value(input)) input = Json::object();
        kept.push_back(Json{{"tool", tool}, {"input", input}});
        worth = worth || worth_saving(tool);
    }
    if (!worth) throw ValidationError(kNothingToSave);

    Json params = Json::object();
    for (const auto& st : kept) {
        if (st["tool"] == "find_names" || !st["input"].is_object()) continue;
        // The first non-blank text for a key wins, and later steps with another value for it do
        // not change it. The value is stored untrimmed because a replay searches the steps for
        // exactly this text. A party input gives {"party": {"label": "Party", "value": "Main
        // Store"}}.
        for (const auto& [key, label] : kParamKeys) {
            auto it = st["input"].find(key);
            if (it == st["input"].end() || !it->is_string()) continue;
            if (util::trim(it->get<std::string>()).empty() || params.contains(key)) continue;
            params[key] = Json{{"label", label}, {"value", *it}};
        }
    }

    std::string question;
    if (answer.is_object() && answer.contains("question") && answer["question"].is_string())
        question = answer["question"].get<std::string>();
    // A blank name falls back to the question, and an empty question to "Saved report"; either way
    // the title is cut to 80.
    std::string title = util::cp_cut(util::trim(name), 80);
    if (title.empty()) title = util::cp_cut(question.empty() ? std::string("Saved report") : question, 80);

    Json rec{{"id", util::uuid4_hex().substr(0, 8)},
             {"name", title},
             {"question", question},
             {"created", util::local_time_text("%Y-%m-%d %H:%M")},
             {"anchors", anchors(util::today_local())},
             {"steps", kept},
             {"params", params}};

    // Held from reading to writing, so that two saves at once in this process cannot each write a
    // list lacking the other's record.
    std::lock_guard<std::mutex> g(lock());
    bool bad = false;
    auto items = read_list(bad);
    if (bad) {
        // Never write over a list that could not be read: keep it for the user.
        fs::path aside = util::keep_aside(file());
        console_log("[saved] " + file().string() + " could not be read; kept as " + aside.string());
    }
    Json list = items ? *items : Json::array();
    list.push_back(rec);
    write_list(list);
    return listing_entry(rec);
}

// ---- replay --------------------------------------------------------------------------

std::string Rewrite::fix_text(const std::string& s0) const {
    std::string s;
    if (dates.empty()) {
        s = s0;
    } else {
        std::map<std::string, std::string> m(dates.begin(), dates.end());
        s.reserve(s0.size());
        for (std::size_t i = 0; i < s0.size();) {
            if (date_at(s0, i)) {
                std::string d = s0.substr(i, 10);
                auto it = m.find(d);
                s += it == m.end() ? d : it->second;
                i += 10;
            } else {
                s += s0[i++];
            }
        }
    }
    for (const auto& [old, neu] : swaps) {
        if (s == old) return neu;
        if (!old.empty() && s.find(old) != std::string::npos) s = replace_every(s, old, util::replace_all(neu, "'", "''"));
    }
    return s;
}

// A small scanner that tells literals from identifiers, comments and plain SQL, so an apostrophe
// in a comment or quoted identifier does not open a literal. Decoding lets a stored Men's Wear
// match 'Men''s Wear', and a part of a literal matches too: '%Main Store%' becomes '%Men''s
// Wear%'.
std::string Rewrite::fix_sql(const std::string& sql0) const {
    // Dates move anywhere (they are dates for dates, made here); names only
    // inside single-quoted literals, decoded, swapped and encoded again.
    Rewrite dates_only{dates, {}};
    std::string sql = dates_only.fix_text(sql0);
    if (swaps.empty()) return sql;
    std::string out;
    out.reserve(sql.size());
    const std::size_t n = sql.size();
    std::size_t i = 0;
    auto copy_quoted = [&](char close) {  // identifiers "..", `..`, [..]
        std::size_t j = i + 1;
        while (j < n) {
            if (sql[j] == close) {
                // A doubled closing mark is an escaped one and does not end the identifier, except
                // for ], which ends it at once. Without a closing mark, the rest of the text is
                // copied.
                if (close != ']' && j + 1 < n && sql[j + 1] == close) {
                    j += 2;
                    continue;
                }
                ++j;
                break;
            }
            ++j;
        }
        out.append(sql, i, j - i);
        i = j;
    };
    while (i < n) {
        char c = sql[i];
        if (c == '\'') {
            std::string lit;
            std::size_t j = i + 1;
            bool closed = false;
            while (j < n) {
                if (sql[j] == '\'') {
                    if (j + 1 < n && sql[j + 1] == '\'') {
                        lit += '\'';
                        j += 2;
                        continue;
                    }
                    closed = true;
                    ++j;
                    break;
                }
                lit += sql[j++];
            }
            if (!closed) {  // an unclosed literal is left as it is
                out.append(sql, i, n - i);
                break;
            }
            for (const auto& [old, neu] : swaps) {
                if (lit == old) {
                    lit = neu;
                    break;
                }
                if (!old.empty()) lit = replace_every(lit, old, neu);
            }
            out += '\'';
            out += util::replace_all(lit, "'", "''");
            out += '\'';
            i = j;
        } else if (c == '"' || c == '`') {
            copy_quoted(c);
        } else if (c == '[') {
            copy_quoted(']');
        } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
            // Stops before the newline, which the main loop then copies as an ordinary character.
            std::size_t j = sql.find('\n', i);
            j = j == std::string::npos ? n : j;
            out.append(sql, i, j - i);
            i = j;
        } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
            std::size_t j = sql.find("*/", i + 2);
            j = j == std::string::npos ? n : j + 2;
            out.append(sql, i, j - i);
            i = j;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// Walks arrays and objects recursively and rewrites string values only; object keys, numbers,
// booleans and null stay as they are.
Json Rewrite::fix(const Json& v) const {
    if (v.is_string()) return fix_text(v.get<std::string>());
    if (v.is_array()) {
        Json out = Json::array();
        for (const auto& e : v) out.push_back(fix(e));
        return out;
    }
    if (v.is_object()) {
        Json out = Json::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = fix(it.value());
        return out;
    }
    return v;
}

namespace {

Json run_with(const std::function<std::unique_ptr<tools::Toolbox>()>& make, const std::string& company,
              const std::string& rid, const Json& values) {
    Json rep;
    for (const auto& r : load())
        if (r.is_object() && r.contains("id") && r["id"].is_string() && r["id"].get<std::string>() == rid) {
            rep = r;
            break;
        }
    if (rep.is_null()) throw ValidationError(kNotFound);

    Json params = util::member(rep, "params");
    if (!params.is_object()) params = Json::object();
    std::vector<std::pair<std::string, std::string>> kept;  // key, new value
    if (values.is_object())
        for (auto it = values.begin(); it != values.end(); ++it) {
            // Keys the report has no parameter for are ignored, and a blank or non-text,
            // non-number value leaves the stored name in place. A number such as 42 is used as
            // "42".
            if (!params.contains(it.key())) continue;
            auto text = value_text(it.value());
            if (!text || util::trim(*text).empty()) continue;
            kept.emplace_back(it.key(), *text);
        }

    util::Date today = util::today_local();
    Json old_a = util::member(rep, "anchors");
    Json new_a = anchors(today);
    Rewrite rw;
    std::map<std::string, std::string> dmap;
    // Pairs each saved anchor with today's by key and skips those that have not moved. Saved on
    // 2024-05-17 and run on 2024-06-20, 2024-05-01 maps to 2024-06-01 while the financial year may
    // stay the same. A record without anchors keeps its dates.
    for (const char* k : {"today", "fy_start", "fy_end", "month_start"}) {
        if (!old_a.is_object() || !old_a.contains(k) || !old_a[k].is_string()) continue;
        std::string o = old_a[k].get<std::string>(), n = new_a[k].get<std::string>();
        if (o != n) dmap[o] = n;
    }
    rw.dates.assign(dmap.begin(), dmap.end());
    for (const auto& [key, neu] : kept) {
        const Json& p = params[key];
        if (!p.is_object() || !p.contains("value") || !p["value"].is_string()) continue;
        std::string stored = p["value"].get<std::string>();
        bool replaced = false;
        // Replacement goes by text, not by key, so there is one swap per stored text. If two
        // parameters share the same stored value, the later new value applies to both.
        for (auto& s : rw.swaps)
            if (s.first == stored) {
                s.second = neu;
                replaced = true;
            }
        if (!replaced) rw.swaps.emplace_back(stored, neu);
    }

    auto tb = make();
    // Closes the toolbox on every way out, including the throws below. Declared after tb, it is
    // destroyed first, while the toolbox still exists.
    struct Closer {
        tools::Toolbox& t;
        ~Closer() { t.close(); }
    } closer{*tb};

    Json steps = util::member(rep, "steps");
    if (!steps.is_array()) steps = Json::array();
    for (const auto& st : steps) {
        std::string tool = st.is_object() && st.contains("tool") && st["tool"].is_string()
                               ? st["tool"].get<std::string>()
                               : std::string();
        // Checked as each step comes up, so earlier steps may already have run when this throws.
        if (!is_replayable(tool))
            throw ValidationError("This saved report has a step that cannot run again ('" + tool +
                                  "'). Please ask the question again and save the new answer.");
        Json input = util::member(st, "input");
        if (input.is_null()) input = Json::object();
        Json fixed;
        // Only the "sql" text goes through the scanner; other inputs of run_sql, and those of the
        // other tools, take the plain rewrite.
        if (tool == "run_sql" && input.is_object()) {
            fixed = Json::object();
            for (auto it = input.begin(); it != input.end(); ++it)
                fixed[it.key()] = (it.key() == "sql" && it.value().is_string())
                                      ? Json(rw.fix_sql(it.value().get<std::string>()))
                                      : rw.fix(it.value());
        } else {
            fixed = rw.fix(input);
        }
        try {
            tb->run(tool, fixed);
        } catch (const ToolError& e) {
            // The same three tools that kReplayable marks false: they are not what makes a report
            // worth saving, so their failure does not stop the run. Keep both places in step. A
            // ToolError from another tool ends the run as a ValidationError.
            if (tool == "present" || tool == "find_names" || tool == "data_info") continue;
            throw ValidationError(e.what());
        }
    }

    Json shown = Json::array();
    for (const auto& id : tb->presented)
        if (auto* ds = tb->find_dataset(id)) shown.push_back(ds->to_json());
    // When no presented id leads to a dataset, the last one fetched is shown instead; with no
    // datasets at all the list stays empty and the reply is still ok.
    if (shown.empty() && !tb->datasets.empty()) shown.push_back(tb->datasets.back().to_json());

    std::string label = util::member(rep, "name").is_string() ? util::member(rep, "name").get<std::string>() : std::string();
    if (!kept.empty()) {
        std::vector<std::string> vals;
        for (const auto& kv : kept) vals.push_back(kv.second);
        // Adds the values given for this run, so Sales with party Men's Wear is labelled "Sales –
        // Men's Wear".
        label += " \u2013 " + util::join(vals, ", ");
    }
    Json links = Json::array();
    for (const auto& l : tb->links) links.push_back(l.to_json());
    return Json{{"ok", true},
                {"answer", label + " (saved report, as of " + util::to_iso(today) + ") \u2013 no AI question used."},
                {"datasets", shown},
                {"links", links},
                {"company", company},
                {"saved_report", rid}};
}

}  // namespace

Json run(const tools::ToolboxSettings& cfg, const std::string& company, const std::string& rid, const Json& values) {
    return run_with([&] { return std::make_unique<tools::Toolbox>(cfg, company); }, company, rid, values);
}

// Differs from run() only in handing the toolbox a database file as well; lookup, rewriting and
// reply are shared through run_with().
Json run_on(const tools::ToolboxSettings& cfg, const std::string& company, const fs::path& db_file,
            const std::string& rid, const Json& values) {
    return run_with([&] { return std::make_unique<tools::Toolbox>(cfg, company, db_file); }, company, rid, values);
}

}  // namespace zandrel::saved_reports
