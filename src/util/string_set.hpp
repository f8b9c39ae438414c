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
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Adds the text unless it is there; true when it was added.
    bool insert(std::string_view s);
    // The number of the text, adding it first when it is not there.
    std::size_t intern(std::string_view s);
    bool contains(std::string_view s) const { return find(s) != npos; }
    bool contains(const char* s) const { return s && contains(std::string_view(s)); }
    std::size_t size() const { return count_; }
    // Room for n texts without growing.
    void reserve(std::size_t n);

    // Texts are numbered in the order they were first added: the number of
    // a text (npos when absent), and the text of a number below size().
    std::size_t find(std::string_view s) const;
    std::string_view text(std::size_t index) const { return at(static_cast<std::uint32_t>(index)); }

private:
    struct Slot {
        std::uint32_t tag = 0;  // the hash's top bits; 0 marks an empty slot
        std::uint32_t index = 0;
    };
    static std::uint64_t hash(std::string_view s);
    std::string_view at(std::uint32_t index) const;
    void grow(std::size_t size);

    std::vector<Slot> slots_;
    std::string bytes_;
    std::vector<std::uint64_t> starts_;  // offset of each text in bytes_, then its end
    std::size_t count_ = 0;
};

}  // namespace zandrel::util
