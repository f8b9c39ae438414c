// Posting a draft to Tally: the import reply, the confirm operation and the
// entries log.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "core/config.hpp"
#include "entries/attempts.hpp"
#include "entries/entries.hpp"
#include "entries/post_once.hpp"
#include "tally/tally_client.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/hook_slot.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"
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
    // What Tally says it created or altered is in Tally, whatever else the
    // answer holds: read as a refusal, the voucher would be sent again.
    const bool took = r["created"].get<std::int64_t>() + r["altered"].get<std::int64_t>() > 0;
    r["ok"] = took;
    if (took) {
        std::vector<std::string> said;
        for (const auto& e : line_errors)
            if (!e.get<std::string>().empty()) said.push_back(e.get<std::string>());
        for (const char* key : {"errors", "exceptions"})
            if (const std::int64_t n = r[key].get<std::int64_t>(); n != 0 && said.empty())
                said.push_back(key + std::string(" ") + std::to_string(n));
        if (!said.empty()) r["warning"] = "Tally also reported: " + util::join(said, "; ");
    }
    return r;
}

bool import_answered(std::string_view text) {
    // A refusal, or a counter as Tally writes it (ASCII digits).
    static const util::Regex answer_re("<LINEERROR>.*?</LINEERROR>|<(CREATED|ALTERED|ERRORS)>\\s*-?[0-9]+\\s*</\\1>",
                                       util::Regex::kIgnoreCase | util::Regex::kDotAll);
    return answer_re.search(text).has_value();
}

// ---- the log -------------------------------------------------------------------------------------

namespace {
std::mutex g_dir_mu;
std::filesystem::path g_dir;

// One whole line per attempt, appended with one write; never rewritten.
void append_log(const std::string& line) {
    auto path = log_dir() / "entries_log.jsonl";
    try {
        util::append_to_log(path, line);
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

// Whether `o` (a draft's data, or what finds an attempt) carries a mark.
bool marked(const Json& o) { return o.is_object() && o.contains("mark") && o["mark"].is_object() && !o["mark"].empty(); }

bool has_mark(const EntryDraft& d) { return d.kind == "voucher" && marked(d.data); }

}  // namespace

std::string narration_mark(std::string_view key) { return "[Kivo ref " + std::string(key) + "]"; }

namespace {
std::string new_mark_key() { return "K-" + util::uuid4_hex().substr(0, 8); }
}  // namespace

Json tally_trimmed(const Json& value) { return value.is_string() ? Json(util::trim(value.get<std::string>())) : value; }

Json bill_no_data(const Json& reference, const std::string& bill) {
    Json out = Json::object();
    if (const std::string r = truthy(reference) ? util::trim(text_form(reference)) : std::string(); !r.empty())
        out["reference"] = r;
    if (const std::string b = util::trim(bill); !b.empty()) out["bill"] = b;
    return out.empty() ? Json() : out;
}

std::string mark_for(const Json& voucher_number, const Json& reference) {
    return truthy(tally_trimmed(voucher_number)) || truthy(tally_trimmed(reference)) ? std::string() : new_mark_key();
}

std::string mark_for(const VoucherRequest& r) { return mark_for(r.voucher_number, r.reference); }

void set_posting_hook(std::function<void(std::string_view, const std::string&)> hook) {
    posting_hook().set(std::move(hook));
}

namespace {
void posting_step(std::string_view step, const std::string& draft_id) {
    if (auto hook = posting_hook().get()) hook(step, draft_id);
}
}  // namespace

namespace {

// Tally's ids of the vouchers that attempts of one voucher other than
// `except` (a draft id) are known to have put into Tally: a look for
// `except` by number or reference would find those too.
using TakenIds = std::set<std::int64_t>;
TakenIds taken_by_others(const std::vector<Json>& notes, const std::string& except) {
    TakenIds out;
    for (const Json& n : notes) {
        if (!n.is_object() || n.value("state", std::string()) != "posted" || n.value("draft", std::string()) == except) continue;
        const Json id = n.value("tally_id", Json(0));
        if (id.is_number_integer() && id.get<std::int64_t>() != 0) out.insert(id.get<std::int64_t>());
    }
    return out;
}

// The amount of a voucher of Tally counted the way the amount `find` holds
// was counted when it was sent: the party's own line where that amount is
// the party's (an item invoice, which may carry other lines on the party's
// side: a round-off down, a discount), else the debits (debit positive).
double amount_of(const tally::VoucherRecord& v, const Json& find) {
    if (find.contains("amount_of") && find["amount_of"] == kPartyAmount) {
        const std::string party = find.contains("party") ? text_form(find["party"]) : std::string();
        for (const auto& l : v.ledger_entries)
            if (l.ledger == party) return std::fabs(l.amount);
    }
    double dr = 0;
    for (const auto& l : v.ledger_entries)
        if (l.amount > 0) dr += l.amount;
    return dr;
}

// Whether `find` holds the amount sent and the voucher `v` has another.
bool another_amount(const tally::VoucherRecord& v, const Json& find) {
    return find.contains("amount") && find["amount"].is_number() &&
           util::paise_apart(find["amount"].get<double>(), amount_of(v, find)) != 0;
}

// The voucher of `vouchers` (Tally's of one date) that `find` ({date,
// voucher_type, party, mark}) describes, or null. A cancelled voucher is no
// voucher Tally holds: the attempt would never be sent again. A voucher of
// `taken` is another attempt's (a second voucher of the same number, sent on
// purpose, is not the first one).
const tally::VoucherRecord* held_among(const std::vector<tally::VoucherRecord>& vouchers, const Json& find,
                                       const TakenIds& taken = {}) {
    auto text = [](const Json& o, const char* key) { return o.contains(key) ? text_form(o[key]) : std::string(); };
    const std::string vt = text(find, "voucher_type"), party = text(find, "party");
    const Json mark = find.contains("mark") && find["mark"].is_object() ? find["mark"] : Json::object();
    // Tally keeps a number or reference trimmed; a note on disk may hold it
    // as it was typed.
    const std::string narration = text(mark, "narration"), number = util::trim(text(mark, "number")),
                      reference = util::trim(text(mark, "reference"));
    // Another voucher of the books may carry the same number or reference:
    // the one of the amount sent is this one, wherever the day lists it.
    const bool has_amount = find.contains("amount") && find["amount"].is_number();
    const tally::VoucherRecord* first = nullptr;
    for (const auto& v : vouchers) {
        if (v.cancelled || v.vtype != vt || taken.count(v.master_id)) continue;
        if (!narration.empty()) {
            if (v.narration.find(narration) != std::string::npos) return &v;
            continue;
        }
        // A number or reference is only the user's: the party must agree too.
        if (!party.empty() && v.party != party) continue;
        if ((!number.empty() && util::trim(v.vno) == number) || (!reference.empty() && util::trim(v.reference) == reference)) {
            if (has_amount && !another_amount(v, find)) return &v;
            if (!first) first = &v;
        }
    }
    return first;
}

std::string date_of(const Json& find) { return find.contains("date") ? text_form(find["date"]) : std::string(); }

// The voucher of Tally that `find` describes, if it holds it.
std::optional<tally::VoucherRecord> find_described(tally::TallyClient& client, const std::string& company, const Json& find,
                                                   const TakenIds& taken = {}) {
    const std::string date = date_of(find);
    const auto vouchers = client.vouchers(company, date, date);
    const tally::VoucherRecord* v = held_among(vouchers, find, taken);
    return v ? std::optional<tally::VoucherRecord>(*v) : std::nullopt;
}

}  // namespace

bool find_in_tally(tally::TallyClient& client, const EntryDraft& d) {
    if (!has_mark(d)) return false;
    return find_described(client, d.company, attempts::find_of(d)).has_value();
}

std::string posted_words(const Json& o) {
    if (!o.is_object()) return {};
    std::string at = o.contains("posted_at") ? text_form(o["posted_at"]) : std::string();
    std::string when;
    if (auto day = util::parse_iso(at.substr(0, 10)); day && at.size() >= 16)
        when = util::to_dmy(*day) + " " + at.substr(11, 5);
    const std::int64_t id = o.contains("tally_id") && o["tally_id"].is_number_integer() ? o["tally_id"].get<std::int64_t>() : 0;
    std::string out = when.empty() ? std::string() : "posted " + when;
    if (id != 0) out += (out.empty() ? "" : ", ") + std::string("id ") + std::to_string(id);
    return out;
}

std::string second_voucher_warning(const Json& note) {
    const std::string words = posted_words(note);
    return "Already in Tally" + (words.empty() ? std::string() : " (" + words + ")") +
           " - posting this draft makes a second voucher";
}

// ---- an attempt still on its way -----------------------------------------------------------------

namespace {

constexpr const char* kNoteTime = "%Y-%m-%dT%H:%M:%S";

std::optional<std::int64_t> note_time(std::string at) {
    if (at.size() > 10 && at[10] == 'T') at[10] = ' ';
    auto t = util::parse_local_datetime(at);
    return t ? std::optional<std::int64_t>(static_cast<std::int64_t>(*t)) : std::nullopt;
}

std::int64_t settling_time(double timeout) {
    const double by_timeout = timeout > 0 ? timeout * kSettleTimeouts : 0;
    return static_cast<std::int64_t>(std::max<double>(kMinSettleSeconds, std::ceil(by_timeout)));
}

// How long one request may stay open, in whole seconds: its time-out.
std::int64_t request_seconds(double timeout) { return timeout > 0 ? static_cast<std::int64_t>(std::ceil(timeout)) : 0; }

std::int64_t now_s() { return static_cast<std::int64_t>(std::floor(util::now_seconds())); }

std::int64_t whole_seconds(const Json& v) {
    return v.is_number_integer() ? v.get<std::int64_t>() : v.is_number() ? static_cast<std::int64_t>(v.get<double>()) : 0;
}

// "14:05:10" today, "19-12-2026 14:05:10" on another day.
std::string time_words(std::int64_t s) {
    const auto t = std::chrono::system_clock::from_time_t(static_cast<std::time_t>(s));
    const std::string clock = util::local_time_text("%H:%M:%S", t);
    if (util::local_time_text("%Y-%m-%d", t) == util::local_time_text("%Y-%m-%d")) return clock;
    return util::local_time_text("%d-%m-%Y", t) + " " + clock;
}

}  // namespace

Arrival arrival_sent_now(double timeout) {
    const std::int64_t sent = now_s();
    return Arrival{sent, sent + request_seconds(timeout) + settling_time(timeout)};
}

double request_time_left(const Arrival& a, double timeout) {
    const double left = static_cast<double>(a.sent + request_seconds(timeout)) - util::now_seconds();
    return std::max(left, 0.001);
}

Arrival arrival_ended_now(Arrival a, double timeout) {
    a.until = std::max(a.sent, now_s()) + settling_time(timeout);
    return a;
}

void keep_arrival(Json& record, const Arrival& a) {
    record["sent_s"] = a.sent;
    record["until_s"] = a.until;
}

Arrival arrival_of(const Json& record, double timeout) {
    if (!record.is_object()) return {};
    if (record.contains("until_s"))
        return Arrival{whole_seconds(record.value("sent_s", Json(0))), whole_seconds(record["until_s"])};
    for (const char* key : {"sent_at", "at"}) {
        auto at = record.find(key);
        if (at == record.end() || !at->is_string()) continue;
        if (auto t = note_time(at->get<std::string>())) return Arrival{*t, *t + settling_time(timeout)};
    }
    return {};
}

bool still_on_its_way(const Arrival& a) { return a.until > 0 && now_s() < a.until; }

Arrival later_arrival(const Arrival& a, const Arrival& b) { return b.until > a.until ? b : a; }

std::string not_answered_yet(const Arrival& a) {
    return "Tally has not answered for the earlier attempt of this entry (sent at " + time_words(a.sent) +
           ") and may still take it, so nothing was sent now. Try again after " + time_words(a.until) +
           ": it is looked for in Tally then and sent only if it is not there.";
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

namespace {

Json found_result() {
    return Json{{"ok", true},     {"found", true}, {"created", 0}, {"altered", 0}, {"errors", 0}, {"line_errors", Json::array()},
                {"last_vch_id", 0}};
}

// The date of voucher `v` ("17-06-2025") when it is not the one `find`
// holds; "" when it is.
std::string other_day(const tally::VoucherRecord& v, const Json& find) {
    std::string sent_day = date_of(find), there_day = v.date;
    std::erase(sent_day, '-');
    std::erase(there_day, '-');
    if (there_day.empty() || sent_day == there_day) return {};
    auto day = util::parse_yyyymmdd(there_day);
    return day ? util::to_dmy(*day) : v.date;
}

// What the voucher found in Tally has that the attempt did not send, in the
// user's words ("" when amount and date agree).
std::string differences(const tally::VoucherRecord& v, const Json& find) {
    std::vector<std::string> out;
    if (find.contains("amount") && find["amount"].is_number()) {
        const double sent = find["amount"].get<double>(), there = amount_of(v, find);
        if (another_amount(v, find)) out.push_back("its amount there is " + money(there) + ", " + money(sent) + " was sent");
    }
    if (std::string day = other_day(v, find); !day.empty()) out.push_back("it is dated " + day + " there");
    return util::join(out, " and ");
}

// The result of a draft whose voucher a look found in Tally: when and under
// which id it went (the attempt found), and what differs from what was sent.
Json found_result(const Json& attempt, const tally::VoucherRecord& v, const Json& find) {
    Json r = found_result();
    std::string at = attempt.is_object() ? attempt.value("posted_at", attempt.value("at", std::string())) : std::string();
    r["posted_at"] = at;
    r["tally_id"] = v.master_id;
    r["date"] = v.date;
    if (std::string d = differences(v, find); !d.empty()) r["differs"] = d;
    r["posted"] = posted_words(r);
    return r;
}

// A voucher found by its number or reference alone (no mark of ours) whose
// amount is not what was sent may be this one, changed in Tally since, or
// another voucher of that number: it is neither counted as posted nor sent,
// and the user decides.
bool undecided(const tally::VoucherRecord& v, const Json& find) {
    const Json mark = find.value("mark", Json::object());
    if (mark.is_object() && mark.contains("narration") && !text_form(mark["narration"]).empty()) return false;
    return another_amount(v, find);
}

// The result of an undecided look: nothing posted, nothing sent, and the
// voucher found named. The draft is then sent when confirmed again.
Json undecided_result(const Json& found) {
    Json r = found;
    r["ok"] = false;
    r["found"] = false;
    r["undecided"] = true;
    const std::int64_t id = r.value("tally_id", Json(0)).is_number_integer() ? r["tally_id"].get<std::int64_t>() : 0;
    r["line_errors"] = Json::array(
        {"Not posted, and nothing was sent: Tally holds a voucher with this number or reference" +
         (id != 0 ? " (id " + std::to_string(id) + ")" : std::string()) + ", but " + r.value("differs", std::string()) +
         ". It may be this entry, changed in Tally, or another voucher: look at it in Tally. Post again only to send this "
         "entry as a voucher of its own."});
    r.erase("posted");
    r.erase("posted_at");
    return r;
}

// The bill numbers of one voucher, trimmed: its reference and bill-wise
// names.
struct BillNos {
    std::string reference;
    std::vector<std::string> bills;
    bool none() const { return reference.empty() && bills.empty(); }
    std::string first() const { return !reference.empty() ? reference : bills.empty() ? std::string() : bills.front(); }
    bool names(const std::string& bill) const {
        return bill == reference || std::find(bills.begin(), bills.end(), bill) != bills.end();
    }
};

// The bill numbers the user gave a draft or an attempt (its data or what
// finds it: "bill_no").
BillNos given_bills(const Json& o) {
    BillNos b;
    const Json given = o.is_object() ? o.value("bill_no", Json::object()) : Json::object();
    if (!given.is_object()) return b;
    b.reference = util::trim(text_form(given.value("reference", Json(""))));
    if (std::string bill = util::trim(text_form(given.value("bill", Json("")))); !bill.empty()) b.bills.push_back(bill);
    return b;
}

// The bill numbers Tally holds for voucher `v`, found for the attempt that
// `sent` finds, as draft `mine` is compared with them: its reference, and
// the bill-wise names of the party's line when that attempt was given one
// (else they are bills the program picked oldest first, and no bill number
// of the user's). An attempt whose note does not say whether it had one
// (written by an earlier version) is read with them when `mine` has one, so
// that a doubt leaves the choice to the user. Names the program made up are
// never the user's.
BillNos held_bills(const tally::VoucherRecord& v, const Json& sent, const BillNos& mine) {
    BillNos b;
    b.reference = util::trim(v.reference);
    const bool not_said = sent.is_object() && !sent.contains("bill_no") && !mine.bills.empty();
    if (given_bills(sent).bills.empty() && !not_said) return b;
    const std::string party = sent.contains("party") ? text_form(sent["party"]) : std::string();
    for (const auto& l : v.ledger_entries)
        if (l.ledger == party)
            for (const auto& bill : l.bills)
                if (std::string name = util::trim(bill.name);
                    !name.empty() && bill.type != "On Account" && !is_made_up_bill_name(name))
                    b.bills.push_back(name);
    return b;
}

// {this draft's bill no., Tally's} when the two name different bills: a
// supplier's second bill of the same day, items and amount is another
// voucher, or this one with its bill no. corrected, and only the user knows
// which. None when they agree or either side has none.
std::optional<std::pair<std::string, std::string>> other_bill(const BillNos& mine, const BillNos& there) {
    if (mine.none() || there.none()) return std::nullopt;
    bool agree = false;
    if (!mine.reference.empty() && !there.reference.empty()) {
        if (mine.reference != there.reference) return std::pair(mine.reference, there.reference);
        agree = true;
    }
    if (!mine.bills.empty() && !there.bills.empty()) {
        if (!there.names(mine.bills.front())) return std::pair(mine.bills.front(), there.bills.front());
        agree = true;
    }
    // A reference on one side and a bill-wise name on the other are one bill
    // when they are the same text.
    if (agree || there.names(mine.first())) return std::nullopt;
    return std::pair(mine.first(), there.first());
}

// What a voucher found in Tally has of a bill no. that only one side has,
// in the user's words ("" when both or neither have one).
std::string lone_bill(const BillNos& mine, const BillNos& there) {
    if (mine.none() && !there.none()) return "its bill no. there is " + there.first();
    if (!mine.none() && there.none()) return "it has no bill no. there (this entry's is " + mine.first() + ")";
    return {};
}

// The result of a draft whose voucher, as a look found it or as another
// draft of it posted it (`found`), has another bill no. in Tally (`bills`:
// this draft's, Tally's): nothing posted, nothing sent, both bills named.
// The draft is then sent when confirmed again. `dated`: the date Tally
// keeps it under when it is not the draft's ("dated 17-06-2025"; "" when
// it is).
Json other_bill_result(const Json& found, const std::pair<std::string, std::string>& bills, const std::string& dated) {
    Json r = found;
    r["ok"] = false;
    r["found"] = false;
    r["undecided"] = true;
    r["differs"] = "its bill no. there is " + bills.second + ", this entry's is " + bills.first;
    const std::int64_t id = r.value("tally_id", Json(0)).is_number_integer() ? r["tally_id"].get<std::int64_t>() : 0;
    r["line_errors"] = Json::array(
        {"Not posted, and nothing was sent: Tally holds a voucher of this party" +
         (dated.empty() ? std::string(", date and amount") : " and amount, " + dated) +
         (id != 0 ? " (id " + std::to_string(id) + ")" : std::string()) + " with bill no. " + bills.second +
         "; this entry's is " + bills.first +
         ". If it is this entry with its bill no. corrected, correct it in Tally. Post again only to send this entry as a "
         "voucher of its own."});
    r.erase("posted");
    r.erase("posted_at");
    return r;
}

// The vouchers a look for an attempt of `d` passes over: those other
// attempts put into Tally, and those the user was told may or may not be
// this one.
TakenIds passed_over(const EntryDraft& d, const std::vector<Json>& notes, const std::string& attempt) {
    TakenIds out = taken_by_others(notes, attempt);
    out.insert(d.told_vouchers.begin(), d.told_vouchers.end());
    return out;
}

}  // namespace

Json look_for_sends(tally::TallyClient& client, const std::string& company, const Json& sends) {
    if (!sends.is_array()) return nullptr;
    std::map<std::string, std::vector<tally::VoucherRecord>> asked;
    for (const Json& send : sends) {
        const Json find = send.is_object() ? send.value("find", Json::object()) : Json::object();
        if (!marked(find)) continue;
        const std::string date = date_of(find);
        auto at = asked.find(date);
        if (at == asked.end()) at = asked.emplace(date, client.vouchers(company, date, date)).first;
        if (const tally::VoucherRecord* v = held_among(at->second, find)) return found_result(send, *v, find);
    }
    return nullptr;
}

namespace {

// Puts the draft back as this confirm found it and refuses; nothing was sent.
[[noreturn]] void refuse(EntryDraft& d, const std::string& why) {
    d.finish_posting(d.result());
    throw EntryError(why);
}

// A note that cannot be changed after Tally answered is logged: the outcome
// stands, and a note left open only makes a later draft of the same voucher
// look in Tally first.
void note_outcome(const std::string& draft_id, const Json& result) {
    try {
        if (result.value("unknown", false) == true) {
            const Json& why = result["line_errors"];
            attempts::note_unknown(draft_id, why.is_array() && !why.empty() ? display_text(why[0]) : std::string(),
                                   arrival_of(result, 0));
        } else if (result.value("ok", false) == true) {
            // Known to be in Tally before anyone is told: a kill from here on
            // still leaves a later draft of it looked for first.
            const bool found = result.value("found", false) == true;
            const Json& id = result.value(found ? "tally_id" : "last_vch_id", Json(0));
            attempts::note_posted(draft_id, id.is_number_integer() ? id.get<std::int64_t>() : 0, found);
        } else {
            attempts::settle(draft_id);
        }
    } catch (const std::exception& e) {
        console_log(std::string("[entry] could not note the outcome of an attempt: ") + e.what());
    }
}

// A draft whose attempt a look made for another draft found in Tally shows
// as posted. Only an "unknown" one changes: the caller holds the voucher's
// claim, so no confirm of it runs meanwhile.
void found_elsewhere(const std::string& draft_id, const Json& result = found_result()) {
    DraftPtr e = draft_store().get(draft_id);
    if (!e || e->status() != "unknown" || !e->begin_posting().empty()) return;
    e->finish_posting(result);
    log_attempt(*e, e->result(), "");
}

// Drafts of this process whose attempt a look made for another draft found
// absent from Tally, so that the other was sent in its place: each maps to
// the attempts ({draft, find}) that took it over. A later confirm of such a
// draft, or of any draft made while its attempt was open, looks for those
// too, so the voucher is not sent a second time under the first draft.
std::mutex& takeover_lock() {
    static std::mutex mu;
    return mu;
}
std::map<std::string, std::vector<Json>>& takeovers() {
    static std::map<std::string, std::vector<Json>> m;
    return m;
}

std::vector<Json> taken_over_by(const std::string& draft_id) {
    std::lock_guard lk(takeover_lock());
    auto it = takeovers().find(draft_id);
    return it == takeovers().end() ? std::vector<Json>() : it->second;
}

// Draft `d` is sent in place of the attempts of `absent`.
void take_over(const std::vector<std::string>& absent, const EntryDraft& d) {
    if (absent.empty()) return;
    std::lock_guard lk(takeover_lock());
    auto& m = takeovers();
    // Drafts the store has let go can be confirmed no more.
    for (auto it = m.begin(); it != m.end();) it = draft_store().get(it->first) ? std::next(it) : m.erase(it);
    for (const std::string& id : absent) m[id].push_back(Json{{"draft", d.id}, {"find", attempts::find_of(d)}});
}

// Tally refused draft `d`: it took nothing over.
void give_back(const std::vector<std::string>& absent, const EntryDraft& d) {
    std::lock_guard lk(takeover_lock());
    for (const std::string& id : absent) {
        auto it = takeovers().find(id);
        if (it == takeovers().end()) continue;
        std::erase_if(it->second, [&](const Json& a) { return a.value("draft", std::string()) == d.id; });
        if (it->second.empty()) takeovers().erase(it);
    }
}

// The attempts a look found in Tally for a draft of this process, each with
// that draft: a twin of the draft (made on purpose as a second voucher) does
// not take the same voucher for its own.
std::mutex& found_for_lock() {
    static std::mutex mu;
    return mu;
}
std::map<std::string, std::string>& found_for() {
    static std::map<std::string, std::string> m;
    return m;
}

void note_found_for(const std::string& attempt, const std::string& draft_id) {
    std::lock_guard lk(found_for_lock());
    auto& m = found_for();
    for (auto it = m.begin(); it != m.end();) it = draft_store().get(it->second) ? std::next(it) : m.erase(it);
    m[attempt] = draft_id;
}

// Whether a look found `attempt` for one of the drafts `told` names.
bool found_for_one_of(const std::string& attempt, const std::set<std::string>& told) {
    std::lock_guard lk(found_for_lock());
    auto it = found_for().find(attempt);
    return it != found_for().end() && told.count(it->second);
}

// The attempts of this voucher whose outcome is open: those noted now (on
// disk or in memory, perhaps by a run of the program that has ended since),
// those open when the draft was made, and those that took over any of them
// or this draft's own, each {draft, find}, once each.
std::vector<Json> earlier_attempts(const EntryDraft& d, const std::string& identity) {
    std::vector<Json> out;
    std::set<std::string> seen;
    // Attempts the user was told are in Tally before the draft was made are
    // no reason to hold it back: it is a second voucher on purpose. So are
    // those a twin of it was shown as, found in Tally.
    std::set<std::string> told;
    for (const Json& t : d.told) told.insert(t.is_string() ? t.get<std::string>() : std::string());
    auto add = [&](const Json& a) {
        if (!a.is_object()) return;
        const std::string draft = a.value("draft", std::string());
        if (found_for_one_of(draft, told)) return;
        if (seen.insert(draft).second) out.push_back(a);
    };
    seen.insert(told.begin(), told.end());
    for (const Json& note : open_attempts(d.company, identity)) add(note);
    for (const Json& e : d.earlier) add(e);
    for (std::size_t i = 0; i <= out.size(); ++i)
        for (const Json& a : taken_over_by(i == 0 ? d.id : out[i - 1].value("draft", std::string()))) add(a);
    return out;
}

// Earlier attempts of the same voucher whose outcome is open are looked for
// in Tally before this draft is sent. One that is not there is settled and
// named in `absent` (the draft's own attempt aside, which `self_looked`
// tells). True when the draft is settled here instead of being sent: the
// voucher was found in Tally (the draft is done, and so is the draft that
// made the attempt), or Tally could not be asked (the outcome stays not
// known).
bool settled_by_earlier(tally::TallyClient& client, EntryDraft& d, const std::string& identity, bool& self_looked,
                        std::vector<std::string>& absent) {
    // The latest attempt not found that may still reach Tally. Only an open
    // note carries the time: an attempt whose note went was settled by
    // Tally's answer or by a look made after it had settled.
    Arrival on_its_way;
    const std::vector<Json> notes = open_attempts(d.company, identity);
    const Json mine = attempts::find_of(d);
    // An attempt found in Tally under another bill no. than this draft's:
    // told only when no attempt of this draft's bill is found.
    Json other;
    std::int64_t other_id = 0;
    for (const Json& attempt : earlier_attempts(d, identity)) {
        const Json find = attempt.value("find", Json::object());
        const std::string earlier = attempt.value("draft", std::string());
        if (!marked(find))
            refuse(d, "Not known yet whether Tally took an earlier attempt of this entry, and nothing marks it there: look "
                      "for it in Tally's Day Book. It is not sent again from here.");
        Json result;
        try {
            auto there = find_described(client, d.company, find, passed_over(d, notes, earlier));
            if (!there) {
                // Passed over once the user was told it is another bill:
                // still in Tally, and still noted as posted.
                const Json posted_id = attempt.value("tally_id", Json(0));
                if (attempt.value("state", std::string()) == "posted" && posted_id.is_number_integer() &&
                    d.told_vouchers.count(posted_id.get<std::int64_t>()))
                    continue;
                const Arrival arrival = arrival_of(attempt, client.timeout());
                if (attempt.value("state", std::string()) != "posted" && still_on_its_way(arrival)) {
                    on_its_way = later_arrival(on_its_way, arrival);
                    continue;
                }
                note_outcome(earlier, Json::object());  // it never reached Tally
                if (earlier == d.id)
                    self_looked = true;
                else
                    absent.push_back(earlier);
                continue;
            }
            if (undecided(*there, find)) {
                // Perhaps another voucher of that number: while this attempt
                // may still reach Tally, nothing can be decided on it yet.
                const Arrival arrival = arrival_of(attempt, client.timeout());
                if (attempt.value("state", std::string()) != "posted" && still_on_its_way(arrival)) {
                    on_its_way = later_arrival(on_its_way, arrival);
                    continue;
                }
            }
            result = found_result(attempt, *there, find);
            const BillNos held = held_bills(*there, find, given_bills(mine));
            if (undecided(*there, find)) {
                // Told now; the attempt's note stays open, as it may be there.
                result = undecided_result(result);
                d.told_vouchers.insert(there->master_id);
            } else if (const auto bills = other_bill(given_bills(mine), held)) {
                // The attempt is in Tally, and the user is told of it now.
                note_outcome(earlier, result);
                if (earlier != d.id) found_elsewhere(earlier, result);
                if (other.is_null()) {
                    const std::string day = other_day(*there, mine);
                    other = other_bill_result(result, *bills, day.empty() ? day : "dated " + day);
                    other_id = there->master_id;
                }
                continue;
            } else {
                note_found_for(earlier, d.id);
                // The user is told now, through this draft.
                note_outcome(earlier, result);
                if (earlier != d.id) found_elsewhere(earlier, result);
                // Found under the date it went with, which this draft has
                // corrected since: the user reads the date Tally keeps.
                if (date_of(find) != date_of(mine))
                    if (std::string moved = differences(*there, mine); !moved.empty()) result["differs"] = moved;
                if (std::string lone = lone_bill(given_bills(mine), held); !lone.empty()) {
                    const std::string before = result.value("differs", std::string());
                    result["differs"] = before.empty() ? lone : before + " and " + lone;
                }
            }
        } catch (const std::exception& e) {
            result = unknown_result(std::string("Tally could not be asked: ") + e.what());
        }
        d.finish_posting(result);
        log_attempt(d, result, "");
        return true;
    }
    if (on_its_way.until != 0) refuse(d, not_answered_yet(on_its_way));
    if (!other.is_null()) {
        d.told_vouchers.insert(other_id);
        d.finish_posting(other);
        log_attempt(d, other, "");
        return true;
    }
    return false;
}

// How many dates of old open notes one answered post looks up in Tally, and
// how old a note must be: by then no import of its attempt is still on its
// way, and a user who drafts the voucher again after a stop has done so.
constexpr std::size_t kOldNoteDatesPerPost = 2;
constexpr std::chrono::hours kOldNoteAge{24};

// Tally answered, so it can be asked: old open notes of the company are
// looked for, a date at a time. One not there is settled; one found stays
// noted as posted, so that a draft of that voucher made later is looked for
// first and shown as in Tally rather than sent again. The user has not been
// told of it yet. A draft of this process whose attempt was found shows as
// posted.
void settle_old_notes(tally::TallyClient& client, const std::string& company) {
    try {
        const std::string before = util::local_time_text("%Y-%m-%dT%H:%M:%S", std::chrono::system_clock::now() - kOldNoteAge);
        std::map<std::string, std::vector<tally::VoucherRecord>> asked;
        std::vector<std::string> absent;
        std::vector<std::pair<std::string, Json>> found;
        for (const Json& note : attempts::due_for_look(company, kOldNoteDatesPerPost, before)) {
            const Json find = note.value("find", Json::object());
            if (!marked(find)) continue;  // only a person can settle it
            const std::string date = date_of(find);
            auto at = asked.find(date);
            if (at == asked.end()) at = asked.emplace(date, client.vouchers(company, date, date)).first;
            const std::string draft = note.value("draft", std::string());
            const TakenIds taken = taken_by_others(open_attempts(company, note.value("identity", std::string())), draft);
            if (const tally::VoucherRecord* v = held_among(at->second, find, taken)) {
                // Perhaps another voucher of that number: only the user can
                // settle it.
                if (!undecided(*v, find)) found.emplace_back(draft, found_result(note, *v, find));
            } else {
                absent.push_back(draft);
            }
        }
        for (const auto& [id, result] : found) attempts::note_posted(id, result.value("tally_id", std::int64_t(0)), false);
        attempts::settle_all(absent);
        for (const auto& [id, result] : found) found_elsewhere(id, result);
    } catch (const std::exception& e) {
        // The notes stay open and are looked for at a later answer.
        console_log(std::string("[entry] could not look for old attempts in Tally: ") + e.what());
    }
}

// Drafts refused while another draft of the same voucher was being posted
// (linked_while_posting, as the claim that refused them links them): they
// show that post's outcome once it is known to be in Tally, so the user need
// not press Post again.
struct Waiting {
    std::string company, identity, draft;
};
std::mutex& waiting_lock() {
    static std::mutex mu;
    return mu;
}
std::vector<Waiting>& waiting() {
    static std::vector<Waiting> w;
    return w;
}

void wait_for_outcome(const std::string& company, const std::string& identity, const std::string& draft_id) {
    std::lock_guard lk(waiting_lock());
    for (const Waiting& w : waiting())
        if (w.draft == draft_id && w.company == company && w.identity == identity) return;
    waiting().push_back({company, identity, draft_id});
}

// The drafts waiting on a post of `identity`, taken off the list.
std::vector<std::string> take_waiting(const std::string& company, const std::string& identity) {
    std::vector<std::string> ids;
    std::lock_guard lk(waiting_lock());
    std::erase_if(waiting(), [&](const Waiting& w) {
        if (w.company != company || !linked_while_posting(identity, w.identity)) return false;
        if (std::find(ids.begin(), ids.end(), w.draft) == ids.end()) ids.push_back(w.draft);
        return true;
    });
    return ids;
}

// "dated 21-06-2025" when the voucher posted as `posted` went with another
// date than draft `mine` has; "" when they agree.
std::string dated_otherwise(const EntryDraft& posted, const EntryDraft& mine) {
    const std::string there = date_of(attempts::find_of(posted));
    if (there.empty() || there == date_of(attempts::find_of(mine))) return {};
    const auto day = util::parse_iso(there);
    return "dated " + (day ? util::to_dmy(*day) : there);
}

// Run by the draft that held the voucher's claim, as its confirm ends: the
// drafts refused meanwhile show as posted when it is in Tally (one with its
// date corrected reads the date Tally keeps, one with a bill no. only one
// side has reads it). Left to the user, they are told the same and are sent
// when confirmed again. Unknown, they look for its attempt when confirmed
// (its note is open); refused by Tally, they are free to be sent.
void tell_waiting(const EntryDraft& d, const std::string& identity) {
    const std::vector<std::string> ids = take_waiting(d.company, identity);
    if (ids.empty()) return;
    const Json r = d.result();
    if (!r.is_object()) return;
    if (d.status() != "done") {
        if (r.value("undecided", false) != true) return;
        Json told = r;
        told["by_draft"] = d.id;
        for (const std::string& id : ids) {
            DraftPtr w = draft_store().get(id);
            if (!w || w->id == d.id || !w->begin_posting().empty()) continue;
            w->told_vouchers.insert(d.told_vouchers.begin(), d.told_vouchers.end());
            w->finish_posting(told);
            log_attempt(*w, told, "");
        }
        return;
    }
    Json shown = found_result();
    shown["posted_at"] = r.value("found", false) ? r.value("posted_at", Json("")) : Json(util::local_time_text("%Y-%m-%dT%H:%M:%S"));
    shown["tally_id"] = r.value("found", false) ? r.value("tally_id", Json(0)) : r.value("last_vch_id", Json(0));
    shown["by_draft"] = d.id;
    shown["posted"] = posted_words(shown);
    for (const std::string& id : ids) {
        DraftPtr w = draft_store().get(id);
        if (!w || w->id == d.id || !w->begin_posting().empty()) continue;
        // A draft of another bill no. is told what Tally holds and is sent
        // when confirmed again.
        const std::string dated = dated_otherwise(d, *w);
        if (const auto bills = other_bill(given_bills(w->data), given_bills(d.data))) {
            const Json told = other_bill_result(shown, *bills, dated);
            const Json id_there = told.value("tally_id", Json(0));
            if (id_there.is_number_integer()) w->told_vouchers.insert(id_there.get<std::int64_t>());
            w->finish_posting(told);
            log_attempt(*w, told, "");
            continue;
        }
        Json mine = shown;
        if (!dated.empty()) {
            mine["date"] = date_of(attempts::find_of(d));
            mine["differs"] = "it is " + dated + " there";
        }
        if (std::string lone = lone_bill(given_bills(w->data), given_bills(d.data)); !lone.empty()) {
            const std::string before = mine.value("differs", std::string());
            mine["differs"] = before.empty() ? lone : before + " and " + lone;
        }
        w->finish_posting(mine);
        log_attempt(*w, mine, "");
    }
}

}  // namespace

DraftPtr confirm_once(tally::TallyClient& client, const std::string& draft_id, bool maybe_sent) {
    DraftPtr d = draft_store().get(draft_id);
    if (!d) throw EntryError("Draft not found (if the server restarted, please create it again)");
    if (d->status() == "done") throw EntryError("This entry is already posted to Tally");
    std::string found = d->begin_posting();
    // The result of the last attempt is still the draft's until this one ends.
    const bool was_unknown = found.empty() && d->result().is_object() && d->result().value("unknown", false) == true;
    if (found == "posting") throw EntryError("Entry is being posted to Tally\xe2\x80\xa6");
    if (found == "done") throw EntryError("This entry is already posted to Tally");

    // The same voucher may come in another draft: made again after a
    // restart, or twice by hand.
    const std::string identity = voucher_identity(*d);
    attempts::Claim claim(d->company, identity);
    if (!claim.held()) {
        wait_for_outcome(d->company, identity, d->id);
        refuse(*d, kBeingPostedNow);
    }
    // Ends before the claim does, so no draft waits on a post that is over.
    struct Tell {
        const EntryDraft& d;
        const std::string& identity;
        ~Tell() {
            try {
                if (!identity.empty()) tell_waiting(d, identity);
            } catch (const std::exception& e) {
                // The waiting drafts still look for this attempt when posted.
                console_log(std::string("[entry] could not show the outcome on waiting drafts: ") + e.what());
            }
        }
    } tell{*d, identity};
    bool self_looked = false;
    std::vector<std::string> absent;
    if (settled_by_earlier(client, *d, identity, self_looked, absent)) return d;

    // A ledger whose creation had no answer may be there: Tally would refuse
    // it again as a duplicate, which would tell the user nothing.
    if (was_unknown && d->kind == "ledger") {
        Json result;
        try {
            const std::string name = util::lower(display_text(d->data.value("name", Json(""))));
            for (const auto& l : client.ledgers(d->company, {}, false))
                if (util::lower(l.name) == name) {
                    result = found_result();
                    break;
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

    // An earlier attempt of this draft may have reached Tally: look before
    // sending again, whether or not its note is still there.
    if ((was_unknown || maybe_sent) && d->kind == "voucher" && !self_looked) {
        if (!has_mark(*d)) {
            d->finish_posting(d->result().is_object() ? d->result() : unknown_result("no answer"));
            throw EntryError("Not known yet whether Tally took this entry, and nothing marks it there: look for it in "
                             "Tally's Day Book. It is not sent again from here.");
        }
        Json result;
        const Arrival sent = arrival_of(d->result(), client.timeout());
        try {
            const Json find = attempts::find_of(*d);
            if (auto there = find_described(client, d->company, find, passed_over(*d, open_attempts(d->company, identity), d->id))) {
                result = found_result(Json{{"at", d->created}}, *there, find);
                if (undecided(*there, find)) {
                    result = undecided_result(result);
                    d->told_vouchers.insert(there->master_id);
                }
            }
            else if (was_unknown && still_on_its_way(sent))
                refuse(*d, not_answered_yet(sent));
        } catch (const EntryError&) {
            throw;
        } catch (const std::exception& e) {
            result = unknown_result(std::string("Tally could not be asked: ") + e.what());
            if (sent.until != 0) keep_arrival(result, sent);
        }
        if (!result.is_null()) {
            d->finish_posting(result);
            log_attempt(*d, result, "");
            return d;
        }
    }

    // The intent is on disk before the request goes out.
    const double timeout = client.timeout();
    const Arrival sent = arrival_sent_now(timeout);
    if (!identity.empty()) {
        try {
            attempts::note_sending(*d, identity, sent);
        } catch (const std::exception& e) {
            refuse(*d, std::string("Nothing was sent to Tally: the attempt could not be noted first (") + e.what() + ")");
        }
    }
    take_over(absent, *d);
    std::string reply;
    Json result;
    const std::string sent_at = util::local_time_text("%Y-%m-%dT%H:%M:%S");
    posting_step("sending", d->id);
    try {
        // Cut where the note says it ends, however Tally keeps it going.
        reply = client.post(d->xml, request_time_left(sent, timeout));
        result = import_answered(reply) ? parse_import_response(reply)
                                        : unknown_result(util::trim(reply).empty() ? "Tally's answer was empty"
                                                                                  : "Tally's answer was not an import answer");
    } catch (const tally::TallyTransportError& e) {
        // The whole request went out and no answer came: Tally may have
        // taken it, so this is no refusal.
        result = unknown_result(e.what());
    } catch (const tally::TallyAnswerError& e) {
        // The whole request went out and what came back tells nothing of it.
        result = unknown_result(e.what());
    } catch (const std::exception& e) {
        result = failed_result(e.what());
    }
    posting_step("answered", d->id);
    // The draft's own attempt may still reach Tally for a while after its
    // request ended, however long Tally kept it open.
    if (result.value("unknown", false) == true) {
        result["sent_at"] = sent_at;
        keep_arrival(result, arrival_ended_now(sent, timeout));
    }
    if (!identity.empty()) note_outcome(d->id, result);
    d->finish_posting(result);
    log_attempt(*d, result, reply);
    // The drafts whose attempts this one took over are posted now, or free
    // to be sent again when Tally refused it; unknown, they look for it.
    if (result.value("ok", false) == true)
        for (const std::string& id : absent) found_elsewhere(id);
    else if (result.value("unknown", false) != true)
        give_back(absent, *d);
    if (result.value("unknown", false) != true && !reply.empty()) settle_old_notes(client, d->company);
    return d;
}

}  // namespace zandrel::entries
