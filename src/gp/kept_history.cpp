// The cost states kept at month starts: for each of the few copies asked
// last, the months its replays have passed under the copy's current state.
#include <list>
#include <map>
#include <mutex>

#include "gp/replay.hpp"

namespace zandrel::gp::detail {

namespace {

// The copies of a small group of companies stay kept side by side.
constexpr std::size_t kKeptCopies = 8;
// The latest month starts of a copy, enough for this month, the last one and
// a financial year from its first month; an older period replays the whole
// history. A state holds every open lot and waiting sale line, so keeping
// each month of a long history would cost more memory than it saves time.
constexpr std::size_t kKeptMonths = 15;

struct KeptCopy {
    std::string file, copy_state;
    std::map<std::string, std::shared_ptr<const History>> months;  // by the date each stands at
};

std::mutex kept_mu;
std::list<KeptCopy> kept_copies;  // the copy asked last first

// The copy's entry of this state, moved to the front; none when the copy is
// not kept or was kept under another state.
KeptCopy* find_copy(const std::string& file, const std::string& copy_state) {
    for (auto it = kept_copies.begin(); it != kept_copies.end(); ++it)
        if (it->file == file) {
            kept_copies.splice(kept_copies.begin(), kept_copies, it);
            KeptCopy& copy = kept_copies.front();
            return copy.copy_state == copy_state ? &copy : nullptr;
        }
    return nullptr;
}

}  // namespace

std::shared_ptr<const History> kept_history(const std::string& file, const std::string& copy_state,
                                            const std::string& from, std::string& as_of) {
    std::lock_guard lk(kept_mu);
    KeptCopy* copy = find_copy(file, copy_state);
    if (!copy) return nullptr;
    auto after = copy->months.upper_bound(from);
    if (after == copy->months.begin()) return nullptr;
    --after;
    as_of = after->first;
    return after->second;
}

bool history_wanted(const std::string& file, const std::string& copy_state, const std::string& as_of) {
    std::lock_guard lk(kept_mu);
    KeptCopy* copy = find_copy(file, copy_state);
    if (!copy) return true;
    if (copy->months.size() >= kKeptMonths && as_of < copy->months.begin()->first) return false;
    return !copy->months.count(as_of);
}

void keep_history(const std::string& file, const std::string& copy_state, const std::string& as_of,
                  std::shared_ptr<const History> history) {
    std::lock_guard lk(kept_mu);
    KeptCopy* copy = find_copy(file, copy_state);
    if (!copy) {
        // The copy's states under an older state of it are of no more use.
        if (!kept_copies.empty() && kept_copies.front().file == file) kept_copies.pop_front();
        kept_copies.push_front(KeptCopy{file, copy_state, {}});
        copy = &kept_copies.front();
        if (kept_copies.size() > kKeptCopies) kept_copies.pop_back();
    }
    copy->months.emplace(as_of, std::move(history));
    while (copy->months.size() > kKeptMonths) copy->months.erase(copy->months.begin());
}

}  // namespace zandrel::gp::detail
