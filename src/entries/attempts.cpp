// What a voucher is, whatever draft carries it, and the notes of its attempts
// on disk, so that an attempt whose outcome is not known outlives the draft
// and the program.
#include "entries/attempts.hpp"

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "platform/files.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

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

// The mark's narration when its key is the caller's reference rather than
// one made for a typed voucher (those begin with "K-").
std::string caller_reference(const Json& data) {
    auto mark = data.find("mark");
    if (mark == data.end() || !mark->is_object()) return {};
    auto it = mark->find("narration");
    if (it == mark->end() || !it->is_string()) return {};
    const std::string& n = it->get_ref<const std::string&>();
    return n.rfind(narration_mark("K-").substr(0, narration_mark("K-").size() - 1), 0) == 0 ? std::string() : n;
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
    // A caller's own reference (a ref_id) tells two vouchers of the same
    // details apart: its register guards each of them.
    if (std::string ref = caller_reference(d.data); !ref.empty()) id.push_back(ref);
    return util::dump(id, util::kCompact);
}

namespace attempts {

namespace {

std::mutex& notes_lock() {
    static std::mutex mu;
    return mu;
}

std::filesystem::path notes_file() { return log_dir() / kNotesFile; }

void log_line(const std::string& line) { console_log("[entry] " + line); }

// Each change of a note is appended to this file beside the notes file, so
// a post costs the same however many old notes are open; the notes file is
// written whole only once the changes outnumber the open notes (and at
// least kFoldAfter of them), once fewer than an eighth of the notes it holds
// are still open (so it shrinks as old notes settle), or when it must be
// mended.
std::filesystem::path changes_of(const std::filesystem::path& notes) {
    return std::filesystem::path(notes).replace_extension(".changes.jsonl");
}
constexpr std::size_t kFoldAfter = 256;

// The open notes as this process knows them, and the stamps of the two files
// as this unit last read or wrote them; under notes_lock.
struct Book {
    bool loaded = false;
    std::filesystem::path file;
    Json notes = Json::array();
    util::FileStamp stamp, changes_stamp;
    std::size_t changes = 0;  // lines in the changes file
    std::size_t whole = 0;    // notes in the notes file
};

Book& book() {
    static Book b;
    return b;
}

// The text under `key` of a note (or of its "find"), "" for none; read in
// place, as every note is looked at on each post.
const std::string& text_at(const Json& o, const char* key) {
    static const std::string none;
    if (!o.is_object()) return none;
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get_ref<const std::string&>() : none;
}

const std::string& draft_of(const Json& note) { return text_at(note, "draft"); }

// Removes the drafts' notes from `notes`; true when there was one.
bool drop(Json& notes, const std::unordered_set<std::string>& drafts) {
    auto before = notes.size();
    notes.erase(std::remove_if(notes.begin(), notes.end(), [&](const Json& n) { return drafts.count(draft_of(n)) > 0; }),
                notes.end());
    return notes.size() != before;
}

// One change as the changes file holds it: {"note": a note, which replaces
// the draft's}, {"unknown": draft, "why": text, and "sent_s", "until_s"
// when known}, {"posted": draft, "at":
// time, "tally_id": id, "reported": bool}, {"answered": draft} or
// {"settled": [drafts]}.
// Applying a run of changes twice leaves what applying it once does, so a
// notes file written whole whose changes could not be removed reads right.
// False for a line that is no change (a line cut short by a kill).
bool apply_change(Json& notes, const Json& change) {
    if (!change.is_object()) return false;
    if (auto n = change.find("note"); n != change.end() && n->is_object()) {
        drop(notes, {draft_of(*n)});
        notes.push_back(*n);
        return true;
    }
    if (auto u = change.find("unknown"); u != change.end() && u->is_string()) {
        for (auto& n : notes)
            if (draft_of(n) == u->get_ref<const std::string&>()) {
                n["state"] = "unknown";
                n["why"] = change.value("why", std::string());
                // The request ended: it may reach Tally until then.
                for (const char* key : {"sent_s", "until_s"})
                    if (change.contains(key)) n[key] = change[key];
            }
        return true;
    }
    if (auto p = change.find("posted"); p != change.end() && p->is_string()) {
        for (auto& n : notes)
            if (draft_of(n) == p->get_ref<const std::string&>()) {
                n["state"] = "posted";
                n["posted_at"] = change.value("at", std::string());
                n["tally_id"] = change.value("tally_id", Json(0));
                // Once told, always told.
                if (change.value("reported", false)) n["reported"] = true;
                n.erase("why");
            }
        return true;
    }
    if (auto a = change.find("answered"); a != change.end() && a->is_string()) {
        for (auto& n : notes)
            if (draft_of(n) == a->get_ref<const std::string&>() && text_at(n, "state") == "posted") n["answered"] = true;
        return true;
    }
    if (auto s = change.find("settled"); s != change.end() && s->is_array()) {
        std::unordered_set<std::string> drafts;
        for (const auto& d : *s)
            if (d.is_string()) drafts.insert(d.get<std::string>());
        drop(notes, drafts);
        return true;
    }
    return false;
}

struct OnDisk {
    Json notes = Json::array();
    std::size_t whole = 0;  // notes in the notes file
    std::size_t changes = 0;
    bool damaged = false;  // a line of the changes could not be read
};

// `notes` with the changes of `changes_file` applied in their order.
OnDisk replayed(Json notes, const std::filesystem::path& changes_file) {
    OnDisk d{notes.is_array() ? std::move(notes) : Json::array()};
    d.whole = d.notes.size();
    auto text = util::read_file(changes_file);
    if (!text) return d;
    for (const auto& line : util::split(*text, "\n")) {
        if (line.empty()) continue;
        ++d.changes;
        if (!apply_change(d.notes, util::parse_or_discarded(line))) d.damaged = true;
    }
    if (d.damaged) log_line("skipped a line of " + changes_file.filename().string() + " that could not be read");
    return d;
}

// The notes as the files hold them; an unreadable notes file is kept aside.
OnDisk read_notes(const std::filesystem::path& file) {
    auto v = util::read_json_state(file, log_line);
    return replayed(v && v->is_array() ? std::move(*v) : Json::array(), changes_of(file));
}

// Writes the notes file whole and removes the changes it now holds. Should
// the changes stay, they are applied again over the same notes to the same
// end.
void write_whole(Book& b) {
    // Posted notes outlive a kill and a restart by days; a voucher drafted
    // again after that is meant as a new one.
    const std::string oldest = util::local_time_text(
        "%Y-%m-%dT%H:%M:%S", std::chrono::system_clock::now() - std::chrono::hours(24 * kKeepPostedDays));
    b.notes.erase(std::remove_if(b.notes.begin(), b.notes.end(),
                                 [&](const Json& n) { return text_at(n, "state") == "posted" && text_at(n, "posted_at") < oldest; }),
                  b.notes.end());
    std::filesystem::create_directories(b.file.parent_path());
    util::write_json_state(b.file, b.notes);
    b.stamp = util::file_stamp(b.file);
    const auto changes = changes_of(b.file);
    std::error_code ec;
    std::filesystem::remove(changes, ec);
    b.changes_stamp = util::file_stamp(changes);
    b.changes = ec ? b.changes : 0;
    b.whole = b.notes.size();
}

// Appends `change` to the changes file, on the disk before it returns, then
// applies it to memory; throws when it cannot be written (memory unchanged).
void record(Book& b, const Json& change) {
    std::filesystem::create_directories(b.file.parent_path());
    const auto changes = changes_of(b.file);
    platform::append_to_file(changes, util::dump(change, util::kCompact) + "\n", true);
    b.changes_stamp = util::file_stamp(changes);
    apply_change(b.notes, change);
    const bool shrunk = b.whole >= kFoldAfter && b.notes.size() < b.whole / 8;
    if (++b.changes <= std::max(kFoldAfter, b.notes.size()) && !shrunk) return;
    try {
        write_whole(b);
    } catch (const std::exception& e) {
        // The change is on the disk; the whole file is tried at a later one.
        log_line(std::string("could not write the attempt notes whole: ") + e.what());
    }
}

// Adds to `into` every note of `from` whose draft it lacks, and takes the
// posted note of `from` over an open one of the same draft (what is known
// to be in Tally is never rewound to "not known"); how many changed.
std::size_t add_missing(Json& into, const Json& from) {
    std::unordered_map<std::string, std::size_t> have;
    for (std::size_t i = 0; i < into.size(); ++i) have.emplace(draft_of(into[i]), i);
    std::size_t added = 0;
    for (const auto& n : from) {
        if (!n.is_object()) continue;
        auto [at, fresh] = have.emplace(draft_of(n), into.size());
        if (fresh) {
            into.push_back(n);
            ++added;
        } else if (text_at(n, "state") == "posted" && text_at(into[at->second], "state") != "posted") {
            into[at->second] = n;
            ++added;
        } else if (text_at(n, "state") == "posted") {
            // What the user was told of a posted voucher is never forgotten.
            for (const char* told : {"reported", "answered"})
                if (n.value(told, false) && !into[at->second].value(told, false)) {
                    into[at->second][told] = true;
                    ++added;
                }
        }
    }
    return added;
}

// Brings memory and files together before any use. The first time (or in
// another log folder) memory is what the files hold. Afterwards unchanged
// stamps mean the files are as this unit left them; a change is read again,
// and the notes memory holds that the files lost are written back: damaged,
// emptied, deleted or rewound files never forget an attempt whose outcome
// this process does not know.
Book& current() {
    Book& b = book();
    const std::filesystem::path file = notes_file();
    if (b.loaded && b.file == file && util::file_stamp(file) == b.stamp &&
        util::file_stamp(changes_of(file)) == b.changes_stamp)
        return b;
    OnDisk d = read_notes(file);
    const bool first = !b.loaded || b.file != file;
    const std::size_t put_back = first ? 0 : add_missing(d.notes, b.notes);
    b = Book{true, file, std::move(d.notes), util::file_stamp(file), util::file_stamp(changes_of(file)), d.changes, d.whole};
    if (put_back == 0 && !d.damaged) return b;
    try {
        write_whole(b);
        if (put_back > 0)
            log_line("wrote back " + std::to_string(put_back) + " open attempt note(s) that " + file.filename().string() +
                     " had lost");
    } catch (const std::exception& e) {
        // Memory still holds them: every draft of those vouchers is looked
        // for in Tally first, and the next use tries the files again.
        b.stamp = {};
        log_line(std::string("could not write back the open attempt notes: ") + e.what());
    }
    return b;
}

std::mutex& claims_lock() {
    static std::mutex mu;
    return mu;
}

std::set<std::pair<std::string, std::string>>& claims() {
    static std::set<std::pair<std::string, std::string>> s;
    return s;
}

// Whether a claim is held on a voucher that same_voucher links to this one,
// or this one with its date corrected; claims_lock() held. Few posts run at once, so the claims are few.
bool taken_locked(const std::string& company, const std::string& identity) {
    return std::any_of(claims().begin(), claims().end(),
                       [&](const auto& c) {
                           return c.first == company && linked_while_posting(c.second, identity);
                       });
}

}  // namespace

Json find_of(const EntryDraft& d) {
    Json f = Json::object();
    for (const char* key : {"date", "voucher_type", "party"})
        f[key] = d.data.is_object() ? display_text(d.data.value(key, Json(""))) : std::string();
    f["mark"] = d.data.is_object() && d.data.contains("mark") ? d.data["mark"] : Json::object();
    // What was sent, so that a voucher found there with another amount is
    // named as such.
    if (d.data.is_object() && d.data.contains("amount") && d.data["amount"].is_number()) {
        f["amount"] = d.data["amount"];
        if (d.data.contains("amount_of")) f["amount_of"] = d.data["amount_of"];
    }
    // The bill it was sent for: a voucher found with another is named so.
    // Empty, it says it was sent without one (earlier versions' notes do not
    // say).
    const bool has_bill = d.data.is_object() && d.data.contains("bill_no") && d.data["bill_no"].is_object();
    f["bill_no"] = has_bill ? d.data["bill_no"] : Json::object();
    return f;
}

void note_sending(const EntryDraft& d, const std::string& identity, const Arrival& sent) {
    Json note = Json::object();
    note["company"] = d.company;
    note["identity"] = identity;
    note["draft"] = d.id;
    note["title"] = d.title;
    note["at"] = util::local_time_text("%Y-%m-%dT%H:%M:%S");
    keep_arrival(note, sent);
    note["state"] = "sending";
    note["find"] = find_of(d);
    std::lock_guard lk(notes_lock());
    // Nothing will be sent when this throws, and memory does not hold it.
    record(current(), Json{{"note", std::move(note)}});
}

void note_unknown(const std::string& draft_id, const std::string& why, const Arrival& sent) {
    Json change{{"unknown", draft_id}, {"why", why}};
    if (sent.until != 0) keep_arrival(change, sent);
    std::lock_guard lk(notes_lock());
    // Should this not be written, the note stays open as "sending".
    record(current(), std::move(change));
}

void settle_all(const std::vector<std::string>& draft_ids) {
    std::lock_guard lk(notes_lock());
    Book& b = current();
    const std::unordered_set<std::string> ids(draft_ids.begin(), draft_ids.end());
    Json settled = Json::array();
    for (const auto& n : b.notes)
        if (ids.count(draft_of(n))) settled.push_back(draft_of(n));
    if (!settled.empty()) record(b, Json{{"settled", std::move(settled)}});
}

void settle(const std::string& draft_id) { settle_all({draft_id}); }

void note_posted(const std::string& draft_id, std::int64_t tally_id, bool reported) {
    std::lock_guard lk(notes_lock());
    Book& b = current();
    const bool noted = std::any_of(b.notes.begin(), b.notes.end(), [&](const Json& n) { return draft_of(n) == draft_id; });
    if (!noted) return;
    record(b, Json{{"posted", draft_id},
                   {"at", util::local_time_text("%Y-%m-%dT%H:%M:%S")},
                   {"tally_id", tally_id},
                   {"reported", reported}});
}

void note_answered(const std::string& draft_id) {
    std::lock_guard lk(notes_lock());
    Book& b = current();
    const bool posted = std::any_of(b.notes.begin(), b.notes.end(), [&](const Json& n) {
        return draft_of(n) == draft_id && text_at(n, "state") == "posted" && !n.value("answered", false);
    });
    if (posted) record(b, Json{{"answered", draft_id}});
}

void fold() {
    std::lock_guard lk(notes_lock());
    Book& b = current();
    if (b.changes > 0 || util::file_stamp(changes_of(b.file)).present) write_whole(b);
}

void carry_open_notes(const std::filesystem::path& before, const std::filesystem::path& live) {
    // Read as they are: a damaged file here is left where the restore may
    // still put it back.
    auto read_array = [](const std::filesystem::path& p) {
        auto text = util::read_file(p);
        Json v = text ? util::parse_or_discarded(*text) : Json::array();
        return v.is_array() ? v : Json::array();
    };
    // The changes beside the live file were made over the old content.
    OnDisk old = replayed(before.empty() ? Json::array() : read_array(before), changes_of(live));
    Json now = read_array(live);
    if (add_missing(now, old.notes) > 0) util::write_json_state(live, now);
}

std::vector<Json> due_for_look(const std::string& company, std::size_t days, const std::string& before) {
    std::vector<Json> out;
    std::set<std::string> dates;
    std::lock_guard lk(notes_lock());
    for (const auto& n : current().notes) {
        if (text_at(n, "company") != company || text_at(n, "at") >= before || text_at(n, "state") == "posted") continue;
        const std::string& date = n.contains("find") ? text_at(n["find"], "date") : text_at(n, "find");
        if (!dates.count(date) && dates.size() >= days) continue;
        if (Claim::taken(company, text_at(n, "identity"))) continue;
        dates.insert(date);
        out.push_back(n);
    }
    return out;
}

Kept keep_across(const std::function<void()>& replace) {
    std::lock_guard lk(notes_lock());
    Book& b = current();
    Kept titles;
    for (const auto& n : b.notes) (text_at(n, "state") == "posted" ? titles.posted : titles.open).push_back(text_at(n, "title"));
    auto write_back = [&] {
        // Whatever the replacement holds is kept too: an older note only
        // makes a draft of its voucher look in Tally first.
        OnDisk d = read_notes(b.file);
        add_missing(d.notes, b.notes);
        b.notes = std::move(d.notes);
        write_whole(b);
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
    // Linked as the notes link attempts (same_voucher): the voucher sent
    // with its caller's reference and without it is one voucher, posted by
    // one caller at a time.
    held_ = !taken_locked(company_, identity_);
    if (held_) claims().insert({company_, identity_});
}

Claim::~Claim() {
    if (!held_ || identity_.empty()) return;
    std::lock_guard lk(claims_lock());
    claims().erase({company_, identity_});
}

bool Claim::taken(const std::string& company, const std::string& identity) {
    std::lock_guard lk(claims_lock());
    return taken_locked(company, identity);
}

}  // namespace attempts

namespace {

// The opening of the mark whose key is the voucher number itself.
std::string number_key_opening() {
    const std::string mark = narration_mark("NO/");
    return mark.substr(0, mark.size() - 1);
}

// The caller's reference of an identity (its element after the lines), ""
// for none and for one that is the voucher number itself (the pipeline's
// "NO/<type>/<year>/<number>", whose year moves with the date).
// Only the key of the identity's own type and number is that: a caller may
// send a ref_id that itself begins "NO/", and it tells vouchers apart.
std::string own_reference(const Json& id) {
    if (id.size() < 6 || !id[5].is_string()) return {};
    const std::string& ref = id[5].get_ref<const std::string&>();
    if (!id[0].is_string() || !id[3].is_string() || id[3].get_ref<const std::string&>().empty()) return ref;
    // "<opening><type>/<financial year: 2025-26>/<number>]", the type in any case.
    const std::string opening = number_key_opening();
    const std::string& type = id[0].get_ref<const std::string&>();
    const std::string tail = "/" + id[3].get_ref<const std::string&>() + "]";
    if (ref.size() != opening.size() + type.size() + 1 + 7 + tail.size() || !ref.starts_with(opening) || !ref.ends_with(tail))
        return ref;
    const std::string_view rest = std::string_view(ref).substr(opening.size());
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const std::string_view y = rest.substr(type.size() + 1, 7);
    const bool own_number = util::iequals(rest.substr(0, type.size()), type) && rest[type.size()] == '/' && digit(y[0]) &&
                            digit(y[1]) && digit(y[2]) && digit(y[3]) && y[4] == '-' && digit(y[5]) && digit(y[6]);
    return own_number ? std::string() : ref;
}

// `identity` without a reference that is the voucher number itself: such a
// key is made of the type, date and number the identity already holds, so it
// tells no two vouchers apart, and the voucher sent by its number alone is
// the one sent with that number and a ref_id of its own. Only identities
// holding such a key are read, as every note is looked at on each post.
std::string without_number_key(const std::string& identity) {
    if (identity.find(number_key_opening()) == std::string::npos) return identity;
    Json id = util::parse_or_discarded(identity);
    if (!id.is_array() || id.size() < 6 || !id[5].is_string() || !own_reference(id).empty()) return identity;
    id.erase(5);
    return util::dump(id, util::kCompact);
}

// Whether `longer` is `plain` (an identity without a caller's reference) with
// a caller's reference added: the array's text without its closing bracket,
// then the reference as its last element. Compared as text, as every note is
// looked at on each post.
bool adds_reference(const std::string& plain, const std::string& longer) {
    if (plain.size() < 2 || longer.size() <= plain.size() + 1) return false;
    return longer.compare(0, plain.size() - 1, plain, 0, plain.size() - 1) == 0 &&
           longer.compare(plain.size() - 1, 2, ", ") == 0;
}

}  // namespace

bool same_voucher(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return false;
    // Two caller's references tell two vouchers apart; a voucher sent once
    // with its reference and once without (typed on the entry page, or sent
    // by the pipeline without one, or by its number alone) is one voucher.
    if (a == b) return true;
    const std::string x = without_number_key(a), y = without_number_key(b);
    return x == y || adds_reference(x, y) || adds_reference(y, x);
}

std::optional<int> financial_year_start_of(std::string_view iso) {
    const auto d = util::parse_iso(iso);
    if (!d) return std::nullopt;
    const int y = static_cast<int>(d->year());
    return static_cast<unsigned>(d->month()) >= 4 ? y : y - 1;
}

bool date_corrected(std::string_view earlier, std::string_view now, bool numbered) {
    const auto a = util::parse_iso(earlier), b = util::parse_iso(now);
    if (!a || !b || *a == *b) return false;
    if (!numbered) return util::add_days(*a, 1) == *b;
    const auto ya = financial_year_start_of(earlier), yb = financial_year_start_of(now);
    return ya && yb && std::abs(*ya - *yb) <= 1;
}

bool date_corrected_identity(const std::string& earlier, const std::string& now) {
    if (earlier.empty() || now.empty()) return false;
    const Json a = util::parse_or_discarded(earlier), b = util::parse_or_discarded(now);
    if (!a.is_array() || !b.is_array() || a.size() < 5 || b.size() < 5) return false;
    const auto text = [](const Json& id, std::size_t i) { return id[i].is_string() ? id[i].get<std::string>() : std::string(); };
    if (text(a, 0) != text(b, 0)) return false;
    const std::string ref_a = own_reference(a), ref_b = own_reference(b);
    if (!ref_a.empty() && !ref_b.empty() && ref_a != ref_b) return false;
    const std::string number = util::trim(text(a, 3));
    if (number != util::trim(text(b, 3))) return false;
    if (!number.empty()) return date_corrected(text(a, 1), text(b, 1), true);
    return text(a, 2) == text(b, 2) && a[4] == b[4] && ref_a == ref_b && date_corrected(text(a, 1), text(b, 1), false);
}

bool linked_while_posting(const std::string& a, const std::string& b) {
    return same_voucher(a, b) || date_corrected_identity(a, b) || date_corrected_identity(b, a);
}

std::vector<Json> open_attempts(const std::string& company, const std::string& identity) {
    std::vector<Json> out;
    if (identity.empty()) return out;
    std::lock_guard lk(attempts::notes_lock());
    for (const auto& n : attempts::current().notes) {
        if (attempts::text_at(n, "company") != company) continue;
        const std::string& other = attempts::text_at(n, "identity");
        // A posted one of another date is a voucher of its own: one sent
        // again with its date corrected is so only while its outcome is open.
        if (same_voucher(other, identity) ||
            (attempts::text_at(n, "state") != "posted" && date_corrected_identity(other, identity)))
            out.push_back(n);
    }
    return out;
}

}  // namespace zandrel::entries
