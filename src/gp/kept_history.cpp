// The cost states kept at month starts, per state of a copy: the few copies
// asked last, each with the months its replays have passed.
#include <list>
#include <map>
#include <mutex>

#include "gp/replay.hpp"

namespace zandrel::gp::detail {

namespace {

// A copy changes state at each sync, and each state has its own months; the
// copies of a small group of companies stay kept side by side.
constexpr std::size_t kKeptCopies = 8;

struct KeptCopy {
    std::string copy_state;
    std::map<std::string, std::shared_ptr<const History>> months;  // by the date each stands at
};

std::mutex kept_mu;
std::list<KeptCopy> kept_copies;  // the copy asked last first

// The copy's entry, moved to the front; none when it is not kept.
KeptCopy* find_copy(const std::string& copy_state) {
    for (auto it = kept_copies.begin(); it != kept_copies.end(); ++it)
        if (it->copy_state == copy_state) {
            kept_copies.splice(kept_copies.begin(), kept_copies, it);
            return &kept_copies.front();
        }
    return nullptr;
}

}  // namespace

std::shared_ptr<const History> kept_history(const std::string& copy_state, const std::string& from,
                                            std::string& as_of) {
    std::lock_guard lk(kept_mu);
    KeptCopy* copy = find_copy(copy_state);
    if (!copy) return nullptr;
    auto after = copy->months.upper_bound(from);
    if (after == copy->months.begin()) return nullptr;
    --after;
    as_of = after->first;
    return after->second;
}

bool history_wanted(const std::string& copy_state, const std::string& as_of) {
    std::lock_guard lk(kept_mu);
    KeptCopy* copy = find_copy(copy_state);
    return !copy || !copy->months.count(as_of);
}

void keep_history(const std::string& copy_state, const std::string& as_of, std::shared_ptr<const History> history) {
    std::lock_guard lk(kept_mu);
    KeptCopy* copy = find_copy(copy_state);
    if (!copy) {
        kept_copies.push_front(KeptCopy{copy_state, {}});
        copy = &kept_copies.front();
        if (kept_copies.size() > kKeptCopies) kept_copies.pop_back();
    }
    copy->months.emplace(as_of, std::move(history));
}

}  // namespace zandrel::gp::detail
