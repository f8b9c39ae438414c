// Saved party mobiles and the reminder sent log.
#include <atomic>
#include <mutex>

#include "core/config.hpp"
#include "receivables/business.hpp"
#include "receivables/state_file.hpp"
#include "util/dates.hpp"
#include "util/text.hpp"
#include "util/records_changed.hpp"

namespace zandrel::business {
namespace {

// One lock for each file, held across the read, the change and the write. Without it two saves
// could start from the same old object, and the later write would drop the earlier change.
std::mutex mobiles_mu;
std::mutex sent_mu;
// Counts finished writes of both files together. It is atomic because the two files have separate
// locks and party_files_writes takes neither.
std::atomic<std::uint64_t> writes{0};

std::filesystem::path mobiles_path() { return config::data_dir() / "party_mobiles.json"; }
std::filesystem::path sent_path() { return config::data_dir() / "reminders_sent.json"; }

// Sets company -> party -> value, keeping the places of existing keys.
void put(Json& all, const std::string& company, const std::string& party, const std::string& value) {
    Json& inner = all[company];
    // A new company starts as null, and a stored value of another type could not be indexed by
    // party, so either becomes an empty object.
    if (!inner.is_object()) inner = Json::object();
    inner[party] = value;
}

}  // namespace

std::filesystem::path mobiles_file() { return mobiles_path(); }
std::filesystem::path sent_log_file() { return sent_path(); }
std::uint64_t party_files_writes() { return writes.load(); }

Json load_mobiles() { return read_state(mobiles_path()); }
Json load_sent_log() { return read_state(sent_path()); }

std::string save_mobile(const std::string& company, const std::string& party, const std::string& mobile) {
    {
        std::lock_guard<std::mutex> g(mobiles_mu);
        Json all = read_state_for_update(mobiles_path());
        put(all, company, party, util::trim(mobile));
        write_state(mobiles_path(), all);
        ++writes;
    }
    // Called after the block has released mobiles_mu, so work started from here does not run under
    // that lock.
    util::records_changed();
    // The file keeps the trimmed text as typed; the caller gets the result of clean_mobile, which
    // may differ.
    return clean_mobile(mobile);
}

std::string mark_sent(const std::string& company, const std::string& party) {
    std::lock_guard<std::mutex> g(sent_mu);
    Json all = read_state_for_update(sent_path());
    std::string at = util::local_time_text("%Y-%m-%d %H:%M");
    put(all, company, party, at);
    write_state(sent_path(), all);
    ++writes;
    return at;
}

}  // namespace zandrel::business
