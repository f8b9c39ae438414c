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

void log_line(const std::string& line) { console_log("[entry] " + line); }

// The open notes as this process knows them, and the stamp of the file as
// this unit last read or wrote it; under notes_lock.
struct Book {
    bool loaded = false;
    std::filesystem::path file;
    Json notes = Json::array();
    util::FileStamp stamp;
};

Book& book() {
    static Book b;
    return b;
}

std::string draft_of(const Json& note) { return note.is_object() ? note.value("draft", std::string()) : std::string(); }

// The notes as the file holds them; an unreadable file is kept aside.
Json read_notes() {
    auto v = util::read_json_state(notes_file(), log_line);
    return v && v->is_array() ? *v : Json::array();
}

void write_book(Book& b) {
    std::filesystem::create_directories(b.file.parent_path());
    util::write_json_state(b.file, b.notes);
    b.stamp = util::file_stamp(b.file);
}

// Adds to `into` every note of `from` whose draft it lacks; how many.
std::size_t add_missing(Json& into, const Json& from) {
    std::set<std::string> have;
    for (const auto& n : into) have.insert(draft_of(n));
    std::size_t added = 0;
    for (const auto& n : from)
        if (n.is_object() && have.insert(draft_of(n)).second) {
            into.push_back(n);
            ++added;
        }
    return added;
}

// Brings memory and file together before any use. The first time (or in
// another log folder) memory is what the file holds. Afterwards an
// unchanged stamp means the file is as this unit left it; a changed one is
// read again, and the notes memory holds that the file lost are written
// back: a damaged, emptied, deleted or rewound file never forgets an
// attempt whose outcome this process does not know.
Book& current() {
    Book& b = book();
    const std::filesystem::path file = notes_file();
    if (!b.loaded || b.file != file) {
        b = Book{true, file, read_notes(), util::file_stamp(file)};
        return b;
    }
    if (util::file_stamp(file) == b.stamp) return b;
    Json merged = read_notes();
    const std::size_t put_back = add_missing(merged, b.notes);
    b.notes = std::move(merged);
    b.stamp = util::file_stamp(file);
    if (put_back == 0) return b;
    try {
        write_book(b);
        log_line("wrote back " + std::to_string(put_back) + " open attempt note(s) that " + file.filename().string() +
                 " had lost");
    } catch (const std::exception& e) {
        // Memory still holds them: every draft of those vouchers is looked
        // for in Tally first, and the next change tries the file again.
        b.stamp = {};
        log_line(std::string("could not write back the open attempt notes: ") + e.what());
    }
    return b;
}

// Removes the drafts' notes from `notes`; true when there was one.
bool drop(Json& notes, const std::set<std::string>& drafts) {
    auto before = notes.size();
    notes.erase(std::remove_if(notes.begin(), notes.end(), [&](const Json& n) { return drafts.count(draft_of(n)) > 0; }),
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
    Book& b = current();
    Json before = b.notes;
    drop(b.notes, {d.id});
    b.notes.push_back(std::move(note));
    try {
        write_book(b);
    } catch (...) {
        // Nothing will be sent, so memory must not hold the attempt either.
        b.notes = std::move(before);
        throw;
    }
}

void note_unknown(const std::string& draft_id, const std::string& why) {
    std::lock_guard lk(notes_lock());
    Book& b = current();
    for (auto& n : b.notes)
        if (draft_of(n) == draft_id) {
            n["state"] = "unknown";
            n["why"] = why;
        }
    // Memory holds the open outcome even when the file cannot be written.
    write_book(b);
}

void settle_all(const std::vector<std::string>& draft_ids) {
    std::lock_guard lk(notes_lock());
    Book& b = current();
    if (drop(b.notes, std::set<std::string>(draft_ids.begin(), draft_ids.end()))) write_book(b);
}

void settle(const std::string& draft_id) { settle_all({draft_id}); }

std::vector<Json> due_for_look(const std::string& company, std::size_t days, const std::string& before) {
    std::vector<Json> out;
    std::set<std::string> dates;
    std::lock_guard lk(notes_lock());
    for (const auto& n : current().notes) {
        if (!n.is_object() || n.value("company", std::string()) != company) continue;
        if (n.value("at", std::string()) >= before) continue;
        if (Claim::taken(company, n.value("identity", std::string()))) continue;
        const Json find = n.value("find", Json::object());
        const std::string date = find.is_object() ? find.value("date", std::string()) : std::string();
        if (!dates.count(date)) {
            if (dates.size() >= days) continue;
            dates.insert(date);
        }
        out.push_back(n);
    }
    return out;
}

std::vector<std::string> keep_open_across(const std::function<void()>& replace) {
    std::lock_guard lk(notes_lock());
    Book& b = current();
    std::vector<std::string> titles;
    for (const auto& n : b.notes) titles.push_back(n.is_object() ? n.value("title", std::string()) : std::string());
    auto write_back = [&] {
        // Whatever the replacement holds is kept too: an older note only
        // makes a draft of its voucher look in Tally first.
        Json merged = read_notes();
        add_missing(merged, b.notes);
        b.notes = std::move(merged);
        write_book(b);
    };
    try {
        replace();
    } catch (...) {
        write_back();
        throw;
    }
    write_back();
    return titles;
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

bool Claim::taken(const std::string& company, const std::string& identity) {
    std::lock_guard lk(claims_lock());
    return claims().count({company, identity}) > 0;
}

}  // namespace attempts

std::vector<Json> open_attempts(const std::string& company, const std::string& identity) {
    std::vector<Json> out;
    if (identity.empty()) return out;
    std::lock_guard lk(attempts::notes_lock());
    for (const auto& n : attempts::current().notes)
        if (n.is_object() && n.value("company", std::string()) == company && n.value("identity", std::string()) == identity)
            out.push_back(n);
    return out;
}

}  // namespace zandrel::entries
