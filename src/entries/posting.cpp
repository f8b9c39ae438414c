// Posting a draft to Tally: the import reply, the confirm operation and the
// entries log.
#include <cstdio>
#include <fstream>
#include <mutex>

#include "core/config.hpp"
#include "entries/entries.hpp"
#include "entries/post_once.hpp"
#include "platform/files.hpp"
#include "tally/tally_client.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/hook_slot.hpp"
#include "util/log.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace zandrel::entries {

// ---- the import reply ------------------------------------------------------------------------

Json parse_import_response(std::string_view text) {
    using util::Regex;
    static const Regex line_re("<LINEERROR>(.*?)</LINEERROR>", Regex::kIgnoreCase | Regex::kDotAll | Regex::kUnicodeClasses);
    static const Regex space_re("\\s+", Regex::kUnicodeClasses);
    auto counter = [&](const char* tag) -> std::int64_t {
        // One pattern per tag, made once: the six tags are fixed.
        static std::mutex mu;
        static std::map<std::string, std::unique_ptr<Regex>> cache;
        const Regex* re;
        {
            std::lock_guard lk(mu);
            auto& slot = cache[tag];
            if (!slot)
                slot = std::make_unique<Regex>(std::string("<") + tag + ">\\s*(-?\\d+)\\s*</" + tag + ">",
                                               Regex::kIgnoreCase | Regex::kUnicodeClasses);
            re = slot.get();
        }
        auto m = re->search(text);
        if (!m || !m->groups[1]) return 0;
        // Digits of other scripts match \d but are no counter Tally writes.
        std::string digits = *m->groups[1];
        try {
            size_t used = 0;
            long long v = std::stoll(digits, &used);
            return used == digits.size() ? v : 0;
        } catch (const std::exception&) {
            return 0;
        }
    };
    Json line_errors = Json::array();
    for (const auto& m : line_re.find_all(text)) {
        std::string t = space_re.replace(m.groups[1].value_or(""), " ");
        // Tally's text reaches the user as words: "&amp;" reads "&".
        line_errors.push_back(util::trim(tally::unesc(util::trim(t))));
    }
    Json r = Json::object();
    r["created"] = counter("CREATED");
    r["altered"] = counter("ALTERED");
    r["errors"] = counter("ERRORS");
    r["exceptions"] = counter("EXCEPTIONS");
    r["ignored"] = counter("IGNORED");
    r["line_errors"] = line_errors;
    r["last_vch_id"] = counter("LASTVCHID");
    r["ok"] = r["created"].get<std::int64_t>() + r["altered"].get<std::int64_t>() > 0 && r["errors"] == 0 &&
              r["exceptions"] == 0 && line_errors.empty();
    return r;
}

// ---- the log -------------------------------------------------------------------------------------

namespace {
std::mutex g_dir_mu;
std::filesystem::path g_dir;

// One whole line per attempt, appended with one write; never rewritten.
void append_log(const std::string& line) {
    auto path = log_dir() / "entries_log.jsonl";
    try {
        platform::append_to_file(path, line);
    } catch (const std::system_error& e) {
        throw std::runtime_error(e.what());
    }
}
}  // namespace

void set_log_dir(const std::filesystem::path& dir) {
    std::lock_guard lk(g_dir_mu);
    g_dir = dir;
}

std::filesystem::path log_dir() {
    std::lock_guard lk(g_dir_mu);
    return g_dir.empty() ? config::data_dir() : g_dir;
}

Json entry_log(std::size_t n) {
    auto text = util::read_file(log_dir() / "entries_log.jsonl");
    Json out = Json::array();
    if (!text) return out;
    auto lines = util::split(*text, "\n");
    if (!lines.empty() && lines.back().empty()) lines.pop_back();
    size_t start = lines.size() > n ? lines.size() - n : 0;
    for (size_t i = lines.size(); i-- > start;) {
        Json rec = util::parse_or_discarded(lines[i]);
        if (rec.is_discarded() || !rec.is_object()) continue;
        rec.erase("xml");
        rec.erase("tally_reply");
        out.push_back(std::move(rec));
    }
    return out;
}

// ---- at most once ------------------------------------------------------------------------------

namespace {

util::HookSlot<std::function<void(std::string_view, const std::string&)>>& posting_hook() {
    static util::HookSlot<std::function<void(std::string_view, const std::string&)>> slot;
    return slot;
}

Json unknown_result(const std::string& why) {
    Json r = Json::object();
    r["ok"] = false;
    r["unknown"] = true;
    r["line_errors"] = Json::array({std::string(kNotKnownYet) + " (" + why + ")"});
    r["created"] = 0;
    r["errors"] = 0;
    return r;
}

Json failed_result(const std::string& why) {
    Json r = Json::object();
    r["ok"] = false;
    r["line_errors"] = Json::array({why});
    r["created"] = 0;
    r["errors"] = 1;
    return r;
}

bool has_mark(const EntryDraft& d) {
    return d.kind == "voucher" && d.data.is_object() && d.data.contains("mark") && d.data["mark"].is_object() &&
           !d.data["mark"].empty();
}

std::string data_text(const EntryDraft& d, const char* key) {
    if (!d.data.is_object() || !d.data.contains(key) || !d.data[key].is_string()) return "";
    return d.data[key].get<std::string>();
}

}  // namespace

std::string narration_mark(std::string_view key) { return "[Kivo ref " + std::string(key) + "]"; }

namespace {
std::string new_mark_key() { return "K-" + util::uuid4_hex().substr(0, 8); }
}  // namespace

std::string mark_for(const VoucherRequest& r) {
    return truthy(r.voucher_number) || truthy(r.reference) ? std::string() : new_mark_key();
}

void set_posting_hook(std::function<void(std::string_view, const std::string&)> hook) {
    posting_hook().set(std::move(hook));
}

namespace {
void posting_step(std::string_view step, const std::string& draft_id) {
    if (auto hook = posting_hook().get()) hook(step, draft_id);
}
}  // namespace

bool find_in_tally(tally::TallyClient& client, const EntryDraft& d) {
    if (!has_mark(d)) return false;
    const Json& mark = d.data["mark"];
    const std::string date = data_text(d, "date"), vt = data_text(d, "voucher_type"), party = data_text(d, "party");
    auto mark_text = [&](const char* key) { return mark.contains(key) ? text_form(mark[key]) : std::string(); };
    const std::string narration = mark_text("narration"), number = mark_text("number"), reference = mark_text("reference");
    for (const auto& v : client.vouchers(d.company, date, date)) {
        if (v.cancelled || v.vtype != vt) continue;
        if (!narration.empty()) {
            if (v.narration.find(narration) != std::string::npos) return true;
            continue;
        }
        // A number or reference is only the user's: the party must agree too.
        if (!party.empty() && v.party != party) continue;
        if ((!number.empty() && v.vno == number) || (!reference.empty() && v.reference == reference)) return true;
    }
    return false;
}

// ---- confirm ---------------------------------------------------------------------------------------

namespace {

void log_attempt(const EntryDraft& d, const Json& result, const std::string& reply) {
    Json rec = Json::object();
    rec["at"] = util::local_time_text("%Y-%m-%dT%H:%M:%S");
    rec["company"] = d.company;
    rec["draft"] = d.id;
    rec["title"] = d.title;
    rec["ok"] = result.value("ok", false);
    rec["result"] = result;
    rec["xml"] = d.xml;
    rec["tally_reply"] = util::cp_cut(util::sanitize_utf8(reply), 4000);
    try {
        append_log(util::dump(rec, util::kCompact) + "\n");
    } catch (const std::exception& e) {
        // Tally has answered: the outcome stands, or a caller would post again.
        console_log(std::string("[entry] could not write the entries log: ") + e.what());
    }
}

}  // namespace

DraftPtr confirm(tally::TallyClient& client, const std::string& draft_id) { return confirm_once(client, draft_id, false); }

DraftPtr confirm_once(tally::TallyClient& client, const std::string& draft_id, bool maybe_sent) {
    DraftPtr d = draft_store().get(draft_id);
    if (!d) throw EntryError("Draft not found (if the server restarted, please create it again)");
    if (d->status() == "done") throw EntryError("This entry is already posted to Tally");
    std::string found = d->begin_posting();
    // The result of the last attempt is still the draft's until this one ends.
    const bool was_unknown = found.empty() && d->result().is_object() && d->result().value("unknown", false) == true;
    if (found == "posting") throw EntryError("Entry is being posted to Tally\xe2\x80\xa6");
    if (found == "done") throw EntryError("This entry is already posted to Tally");

    // An earlier attempt may have reached Tally: look before sending again.
    if ((was_unknown || maybe_sent) && d->kind == "voucher") {
        if (!has_mark(*d)) {
            d->finish_posting(d->result().is_object() ? d->result() : unknown_result("no answer"));
            throw EntryError("Not known yet whether Tally took this entry, and nothing marks it there: look for it in "
                             "Tally's Day Book. It is not sent again from here.");
        }
        Json result;
        try {
            if (find_in_tally(client, *d)) {
                result = Json{{"ok", true}, {"found", true}, {"created", 0}, {"altered", 0}, {"errors", 0},
                              {"line_errors", Json::array()}, {"last_vch_id", 0}};
            }
        } catch (const std::exception& e) {
            result = unknown_result(std::string("Tally could not be asked: ") + e.what());
        }
        if (!result.is_null()) {
            d->finish_posting(result);
            log_attempt(*d, result, "");
            return d;
        }
    }

    std::string reply;
    Json result;
    posting_step("sending", d->id);
    try {
        reply = client.post(d->xml);
        result = parse_import_response(reply);
    } catch (const tally::TallyTransportError& e) {
        // The whole request went out and no answer came: Tally may have
        // taken it, so this is no refusal.
        result = unknown_result(e.what());
    } catch (const std::exception& e) {
        result = failed_result(e.what());
    }
    posting_step("answered", d->id);
    d->finish_posting(result);
    log_attempt(*d, result, reply);
    return d;
}

}  // namespace zandrel::entries
