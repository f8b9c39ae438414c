#include "util/string_set.hpp"

#include <functional>

namespace zandrel::util {

std::uint64_t StringSet::hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

std::string_view StringSet::at(std::uint32_t index) const {
    const auto begin = starts_[index], end = starts_[index + 1];
    return std::string_view(bytes_).substr(begin, end - begin);
}

namespace {
std::uint32_t tag_of(std::uint64_t h) {
    const auto t = static_cast<std::uint32_t>(h >> 32);
    return t ? t : 1;
}
}  // namespace

bool StringSet::contains(std::string_view s) const {
    if (slots_.empty()) return false;
    const std::uint64_t h = hash(s);
    const std::uint32_t tag = tag_of(h);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.tag == 0) return false;
        if (slot.tag == tag && at(slot.index) == s) return true;
    }
}

bool StringSet::insert(std::string_view s) {
    if (contains(s)) return false;
    // At most half full, so a probe meets an empty slot soon.
    if ((count_ + 1) * 2 > slots_.size()) grow();
    if (starts_.empty()) starts_.push_back(0);
    const auto index = static_cast<std::uint32_t>(count_);
    bytes_.append(s);
    starts_.push_back(bytes_.size());
    ++count_;
    const std::uint64_t h = hash(s);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    while (slots_[i].tag != 0) i = (i + 1) & mask;
    slots_[i] = Slot{tag_of(h), index};
    return true;
}

void StringSet::grow() {
    const std::size_t size = slots_.empty() ? 64 : slots_.size() * 2;
    std::vector<Slot> fresh(size);
    const std::size_t mask = size - 1;
    for (std::uint32_t index = 0; index < count_; ++index) {
        const std::uint64_t h = hash(at(index));
        std::size_t i = h & mask;
        while (fresh[i].tag != 0) i = (i + 1) & mask;
        fresh[i] = Slot{tag_of(h), index};
    }
    slots_.swap(fresh);
}

}  // namespace zandrel::util
