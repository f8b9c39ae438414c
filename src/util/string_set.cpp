/*
 * Numbers distinct texts in an open-addressing hash table. The low bits of a hash choose the first
 * slot, the upper 32 bits become its tag, and a clash moves on to the next slot. Masking works
 * because the table size is a power of two: 64, then doubled. The slots hold numbers, not text, so
 * growing moves no text.
 */
#include "util/string_set.hpp"

#include <functional>

namespace zandrel::util {

std::uint64_t StringSet::hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// Texts "ab" and "cde" give starts_ 0, 2, 5, so text 1 is 3 bytes from offset 2. The view points
// into bytes_ and can dangle after a later insert.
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

std::size_t StringSet::find(std::string_view s) const {
    if (slots_.empty()) return npos;
    const std::uint64_t h = hash(s);
    const std::uint32_t tag = tag_of(h);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
        const Slot& slot = slots_[i];
        if (slot.tag == 0) return npos;
        if (slot.tag == tag && at(slot.index) == s) return slot.index;
    }
}

bool StringSet::insert(std::string_view s) {
    const std::size_t before = count_;
    // A new text gets the old count as its number; a known one has a smaller number.
    return intern(s) == before;
}

std::size_t StringSet::intern(std::string_view s) {
    // At most half full, so a probe meets an empty slot soon.
    if ((count_ + 1) * 2 > slots_.size()) grow(slots_.empty() ? 64 : slots_.size() * 2);
    // Probing must follow the growth above, which moves the slots.
    const std::uint64_t h = hash(s);
    const std::uint32_t tag = tag_of(h);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = h & mask;
    for (; slots_[i].tag != 0; i = (i + 1) & mask)
        if (slots_[i].tag == tag && at(slots_[i].index) == s) return slots_[i].index;
    if (starts_.empty()) starts_.push_back(0);
    const auto index = static_cast<std::uint32_t>(count_);
    bytes_.append(s);
    starts_.push_back(bytes_.size());
    ++count_;
    slots_[i] = Slot{tag, index};
    return index;
}

void StringSet::reserve(std::size_t n) {
    std::size_t size = slots_.empty() ? 64 : slots_.size();
    while (n * 2 > size) size *= 2;
    if (size != slots_.size()) grow(size);
    starts_.reserve(n + 1);
}

void StringSet::grow(std::size_t size) {
    std::vector<Slot> fresh(size);
    const std::size_t mask = size - 1;
    for (std::uint32_t index = 0; index < count_; ++index) {
        // Slots keep only half the hash, so it is computed again from the text.
        const std::uint64_t h = hash(at(index));
        std::size_t i = h & mask;
        while (fresh[i].tag != 0) i = (i + 1) & mask;
        fresh[i] = Slot{tag_of(h), index};
    }
    slots_.swap(fresh);
}

}  // namespace zandrel::util
