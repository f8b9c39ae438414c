// A set of many short strings (voucher guids, say) built once and asked often
// from a scan: the texts sit in one block and the slots in one array, so a
// lookup costs one probe of the slots and one comparison, and asking with the
// bytes SQLite hands out needs no std::string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zandrel::util {

class StringSet {
public:
    // Adds the text unless it is there; true when it was added.
    bool insert(std::string_view s);
    bool contains(std::string_view s) const;
    bool contains(const char* s) const { return s && contains(std::string_view(s)); }
    std::size_t size() const { return count_; }

private:
    struct Slot {
        std::uint32_t tag = 0;  // the hash's top bits; 0 marks an empty slot
        std::uint32_t index = 0;
    };
    static std::uint64_t hash(std::string_view s);
    std::string_view at(std::uint32_t index) const;
    void grow();

    std::vector<Slot> slots_;
    std::string bytes_;
    std::vector<std::uint64_t> starts_;  // offset of each text in bytes_, then its end
    std::size_t count_ = 0;
};

}  // namespace zandrel::util
