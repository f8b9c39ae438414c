/*
 * Appends text to the output in one pass, copying stretches that need no change whole and writing
 * a reference only where one is due.
 */
#include "fakes/tally_text.hpp"

#include "util/text.hpp"

namespace zandrel::fakes {

void append_tally_escaped(std::string& out, std::string_view t, bool char_refs) {
    size_t run = 0;  // start of the stretch that needs no escaping
    for (size_t i = 0; i < t.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(t[i]);
        const char* rep = nullptr;
        switch (c) {
            case '&': rep = "&amp;"; break;
            case '<': rep = "&lt;"; break;
            case '>': rep = "&gt;"; break;
            case '"': rep = "&quot;"; break;
            case '\'': rep = "&apos;"; break;
            case '\r': rep = "&#13;"; break;
            case '\n': rep = "&#10;"; break;
            default:
                if (!(char_refs && (c & 0x80))) continue;
        }
        // The plain stretch before this byte goes out first, keeping the order; bytes skipped by
        // the continue above simply lengthen it.
        out.append(t.data() + run, i - run);
        if (rep) {
            out += rep;
            run = i + 1;
            continue;
        }
        // Takes the continuation bytes along, so a whole UTF-8 character is decoded at once: C3 A9
        // becomes &#233;.
        size_t j = i + 1;
        while (j < t.size() && (static_cast<unsigned char>(t[j]) & 0xC0) == 0x80) ++j;
        for (char32_t cp : util::to_u32(t.substr(i, j - i))) out += "&#" + std::to_string(static_cast<unsigned>(cp)) + ";";
        i = j - 1;
        run = j;
    }
    out.append(t.data() + run, t.size() - run);
}

}  // namespace zandrel::fakes
