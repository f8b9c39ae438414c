/*
 * Keeps one hook for the whole process in a function-local static, built at first use, so even
 * early callers find it ready.
 */
#include "util/records_changed.hpp"

#include "util/hook_slot.hpp"

namespace zandrel::util {

namespace {

HookSlot<std::function<void()>>& slot() {
    static HookSlot<std::function<void()>> s;
    return s;
}

}  // namespace

void records_changed() {
    if (auto hook = slot().get()) hook();
}

void set_records_changed_hook(std::function<void()> hook) { slot().set(std::move(hook)); }

}  // namespace zandrel::util
