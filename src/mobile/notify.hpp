#pragma once
// Push notifications for the paired phones: the three item families (new
// change-watch events, payment reminders newly waiting for approval, the
// day's statutory dues) and the notifier that collects them every minute and
// pushes them through the relay.
//
// The state record (notify_state.json in the data folder) keeps what each
// family has handled: `cctv_id` (highest change-watch event id seen),
// `rem_ids` (ids of the reminders waiting at the last look, as texts, sorted)
// and `due_day` (the date the dues were last looked at). Each family reads
// and updates only its own key; unknown keys survive every tick.
//
// Threads: the families and `Notifier::tick` run on the notifier's one thread
// ("kivo-z-notify"); a tick holds the module lock from loading the state file
// to saving it. Tests call them directly.
#include <array>
#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "util/json.hpp"

namespace zandrel::core {
class AppContext;
}
namespace zandrel::mobile {
class Mobile;
}

namespace zandrel::notify {

using TimePoint = std::chrono::system_clock::time_point;
// Lower-cased names of the companies open for phones; none means every company.
using Allowed = std::optional<std::set<std::string>>;

// The local hour from which the day's dues are announced.
inline constexpr int kDueHour = 9;
// Days left on which an open due is announced before or on its date ...
inline constexpr std::array<int, 3> kDueDays{3, 1, 0};
// ... and after it (negative: days past the date).
inline constexpr std::array<int, 3> kLateDays{-1, -3, -7};

// ---- item families -------------------------------------------------------------

// New change-watch events of high or medium risk (at most 200 looked at),
// read from cctv.sqlite of the change watch. The first look only sets the
// marker. Raises what opening or reading the database raises.
Json cctv_items(Json& st, const Allowed& allowed);

// The reminders newly waiting for approval, summed up in at most one item.
// `view` gives the reminder queue's view (its `open` list is read).
Json reminder_items(Json& st, const std::function<Json()>& view);
// The same over the phone companion's reminder scheduler (no items without one).
Json reminder_items(Json& st, const mobile::Mobile& mob);

// The dues three days, one day and zero days ahead and one, three and seven
// days late, looked at once a day from kDueHour. `dues` gives the dues of all
// synced companies (the compliance calendar); while there is no such service
// (an empty function) the family gives nothing and leaves `due_day` alone.
Json due_items(Json& st, const std::function<Json()>& dues, const Allowed& allowed,
               std::optional<TimePoint> now = std::nullopt);
// The same over the compliance service of mobile/services.hpp (none yet: no items).
Json due_items(Json& st, core::AppContext& app, const Allowed& allowed, std::optional<TimePoint> now = std::nullopt);

namespace detail {
// Whole rupees with Indian grouping, "-" before the rupee sign for a value
// below zero, "" for a value that is not a number (a number, a text holding a
// number, or null).
std::string rupees_of(const Json& v);
}  // namespace detail

// ---- the notifier --------------------------------------------------------------

class Notifier {
public:
    Notifier(core::AppContext& app, mobile::Mobile& mob);

    // Starts the "kivo-z-notify" thread: a first tick after 30 s, then one
    // 60 s after each tick ends, until the application's stop event is set.
    void start();

    // One tick: skipped (0) while the companion is off or no relay address is
    // set; else loads the state, collects, pushes the items in one relay call
    // and saves the state. Returns the number of items offered. Raises when
    // the push is refused or fails, or when the state cannot be saved.
    int tick(std::optional<TimePoint> now = std::nullopt);

    // The new items of the three families, in the order change watch,
    // reminders, dues. A family's failure is recorded in `error`.
    Json collect(Json& st, std::optional<TimePoint> now = std::nullopt);

    struct Status {
        std::string last;   // local time of the last successful push
        long long sent = 0; // the relay's `sent` counts added up
        std::string error;  // the last failure, at most 200 characters
    };
    Status status() const;

    // Seams for tests: the first wait and the wait between ticks (seconds).
    double first_wait = 30;
    double wait = 60;

private:
    void loop_();
    void set_error_(const std::string& msg);

    core::AppContext& app_;
    mobile::Mobile& mob_;
    mutable std::mutex status_mu_;
    Status status_;
};

// The state file and its reading and writing (the caller holds the lock).
std::filesystem::path state_file();
Json load_state();
void save_state(const Json& st);
std::mutex& module_lock();

}  // namespace zandrel::notify
