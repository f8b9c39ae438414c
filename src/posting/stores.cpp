// The pipeline's stores: the name map, the posted register and the inbox,
// with the module lock that the writers of the first two hold.
#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/config.hpp"
#include "core/data_folder.hpp"
#include "entries/attempts.hpp"
#include "posting/posting.hpp"
#include "posting/posting_internal.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/json_bounded.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace zandrel::posting {

namespace {
core::DataFolder& data_folder() {
    static core::DataFolder folder;
    return folder;
}
}  // namespace

// A std::mutex is not recursive: code that holds it must not call set_map, mark_posted,
// reserve_ref, forget_ref or release_ref, which lock it themselves.
std::mutex& module_lock() {
    static std::mutex m;
    return m;
}

void set_data_dir(const fs::path& dir) { data_folder().set(dir); }

fs::path data_dir() { return data_folder().get(); }
fs::path map_file() { return data_dir() / "json_map.json"; }
fs::path posted_file() { return data_dir() / kPostedFile; }
fs::path inbox_dir() { return data_dir() / "json_inbox"; }

const std::vector<std::pair<std::string, std::string>> kMapKinds{
    {"ledger", "Ledger"}, {"item", "Stock item"}, {"voucher_type", "Voucher type"}, {"group", "Group"}};

bool is_map_kind(std::string_view kind) {
    for (const auto& [k, l] : kMapKinds)
        if (k == kind) return true;
    return false;
}

std::string kind_label(std::string_view kind) {
    for (const auto& [k, l] : kMapKinds)
        if (k == kind) return l;
    return "";
}

bool is_item_base(std::string_view b) {
    return b == "Sales" || b == "Purchase" || b == "Credit Note" || b == "Debit Note" || b == "Sales Order" ||
           b == "Purchase Order";
}
bool is_items_dr(std::string_view b) { return b == "Purchase" || b == "Credit Note" || b == "Purchase Order"; }

// ---- reading and writing --------------------------------------------------------------------

namespace {

// The parsed store; nullopt when it is missing or unreadable (`exists` tells
// which), or when its bytes are no JSON text (`exists` true).
std::optional<Json> parse_store(const fs::path& path, bool& exists) {
    std::error_code ec;
    exists = fs::is_regular_file(path, ec);
    auto bytes = util::read_file(path);
    if (!bytes) {
        exists = false;
        return std::nullopt;
    }
    // Text that starts with a UTF-8 byte order mark counts as damaged, just as invalid UTF-8 does,
    // and never reaches the parser.
    if (bytes->rfind("\xEF\xBB\xBF", 0) == 0 || !util::valid_utf8(*bytes)) return std::nullopt;
    try {
        return util::parse_json(*bytes);
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// For readers: a damaged file gives the default without a log line and stays where it is. Code
// that will write the store back uses read_store_for_write instead.
Json read_store(const fs::path& path, const Json& dflt) {
    bool exists = false;
    auto v = parse_store(path, exists);
    return v ? *v : dflt;
}

// For callers that go on to write the same path. Damaged content is put aside and logged first,
// because the write that follows would otherwise replace it.
Json read_store_for_write(const fs::path& path, const Json& dflt) {
    bool exists = false;
    auto v = parse_store(path, exists);
    if (v) return *v;
    if (exists) {
        fs::path aside = util::keep_aside(path);
        console_log("[json_post] " + path.filename().string() + " could not be read; kept as " +
                          aside.filename().string());
    }
    return dflt;
}

void write_store(const fs::path& path, const Json& data) {
    // The data folder may not exist before the first save.
    fs::create_directories(path.parent_path());
    util::write_json_state(path, data);
}

// ---- name map --------------------------------------------------------------------------------------

namespace {

// Builds an object with exactly the kinds of kMapKinds. A kind that is missing or is not an object
// becomes an empty object, and other top-level keys are dropped. set_map can therefore index by
// kind and treat the result as an object.
Json map_from(const Json& file) {
    Json out = Json::object();
    for (const auto& [k, label] : kMapKinds) {
        Json v = Json::object();
        if (file.is_object()) {
            auto it = file.find(k);
            if (it != file.end() && it->is_object()) v = *it;
        }
        out[k] = std::move(v);
    }
    return out;
}

}  // namespace

Json get_map() { return map_from(read_store(map_file(), Json::object())); }

// Adds, replaces or removes one mapping and returns the whole map. An empty `dst` removes the
// entry, and removing one that is not there changes nothing. The inputs are checked before the
// lock is taken and before the file is read.
Json set_map(const Json& kind, const Json& src, const Json& dst) {
    if (!kind.is_string() || !is_map_kind(kind.get<std::string>())) throw ValidationError("Wrong mapping type");
    std::string s = blank(src) ? std::string() : util::trim(display_text(src));
    if (s.empty()) throw ValidationError("Name is empty");
    std::string target = blank(dst) ? std::string() : util::trim(display_text(dst));
    // Held from the read to the write, so that two saves at once cannot lose each other's entry.
    std::lock_guard lk(module_lock());
    Json m = map_from(read_store_for_write(map_file(), Json::object()));
    Json& kmap = m[kind.get<std::string>()];
    // The resolver looks names up in lower case, so "CASH" has to be stored under "cash" to be
    // found.
    std::string key = nkey(std::string_view(s));
    if (!target.empty())
        kmap[key] = target;
    else
        kmap.erase(key);
    write_store(map_file(), m);
    return m;
}

// ---- posted register ------------------------------------------------------------------------------------

Json posted(const std::string& company) {
    // Takes no lock, because reserve_ref calls this while it holds the module lock. The result is
    // a copy, and an absent or misshapen register or company gives an empty object.
    Json reg = read_store(posted_file(), Json::object());
    if (!reg.is_object()) return Json::object();
    auto it = reg.find(company);
    return it != reg.end() && it->is_object() ? *it : Json::object();
}

// Replaces whatever record the reference had. Whether the new one counts as finished depends on
// `info`: with a "state" field it is an open intent, without one it is settled.
void mark_posted(const std::string& company, const std::string& ref, const Json& info) {
    std::lock_guard lk(module_lock());
    Json reg = read_store_for_write(posted_file(), Json::object());
    if (!reg.is_object()) reg = Json::object();
    Json& c = reg[company];
    // A company seen for the first time is null here, and indexing a value of another type, such
    // as a list, by a text key would throw.
    if (!c.is_object()) c = Json::object();
    c[ref] = info;
    write_store(posted_file(), reg);
}

// Gives at most `n` finished postings, newest first. Open intents are filtered out before the
// sort, so they do not use up places.
Json recent_posted(const std::string& company, std::size_t n) {
    Json recs = posted(company);
    std::vector<std::pair<std::string, Json>> items;
    for (auto& [ref, rec] : recs.items())
        if (settled(rec)) items.emplace_back(ref, rec);
    // A record without an "at" text gives an empty string, which sorts after every dated one. The
    // comparison is on text, so it follows time as long as the texts share one year-first format.
    auto at = [](const Json& r) {
        return r.is_object() && r.contains("at") && r["at"].is_string() ? r["at"].get<std::string>() : std::string();
    };
    std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) { return at(a.second) > at(b.second); });
    Json out = Json::array();
    for (size_t i = 0; i < items.size() && i < n; ++i) {
        Json item = Json::object();
        item["ref_id"] = items[i].first;
        // The record's fields are copied after "ref_id", so a field of that same name in the
        // record would replace it. A record that is not an object yields an item with its
        // reference alone.
        if (items[i].second.is_object())
            for (auto& [k, v] : items[i].second.items()) item[k] = v;
        out.push_back(std::move(item));
    }
    return out;
}

// ---- a restore --------------------------------------------------------------------------------

namespace {

// Merges the register `from` into `into`: a reference `into` lacks is added,
// a finished posting replaces an open intent, and two open intents keep the
// attempts of both.
void merge_register(Json& into, const Json& from) {
    // A settled record in `into` is never changed: when both sides are settled, the one in `into`
    // stays.
    if (!into.is_object()) into = Json::object();
    if (!from.is_object()) return;
    for (const auto& [company, refs] : from.items()) {
        if (!refs.is_object()) continue;
        Json& mine = into[company];
        if (!mine.is_object()) mine = Json::object();
        for (const auto& [ref, rec] : refs.items()) {
            auto it = mine.find(ref);
            // Covers two cases: the reference is new to `into`, or `into` has it open while `from`
            // has it finished. Taking the finished record keeps a posted voucher from being
            // treated as still undecided.
            if (it == mine.end() || (settled(rec) && !settled(*it))) {
                mine[ref] = rec;
            } else if (!settled(rec) && !settled(*it) && rec.is_object() && it->is_object()) {
                // Joins the two lists without repeats: [a, b] here and [b, c] in `from` give [a,
                // b, c]. The other fields of the open intent stay as `into` has them.
                Json sends = it->value("sends", Json::array());
                if (!sends.is_array()) sends = Json::array();
                for (const Json& s : rec.value("sends", Json::array()))
                    if (std::find(sends.begin(), sends.end(), s) == sends.end()) sends.push_back(s);
                (*it)["sends"] = std::move(sends);
            }
        }
    }
}

// The register as a merge reads it: a damaged one counts as none here and
// is left where it is.
Json register_at(const fs::path& path) {
    // An empty path stands for no register at all.
    if (path.empty()) return Json::object();
    Json v = read_store(path, Json::object());
    return v.is_object() ? v : Json::object();
}

}  // namespace

// Runs `replace`, which may swap the data files, then merges back what was known before it and
// returns lines of text about what was kept. The work runs inside the callback given to
// attempts::keep_across, whose notes supply the entries for those lines. `replace` must not call a
// function here that takes the module lock, since it is held throughout.
std::vector<std::string> keep_known_across(const std::function<void()>& replace) {
    std::size_t kept = 0;
    auto notes = entries::attempts::keep_across([&] {
        // Held from the snapshot to the merge, so no reference can be marked, forgotten or
        // reserved in between and then be missed.
        std::lock_guard lk(module_lock());
        const Json before = register_at(posted_file());
        // Counts all settled references of the old register, including those the restored one also
        // has. settled() adds 1 or 0.
        for (const auto& [company, refs] : before.items())
            if (refs.is_object())
                for (const auto& [ref, rec] : refs.items()) kept += settled(rec);
        auto merge = [&] {
            Json now = read_store_for_write(posted_file(), Json::object());
            // A copy to compare with, so that the file is rewritten only when the merge added
            // something.
            const Json restored = now;
            merge_register(now, before);
            if (now != restored) write_store(posted_file(), now);
        };
        // The merge also runs when `replace` throws, because the register may already have been
        // replaced by then. The exception then goes on to the caller.
        try {
            replace();
        } catch (...) {
            merge();
            throw;
        }
        merge();
    });
    std::vector<std::string> lines;
    if (!notes.open.empty())
        lines.push_back("Kept open from before the restore, to be looked for in Tally before they are sent again: " +
                        util::join(notes.open, ", "));
    // Counted, not named: they are every voucher posted in the last days.
    std::vector<std::string> known;
    // The ending follows the number: 1 gives "1 posted entry", 3 gives "3 posted entries".
    if (const std::size_t n = notes.posted.size(); n > 0)
        known.push_back(std::to_string(n) + " posted entr" + (n == 1 ? "y" : "ies"));
    if (kept > 0) known.push_back(std::to_string(kept) + " posted reference" + (kept == 1 ? "" : "s"));
    if (!known.empty())
        lines.push_back("Kept from before the restore, known to be in Tally and not sent again: " + util::join(known, " and "));
    return lines;
}

// The same merge between two register files: `live` keeps its own records and gains from `before`
// what it lacks. It takes no lock itself, and `live` is written only if something changed.
void carry_posted(const fs::path& before, const fs::path& live) {
    Json now = register_at(live);
    const Json old = register_at(before);
    Json merged = now;
    merge_register(merged, old);
    if (merged != now) write_store(live, merged);
}

// ---- references in flight ---------------------------------------------------------------------------------

namespace {
// The references being worked on right now, guarded by module_lock(). They live in memory, so a
// restart empties the set; what survives a restart is the open intent in the posted register.
std::set<std::pair<std::string, std::string>>& in_flight() {
    static std::set<std::pair<std::string, std::string>> s;
    return s;
}
}  // namespace

// A "state" field marks an open intent. Anything else is settled, even a record that is not an
// object, so a record of unexpected shape blocks a second posting rather than allowing it.
bool settled(const Json& record) { return !(record.is_object() && record.contains("state")); }

// Claims a reference for one caller. `ok` and `check` put it in flight, so the caller has to end
// with release_ref, or later calls get `busy` until the process ends. `busy` and `posted` claim
// nothing. `check` means an earlier intent is still open.
Reservation reserve_ref(const std::string& company, const std::string& ref) {
    std::lock_guard lk(module_lock());
    // Tested before the register, since a reference in flight may already have an open intent
    // there and would otherwise be handed out twice as `check`.
    if (in_flight().count({company, ref})) return Reservation::busy;
    Json done = posted(company);
    bool open = done.contains(ref) && !settled(done[ref]);
    if (done.contains(ref) && !open) return Reservation::posted;
    in_flight().insert({company, ref});
    return open ? Reservation::check : Reservation::ok;
}

// Drops the record of a reference, settled or open, after which reserve_ref can answer `ok` for
// it. The claim in flight is separate and still needs release_ref.
void forget_ref(const std::string& company, const std::string& ref) {
    std::lock_guard lk(module_lock());
    Json reg = read_store_for_write(posted_file(), Json::object());
    // With nothing to remove, it returns without writing. This also keeps reg[company] below from
    // adding an empty company.
    if (!reg.is_object() || !reg.contains(company) || !reg[company].is_object()) return;
    reg[company].erase(ref);
    write_store(posted_file(), reg);
}

void release_ref(const std::string& company, const std::string& ref) {
    std::lock_guard lk(module_lock());
    in_flight().erase({company, ref});
}

// ---- inbox ----------------------------------------------------------------------------------------------------

namespace {

// An id becomes part of a file name under the inbox folder, so dots and slashes are refused:
// "../x" fails on its first character.
bool valid_id(const std::string& iid) {
    if (iid.empty()) return false;
    bool ok = true;
    util::for_each_codepoint(iid, [&](char32_t cp) {
        if (!(cp == '_' || cp == '-' || util::is_alnum_cp(cp))) ok = false;
        return ok;
    });
    return ok;
}

// An item is written on one line and refused past this size: indented, a
// nested payload grows by its depth on every line, so a small delivery could
// fill the disk. A delivery takes at most 25 MB as received, and on one line
// it stays about that size.
constexpr std::size_t kMaxStoredItem = 64u << 20;

void write_item(const std::string& iid, const Json& item) {
    // The text is made before any file is touched, so an item that is too large leaves a stored
    // one as it was.
    auto text = util::dump_within(item, util::kCompact, kMaxStoredItem);
    if (!text) throw EntryError("This data is too large to keep in the Inbox");
    fs::create_directories(inbox_dir());
    util::write_atomic(inbox_dir() / (iid + ".json"), *text);
}

// Takes the item by value: the caller's copy keeps its payload, and inbox_list moves its item in
// to avoid copying a large one.
Json without_payload(Json item) {
    if (item.is_object()) item.erase("payload");
    return item;
}

}  // namespace

namespace {

// The payload as the inbox takes it: normalized, every record a record of
// fields (a list of numbers or texts is no voucher and would sit as
// "pending" with nothing a user could post). EntryError otherwise.
Json delivery_of(const Json& payload) {
    // Used by both inbox_add and check_inbox_item, so that a new delivery and a stored item are
    // held to the same rules.
    Json n = normalize(payload);
    for (const char* list : {"ledgers", "vouchers"}) {
        const Json& records = n[list];
        for (std::size_t i = 0; i < records.size(); ++i)
            if (!records[i].is_object())
                throw EntryError(std::string("Record ") + std::to_string(i + 1) + " of '" + list +
                                 "' is not a record of fields");
    }
    return n;
}

bool inbox_status(const std::string& status) {
    return status == "pending" || status == "posted" || status == "partial" || status == "rejected";
}

}  // namespace

// Checks that an item file looks as inbox_add would have written it, and throws EntryError at the
// first mismatch. The messages start with "it" or "its", so that a caller can put them after the
// name of the file. A change to the fields inbox_add writes has to be matched here.
void check_inbox_item(const std::string& file_name, const Json& item) {
    if (!item.is_object()) throw EntryError("it is not a record");
    // A missing id comes back as null and fails the text test, so it gets the same message as a
    // wrong one.
    const Json id = item.value("id", Json());
    if (!id.is_string() || !valid_id(id.get<std::string>()) || file_name != id.get<std::string>() + ".json")
        throw EntryError("its id does not match its file name");
    for (const char* key : {"received", "source", "status"})
        if (!item.value(key, Json()).is_string()) throw EntryError(std::string("it has no '") + key + "' text");
    if (!inbox_status(item.at("status").get<std::string>())) throw EntryError("its status is not one the Inbox gives");
    if (!item.contains("payload")) throw EntryError("it holds no data");
    // Company and counts are worked out afresh from the payload rather than taken from the item.
    // With 2 ledgers and 3 vouchers, the counts must be exactly {"ledgers": 2, "vouchers": 3}.
    Json n = delivery_of(item.at("payload"));
    if (item.value("company", Json()) != n["company"]) throw EntryError("its company is not the one its data names");
    if (item.value("counts", Json()) != Json{{"ledgers", n["ledgers"].size()}, {"vouchers", n["vouchers"].size()}})
        throw EntryError("its counts are not those of its data");
    // The same format and limit as write_item, so an item that passes can be saved again when its
    // status changes.
    if (!util::dump_within(item, util::kCompact, kMaxStoredItem)) throw EntryError("it is too large to keep in the Inbox");
}

// The normalized copy serves to check the delivery and to fill company, counts and source. What is
// stored as "payload" is the delivery as it was received.
Json inbox_add(const Json& payload, const std::string& source) {
    Json n = delivery_of(payload);
    // Read once, so that the id and the "received" time agree even when the second changes between
    // them.
    auto now = util::now();
    // An id looks like 20250401093015-a1b2c3. The time in front makes names sort by arrival, which
    // inbox_list relies on, and the six characters at the end tell apart deliveries of the same
    // second.
    std::string iid = util::local_time_text("%Y%m%d%H%M%S", now) + "-" + util::uuid4_hex().substr(0, 6);
    Json item = Json::object();
    item["id"] = iid;
    item["received"] = util::local_time_text("%Y-%m-%dT%H:%M:%S", now);
    std::string src = n["source"].get<std::string>();
    // A source named in the data itself wins over the one the caller passes.
    item["source"] = src.empty() ? source : src;
    item["company"] = n["company"];
    item["counts"] = Json{{"ledgers", n["ledgers"].size()}, {"vouchers", n["vouchers"].size()}};
    item["status"] = "pending";
    item["payload"] = payload;
    write_item(iid, item);
    return item;
}

Json inbox_list(std::size_t limit) {
    Json out = Json::array();
    std::error_code ec;
    fs::path dir = inbox_dir();
    if (!fs::is_directory(dir, ec)) return out;
    std::vector<std::string> names;
    // Uses the error-code forms, so a failure part way ends the listing with the names found so
    // far instead of throwing.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    // Sorting through reverse iterators gives descending order, so the newest ids come first.
    std::sort(names.rbegin(), names.rend());
    // Cut before any file is opened, so at most `limit` items are read and parsed, however full
    // the folder is.
    if (names.size() > limit) names.resize(limit);
    for (const auto& name : names) {
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        // A file that is damaged, or gone since the listing, gives null and is passed over, so one
        // bad item does not hide the rest.
        Json item = read_store(dir / name, nullptr);
        if (!item.is_object() || item.empty()) continue;
        out.push_back(without_payload(std::move(item)));
    }
    return out;
}

Json inbox_get(const std::string& iid) {
    // Checked before the id goes into a path.
    if (!valid_id(iid)) throw ValidationError("Wrong inbox id");
    Json item = read_store(inbox_dir() / (iid + ".json"), nullptr);
    // Missing, damaged and empty items all get this one answer, since read_store does not tell
    // them apart.
    if (!item.is_object() || item.empty()) throw ValidationError("This data was not found in the Inbox");
    return item;
}

Json inbox_set(const std::string& iid, const std::string& status) {
    // Both arguments are checked before the hold is taken, and the id has to be valid before a
    // path is made from it.
    if (!inbox_status(status)) throw ValidationError("Wrong status");
    if (!valid_id(iid)) throw ValidationError("Wrong inbox id");
    // Read and written under one hold: a restore may have the item aside,
    // and the change waits for it like any save instead of finding nothing.
    const std::shared_ptr<void> held = util::hold_for_save(inbox_dir() / (iid + ".json"));
    Json item = inbox_get(iid);
    item["status"] = status;
    write_item(iid, item);
    return item;
}

}  // namespace zandrel::posting
