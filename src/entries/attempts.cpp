// What a voucher is, whatever draft carries it, and the notes of its attempts
// on disk, so that an attempt whose outcome is not known outlives the draft
// and the program.
#include "entries/attempts.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"

namespace zandrel::entries {

namespace {

double number_of(const Json& v) { return v.is_number() ? v.get<double>() : 0.0; }

// The voucher number as the request carries it to Tally ("" for none): the
// previews show "(Tally will set it)" in its place.
std::string number_in(const std::string& xml) {
    static const std::string open = "<VOUCHERNUMBER>", close = "</VOUCHERNUMBER>";
    auto at = xml.find(open);
    if (at == std::string::npos) return {};
    at += open.size();
    auto end = xml.find(close, at);
    return end == std::string::npos ? std::string() : xml.substr(at, end - at);
}

}  // namespace

std::string voucher_identity(const EntryDraft& d) {
    if (d.kind != "voucher" || !d.data.is_object() || !d.preview.is_object()) return {};
    auto lines = d.preview.find("lines");
    if (lines == d.preview.end() || !lines->is_array() || lines->empty()) return {};
    // Both drafting paths preview every line as {ledger, debit, credit}; an
    // item line's "ledger" names the item with its quantity and rate.
    std::vector<Json> rows;
    for (const auto& l : *lines) {
        if (!l.is_object()) continue;
        rows.push_back(Json::array({display_text(l.value("ledger", Json(""))), util::fixed(number_of(l.value("debit", Json())), 2),
                                    util::fixed(number_of(l.value("credit", Json())), 2)}));
    }
    std::sort(rows.begin(), rows.end());
    auto field = [&](const char* key) { return display_text(d.data.value(key, Json(""))); };
    Json id = Json::array({field("voucher_type"), field("date"), field("party"), number_in(d.xml), Json(rows)});
    return util::dump(id, util::kCompact);
}

namespace attempts {

namespace {

std::mutex& notes_lock() {
    static std::mutex mu;
    return mu;
}

std::filesystem::path notes_file() { return log_dir() / "entries_attempts.json"; }

// The notes as the file holds them; under notes_lock.
Json read_notes() {
    auto v = util::read_json_state(notes_file(), [](const std::string& line) { console_log("[entry] " + line); });
    return v && v->is_array() ? *v : Json::array();
}

void write_notes(const Json& notes) {
    std::filesystem::create_directories(notes_file().parent_path());
    util::write_json_state(notes_file(), notes);
}

// Removes the draft's note from `notes`; true when there was one.
bool drop(Json& notes, const std::string& draft_id) {
    auto before = notes.size();
    notes.erase(std::remove_if(notes.begin(), notes.end(),
                               [&](const Json& n) { return n.is_object() && n.value("draft", std::string()) == draft_id; }),
                notes.end());
    return notes.size() != before;
}

std::mutex& claims_lock() {
    static std::mutex mu;
    return mu;
}

std::set<std::pair<std::string, std::string>>& claims() {
    static std::set<std::pair<std::string, std::string>> s;
    return s;
}

}  // namespace

Json find_of(const EntryDraft& d) {
    Json f = Json::object();
    for (const char* key : {"date", "voucher_type", "party"})
        f[key] = d.data.is_object() ? display_text(d.data.value(key, Json(""))) : std::string();
    f["mark"] = d.data.is_object() && d.data.contains("mark") ? d.data["mark"] : Json::object();
    return f;
}

void note_sending(const EntryDraft& d, const std::string& identity) {
    Json note = Json::object();
    note["company"] = d.company;
    note["identity"] = identity;
    note["draft"] = d.id;
    note["title"] = d.title;
    note["at"] = util::local_time_text("%Y-%m-%dT%H:%M:%S");
    note["state"] = "sending";
    note["find"] = find_of(d);
    std::lock_guard lk(notes_lock());
    Json notes = read_notes();
    drop(notes, d.id);
    notes.push_back(std::move(note));
    write_notes(notes);
}

void note_unknown(const std::string& draft_id, const std::string& why) {
    std::lock_guard lk(notes_lock());
    Json notes = read_notes();
    for (auto& n : notes)
        if (n.is_object() && n.value("draft", std::string()) == draft_id) {
            n["state"] = "unknown";
            n["why"] = why;
        }
    write_notes(notes);
}

void settle(const std::string& draft_id) {
    std::lock_guard lk(notes_lock());
    Json notes = read_notes();
    if (drop(notes, draft_id)) write_notes(notes);
}

Claim::Claim(std::string company, std::string identity) : company_(std::move(company)), identity_(std::move(identity)) {
    if (identity_.empty()) {
        held_ = true;
        return;
    }
    std::lock_guard lk(claims_lock());
    held_ = claims().insert({company_, identity_}).second;
}

Claim::~Claim() {
    if (!held_ || identity_.empty()) return;
    std::lock_guard lk(claims_lock());
    claims().erase({company_, identity_});
}

}  // namespace attempts

std::vector<Json> open_attempts(const std::string& company, const std::string& identity) {
    std::vector<Json> out;
    if (identity.empty()) return out;
    std::lock_guard lk(attempts::notes_lock());
    for (const auto& n : attempts::read_notes())
        if (n.is_object() && n.value("company", std::string()) == company && n.value("identity", std::string()) == identity)
            out.push_back(n);
    return out;
}

}  // namespace zandrel::entries
