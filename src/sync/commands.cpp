#include "sync/commands.hpp"

#include <mutex>

#include "platform/heap.hpp"
#include "sync/syncer.hpp"
#include "util/json.hpp"

namespace zandrel::sync {

namespace {
// About what a re-sync of a thousand changed vouchers fills on the thread
// that writes the copy (the change watch's is made ready as it starts). A
// run of a few vouchers needs less; making the rest ready costs a
// millisecond or two.
constexpr std::size_t kWriterHeap = 24u << 20;
}  // namespace

int sync_command(const config::Config& cfg, bool full, std::ostream& out, bool own_process) {
    if (own_process) platform::ready_heap(kWriterHeap);
    // The engine's lines go to the same stream as the result, in order: the
    // change watch, which logs from behind the runs, is over before the
    // result is written.
    std::mutex mu;
    Syncer syncer(cfg, [&out, &mu](const std::string& line) {
        std::lock_guard lk(mu);
        out << line << '\n' << std::flush;
    });
    syncer.own_process = own_process;
    SyncResult result = syncer.sync_all(full);
    syncer.settle();
    out << util::dump(result.to_json(), util::kIndent2) << '\n';
    out.flush();
    // A script or scheduler sees a failed sync by the exit status, and a
    // company that failed fails the run even when another one synced (the
    // engine's "[sync] ERROR:" line above names it).
    return result.ok && syncer.status().last_error.empty() ? 0 : 1;
}

int sync_handler(commands::Context& ctx) { return sync_command(ctx.cfg, ctx.has_flag("--full"), ctx.out, true); }

}  // namespace zandrel::sync
