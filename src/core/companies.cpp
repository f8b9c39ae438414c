/*
 * Keeps a JSON list of the companies a person has removed and answers whether a name is on it.
 * Removing a company deletes its copy files, takes it out of the configured companies and puts it
 * on the list; adding it back undoes the last two, and the data has to be read again by a sync.
 * Names are compared without regard to case. A removal holds the sync lock from start to finish,
 * while both operations take the list mutex just around their read, change and write of the list
 * file.
 */
#include "core/companies.hpp"

#include <system_error>

#include "core/config.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/errors.hpp"
#include "util/text.hpp"

namespace zandrel::companies {

fs::path list_file(const fs::path& data_dir) { return data_dir / "companies_removed.json"; }
fs::path list_file() { return list_file(config::data_dir()); }

std::vector<std::string> removed(const fs::path& data_dir) {
    std::vector<std::string> out;
    std::optional<std::string> text;
    try {
        text = util::read_file(list_file(data_dir));
    } catch (const std::exception&) {
        // A list that cannot be read counts as empty, so no company is treated as removed.
        return out;
    }
    if (!text) return out;
    Json value = util::parse_or_discarded(*text);
    if (!value.is_array()) return out;  // also a parse failure (discarded)
    // An entry that is not a string is kept as its JSON text, so the number 12 becomes "12"
    // instead of failing the whole list.
    for (const auto& v : value) out.push_back(v.is_string() ? v.get<std::string>() : util::dump(v));
    return out;
}

std::vector<std::string> removed() { return removed(config::data_dir()); }

bool is_removed(std::string_view name, const std::vector<std::string>& list) {
    // Only the asked name is trimmed, since remove stores names already trimmed: " Acme " matches
    // a stored "ACME".
    const std::string key = util::lower(util::trim(name));
    for (const auto& entry : list)
        if (util::lower(entry) == key) return true;
    return false;
}

bool is_removed(std::string_view name, const fs::path& data_dir) { return is_removed(name, removed(data_dir)); }
bool is_removed(std::string_view name) { return is_removed(name, removed()); }

// ---- removing and adding back ------------------------------------------------

namespace {

// Orders the read, change and write of the list file by remove and add_back.
std::mutex& list_mutex() {
    static std::mutex m;
    return m;
}

bool same_name(const std::string& a, const std::string& b) { return util::lower(a) == util::lower(b); }

// Drops every entry equal but for case, so duplicates go together.
std::vector<std::string> without(const std::vector<std::string>& names, const std::string& name) {
    std::vector<std::string> out;
    for (const auto& n : names)
        if (!same_name(n, name)) out.push_back(n);
    return out;
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
    for (const auto& n : names)
        if (same_name(n, name)) return true;
    return false;
}

void write_list(const fs::path& data_dir, const std::vector<std::string>& names) {
    util::write_atomic(list_file(data_dir), detail::list_text(names));
}

// The configured companies, in memory first and then in config.ini.
void set_cfg_companies(config::Config& cfg, const std::vector<std::string>& names) {
    cfg.companies = names;
    config::update_ini(cfg.path, "tally", {{"company", util::join(names, ", ")}});
}

}  // namespace

std::string detail::list_text(const std::vector<std::string>& names) {
    Json list = Json::array();
    for (const auto& n : names) list.push_back(n);
    return util::dump(list, util::kIndent1);
}

Json remove(Env& env, std::string_view raw_name) {
    const std::string name = util::trim(raw_name);
    if (name.empty()) throw ValidationError("Choose the company");
    // Held until return, so a sync taking this lock cannot write the copy again between its
    // deletion and the list entry.
    std::unique_lock<std::timed_mutex> sync(env.sync_lock, std::defer_lock);
    if (!sync.try_lock_for(env.sync_wait)) throw ValidationError("A sync is running - try again in a minute");
    if (env.settle_copy) env.settle_copy(name);

    for (const auto& file : env.copy_files(name)) {
        std::error_code ec;
        if (!fs::exists(file, ec)) continue;
        // False without an error code means the file vanished after the check, which is fine. A
        // real error stops here, before config.ini and the list change; a retry skips files
        // already gone.
        if (!fs::remove(file, ec) && ec)
            throw ValidationError("The company's data is in use right now - close other Kivo AI pages and try again");
    }
    std::vector<std::string> configured = env.cfg.companies.get();
    if (holds(configured, name)) set_cfg_companies(env.cfg, without(configured, name));
    {
        std::lock_guard<std::mutex> g(list_mutex());
        // Taking the name out first avoids duplicates and keeps the newest spelling: ["ACME",
        // "Beta"] with "Acme" removed becomes ["Beta", "Acme"].
        auto list = without(removed(env.data_dir), name);
        list.push_back(name);
        write_list(env.data_dir, list);
    }
    if (env.forget_watch) env.forget_watch(name);
    return Json{{"ok", true},
                {"message", "Removed \xE2\x9C\x93 " + name +
                                " \xE2\x80\x93 its data on this PC is deleted and it will not sync. Nothing changed in Tally."}};
}

Json add_back(Env& env, std::string_view raw_name) {
    const std::string name = util::trim(raw_name);
    std::vector<std::string> configured = env.cfg.companies.get();
    // An empty configured list means every open company, so it stays empty; adding one name would
    // narrow it to that company. ["A"] becomes ["A", "B"].
    const bool join_configured = !configured.empty() && !holds(configured, name);
    {
        std::lock_guard<std::mutex> g(list_mutex());
        auto list = removed(env.data_dir);
        if (!holds(list, name)) throw ValidationError("That company is not in the removed list");
        // config.ini splits the company list at commas: such a name would
        // come back as two companies, neither of them this one.
        if (join_configured && name.find(',') != std::string::npos)
            throw ValidationError("A company name with a comma cannot be added to the companies chosen in config.ini - "
                                  "empty the company list there (every company open in Tally is then read) and try again");
        write_list(env.data_dir, without(list, name));
    }
    if (join_configured) {
        configured.push_back(name);
        set_cfg_companies(env.cfg, configured);
    }
    // Comes after both writes, so the requested sync does not find the name still removed.
    if (env.sync_soon) env.sync_soon();
    return Json{{"ok", true},
                {"message", "Added back \xE2\x9C\x93 " + name + " \xE2\x80\x93 keep it open in Tally; its data is being read now"}};
}

}  // namespace zandrel::companies
