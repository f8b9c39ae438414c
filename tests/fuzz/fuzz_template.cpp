// The reminder template filler on any text: it fills the template or refuses
// it with a TemplateError, and never crashes, hangs or reads out of bounds.
#include <cstddef>
#include <cstdint>
#include <string>

#include "receivables/template_fill.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string tpl(reinterpret_cast<const char*>(data), size);
    const zandrel::business::TemplateValues values = {
        {"party", std::string("Beta \xE0\xAA\x97 Stores")}, {"company", std::string("x")},
        {"amount", std::string("12,000")},                    {"total", std::string("1")},
        {"bill_count", std::int64_t{-12}},                    {"oldest_days", std::int64_t{9223372036854775807LL}},
        {"bill_lines", std::string("\xE2\x80\xA2 a\nb")}};
    try {
        zandrel::business::fill_template(tpl, values);
    } catch (const zandrel::business::TemplateError&) {
    }
    return 0;
}
