// libFuzzer target: the config.ini reader and its "%(name)s" interpolation,
// on any bytes. Every section and key the input seems to name is read back
// through the interpolation, which must end in a value or an IniError.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ini.hpp"

using zandrel::config::IniError;
using zandrel::config::IniFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (bool keep_bom : {false, true}) {
        IniFile ini;
        try {
            ini = IniFile::parse(in, IniFile::Options{keep_bom, keep_bom});
        } catch (const IniError&) {
            continue;
        }
        // Names as the lines show them: "[section]" and "key = value".
        std::vector<std::pair<std::string, std::string>> names;
        std::string section = "DEFAULT";
        size_t pos = 0;
        while (pos < in.size() && names.size() < 64) {
            size_t end = in.find('\n', pos);
            std::string_view line = in.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
            pos = end == std::string_view::npos ? in.size() : end + 1;
            if (!line.empty() && line.front() == '[') {
                size_t close = line.rfind(']');
                if (close != std::string_view::npos) section = std::string(line.substr(1, close - 1));
                continue;
            }
            size_t eq = line.find_first_of("=:");
            if (eq != std::string_view::npos && eq > 0) {
                std::string key(line.substr(0, eq));
                while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
                names.emplace_back(section, key);
            }
        }
        names.emplace_back("tally", "host");
        for (const auto& [s, k] : names) {
            (void)ini.has_section(s);
            (void)ini.raw(s, k);
            try {
                auto v = ini.get(s, k);
                if (v && v->size() > (2u << 20)) __builtin_trap();  // the expansion bound holds
            } catch (const IniError&) {
            }
        }
    }
    return 0;
}
