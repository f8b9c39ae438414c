#include "core/companies.hpp"

#include "core/config.hpp"
#include "util/files.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace zandrel::companies {

fs::path list_file(const fs::path& data_dir) { return data_dir / "companies_removed.json"; }
fs::path list_file() { return list_file(config::data_dir()); }

std::vector<std::string> removed(const fs::path& data_dir) {
    std::vector<std::string> out;
    std::optional<std::string> text;
    try {
        text = util::read_file(list_file(data_dir));
    } catch (const std::exception&) {
        return out;
    }
    if (!text) return out;
    Json value = util::parse_or_discarded(*text);
    if (!value.is_array()) return out;  // also a parse failure (discarded)
    for (const auto& v : value) out.push_back(v.is_string() ? v.get<std::string>() : util::dump(v));
    return out;
}

std::vector<std::string> removed() { return removed(config::data_dir()); }

bool is_removed(std::string_view name, const std::vector<std::string>& list) {
    const std::string key = util::lower(util::trim(name));
    for (const auto& entry : list)
        if (util::lower(entry) == key) return true;
    return false;
}

bool is_removed(std::string_view name, const fs::path& data_dir) { return is_removed(name, removed(data_dir)); }
bool is_removed(std::string_view name) { return is_removed(name, removed()); }

}  // namespace zandrel::companies
