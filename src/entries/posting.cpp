// Posting a draft to Tally: the import reply, the confirm operation and the
// entries log.
#include <cstdio>
#include <fstream>
#include <mutex>

#include "core/config.hpp"
#include "entries/entries.hpp"
#include "tally/tally_client.hpp"
#include "util/dates.hpp"
#include "util/files.hpp"
#include "util/log.hpp"
#include "util/regex.hpp"
#include "util/text.hpp"

namespace zandrel::entries {

// ---- the import reply ------------------------------------------------------------------------

Json parse_import_response(std::string_view text) {
    using util::Regex;
    static const Regex line_re("<LINEERROR>(.*?)</LINEERROR>", Regex::kIgnoreCase | Regex::kDotAll | Regex::kUnicodeClasses);
    static const Regex space_re("\\s+", Regex::kUnicodeClasses);
    auto num = [&](const char* tag) -> std::int64_t {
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
    r["created"] = num("CREATED");
    r["altered"] = num("ALTERED");
    r["errors"] = num("ERRORS");
    r["exceptions"] = num("EXCEPTIONS");
    r["ignored"] = num("IGNORED");
    r["line_errors"] = line_errors;
    r["last_vch_id"] = num("LASTVCHID");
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
    std::FILE* f = std::fopen(path.c_str(), "ab");
    if (!f) throw std::runtime_error("cannot open " + path.string());
    size_t n = std::fwrite(line.data(), 1, line.size(), f);
    int closed = std::fclose(f);
    if (n != line.size() || closed != 0) throw std::runtime_error("cannot write " + path.string());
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

// ---- confirm ---------------------------------------------------------------------------------------

DraftPtr confirm(tally::TallyClient& client, const std::string& draft_id) {
    DraftPtr d = STORE().get(draft_id);
    if (!d) throw EntryError("Draft not found (if the server restarted, please create it again)");
    if (d->status() == "done") throw EntryError("This entry is already posted to Tally");
    std::string found = d->begin_posting();
    if (found == "posting") throw EntryError("Entry is being posted to Tally\xe2\x80\xa6");
    if (found == "done") throw EntryError("This entry is already posted to Tally");

    std::string reply;
    Json result;
    try {
        reply = client.post(d->xml);
        result = parse_import_response(reply);
    } catch (const std::exception& e) {
        result = Json::object();
        result["ok"] = false;
        result["line_errors"] = Json::array({std::string(e.what())});
        result["created"] = 0;
        result["errors"] = 1;
    }
    d->finish_posting(result);

    Json rec = Json::object();
    rec["at"] = util::local_time_text("%Y-%m-%dT%H:%M:%S");
    rec["company"] = d->company;
    rec["draft"] = d->id;
    rec["title"] = d->title;
    rec["ok"] = result.value("ok", false);
    rec["result"] = result;
    rec["xml"] = d->xml;
    rec["tally_reply"] = util::cp_cut(util::sanitize_utf8(reply), 4000);
    try {
        append_log(util::dump(rec, util::kCompact) + "\n");
    } catch (const std::exception& e) {
        // Tally has answered: the outcome stands, or a caller would post again.
        console_log(std::string("[entry] could not write the entries log: ") + e.what());
    }
    return d;
}

}  // namespace zandrel::entries
