#pragma once
// The user changed records of their own (a quotation, a filed mark, a cost
// link, a confirmation, a phone entry, a reviewed change, a saved report): a
// backup is wanted soon. The services call `records_changed` once their
// change is committed; the serving program installs what that does (a backup
// a few seconds later). With nothing installed (tests, the command words)
// nothing happens.
//
// Threads: any thread; the hook is read under its slot's lock and called
// outside it.
#include <functional>

namespace zandrel::util {

void records_changed();
// Replaces the hook (an empty one: nothing happens).
void set_records_changed_hook(std::function<void()> hook);

}  // namespace zandrel::util
