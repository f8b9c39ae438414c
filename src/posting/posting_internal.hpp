#pragma once
// What the pipeline's own files share and nobody else uses.
#include <mutex>
#include <set>
#include <string>

#include "posting/posting.hpp"

namespace zandrel::posting {

// The module lock: held by the writers of the name map and the posted
// register, and while references are reserved or released.
std::mutex& module_lock();

// Records a posted reference (read, change and write under the module lock).
void mark_posted(const std::string& company, const std::string& ref, const Json& info);

// A voucher reference is reserved before its posting and recorded or released
// after, so two commits never post one reference twice. `check`: the
// register holds an intent without an outcome (an answer that never came, or
// a program that ended mid-way), so the voucher is looked for in Tally before
// it is sent again.
enum class Reservation { ok, check, posted, busy };
Reservation reserve_ref(const std::string& company, const std::string& ref);
void release_ref(const std::string& company, const std::string& ref);
// Removes a reference's record (Tally refused the voucher: nothing is there).
void forget_ref(const std::string& company, const std::string& ref);
// Whether a register record is a finished posting (not an intent whose
// outcome is still open: "state" "sending" or "unknown").
bool settled(const Json& record);

// draft_item_voucher with a mark key: the narration sent to Tally ends with
// entries::narration_mark(mark_key), so the voucher can be found in Tally
// again when its import's answer is lost. An empty key: no mark.
entries::DraftPtr draft_item_voucher(Db& con, const ItemVoucher& v,
                                     const std::unordered_map<std::string, std::string>* units,
                                     const std::string& mark_key);

// Whether Tally kept the stock lines of a posted order.
bool order_items_ok(const Host& host, const entries::EntryDraft& d);

// Grouped by thousands with two decimals: 1,180.00.
std::string disp(double x);

}  // namespace zandrel::posting
