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
// after, so two commits never post one reference twice.
enum class Reservation { ok, posted, busy };
Reservation reserve_ref(const std::string& company, const std::string& ref);
void release_ref(const std::string& company, const std::string& ref);

// Whether Tally kept the stock lines of a posted order.
bool order_items_ok(const Host& host, const entries::EntryDraft& d);

// Grouped by thousands with two decimals: 1,180.00.
std::string disp(double x);

}  // namespace zandrel::posting
