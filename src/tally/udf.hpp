#pragma once
// The UDF probe: a console diagnostic of how Tally exposes the user-defined
// fields that TDL add-ons attach to vouchers. For one company and one day it
// scans the TDL files for UDF names, asks Tally for that day's vouchers in four
// ways, saves each answer ("udf_probe_<key>.xml") and a summary
// ("udf_probe_summary.txt") in the data folder, and logs one line per request.
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "tally/xml.hpp"
#include "util/log.hpp"

namespace zandrel::tally {

struct UdfDefinition {
    std::string type;   // "String", "Number", ... (first letter upper case)
    long long number = 0;
    std::string file;   // bare file name of the first definition met
    bool operator==(const UdfDefinition&) const = default;
};

struct ProbeSettings {
    std::string tally_url = "http://localhost:9000";
    double tally_timeout = 180;         // the probe waits at least 300 s
    std::filesystem::path base_dir;     // holds the "tdl" folder
    std::filesystem::path data_dir;     // where the answers are saved
};

// Runs the probe. `company` and `day` (ISO) may be none or empty. Raises
// TallyError "No company is open in Tally" when Tally lists none.
std::vector<std::string> probe(const ProbeSettings& cfg, const std::optional<std::string>& company = {},
                               const std::optional<std::string>& day = {}, const LogFn& log = {});

// Distinct UDF names defined in the TDL files below `folder`, sorted by
// code point.
std::vector<std::string> extract_udf_names(const std::filesystem::path& folder);
// The same with the first definition of each name, in the order first met.
std::vector<std::pair<std::string, UdfDefinition>> extract_udf_definitions(const std::filesystem::path& folder);

// UDF values of a parsed voucher element: one text, or the list when several.
using UdfValue = std::variant<std::string, std::vector<std::string>>;
std::vector<std::pair<std::string, UdfValue>> find_udfs(const XmlElement& el, bool deep = false);

// Reads a TDL file: UTF-8 (mark dropped), else UTF-16, else code page 1252,
// else Latin-1.
std::string read_tdl_file(const std::filesystem::path& path);

}  // namespace zandrel::tally
