// Outside names to Tally names: the normalised key, and the resolver that
// tries the user's map first, then the name itself, and lists what is missing.
#include "posting/posting.hpp"
#include "util/fuzzy.hpp"
#include "util/text.hpp"

namespace zandrel::posting {

namespace {

// The index returned here selects the same slot in kTables, names_, low_ and fuzzy_. An unknown
// kind gives -1, which a caller must catch before it indexes with it.
int kind_index(std::string_view kind) {
    if (kind == "ledger") return 0;
    if (kind == "item") return 1;
    if (kind == "voucher_type") return 2;
    if (kind == "group") return 3;
    return -1;
}

// The order must follow kind_index, since the constructor loads names_[k] from kTables[k].
const char* const kTables[4] = {"ledgers", "stock_items", "voucher_types", "groups"};

}  // namespace

std::string clean_name(const Json& v) {
    if (blank(v)) return "";
    return util::squeeze_space(display_text(v));
}

std::string nkey(const Json& v) { return util::lower(clean_name(v)); }
std::string nkey(std::string_view s) { return util::lower(util::squeeze_space(s)); }

Json MissingName::to_json() const {
    Json j = Json::object();
    j["kind"] = kind;
    j["name"] = name;
    j["label"] = label;
    j["suggest"] = suggest;
    return j;
}

Resolver::Resolver(Db& con, Json mapping, const std::vector<std::string>& batch_ledgers) : map_(std::move(mapping)) {
    for (int k = 0; k < 4; ++k) {
        entries::MasterNames m(con, kTables[k]);
        names_[k] = m.names();
    }
    // These go in before low_ is built, so that a batch ledger resolves like one read from the
    // database.
    for (const auto& b : batch_ledgers) names_[0].push_back(b);
    for (int k = 0; k < 4; ++k) {
        low_[k].reserve(names_[k].size());
        // When two names share a key, the later one wins, so a batch ledger takes precedence over
        // a stored ledger of the same key.
        for (size_t i = 0; i < names_[k].size(); ++i) low_[k][nkey(std::string_view(names_[k][i]))] = i;
    }
}

Resolver::~Resolver() = default;

Resolver& Resolver::reset() {
    missing_.clear();
    return *this;
}

std::optional<std::string> Resolver::operator()(const std::string& kind, const Json& name) {
    int k = kind_index(kind);
    if (k < 0) return std::nullopt;
    std::string cleaned = clean_name(name);
    if (cleaned.empty()) {
        // A blank name is recorded on each call. The duplicate check further down applies to names
        // that have text.
        missing_.push_back({kind, "", kind_label(kind), {}});
        return std::nullopt;
    }
    // The key has the same form as the one set_map stores, or the map lookup would miss.
    std::string key = util::lower(cleaned);
    std::string target;
    if (map_.is_object()) {
        auto kit = map_.find(kind);
        if (kit != map_.end() && kit->is_object()) {
            auto t = kit->find(key);
            if (t != kit->end()) target = clean_name(*t).empty() ? std::string() : display_text(*t);
        }
    }
    // The mapped target is tried first. If it matches no master, the name itself still gets its
    // chance. The result is the master's own spelling, not the caller's.
    for (const std::string* cand : {&target, &cleaned}) {
        if (cand->empty()) continue;
        auto it = low_[k].find(nkey(std::string_view(*cand)));
        if (it != low_[k].end()) return names_[k][it->second];
    }
    for (const auto& m : missing_)
        if (m.kind == kind && m.name == cleaned) return std::nullopt;
    // Scoring against every master is the costly part: only unresolved names
    // pay for it, once per kind and name of a record.
    if (!fuzzy_[k]) fuzzy_[k] = std::make_unique<util::FuzzyIndex>(names_[k]);
    std::vector<std::string> suggest;
    for (const auto& s : fuzzy_[k]->match(cleaned, 5))
        if (s.score >= 0.45) suggest.push_back(s.name);
    missing_.push_back({kind, cleaned, kind_label(kind), std::move(suggest)});
    return std::nullopt;
}

}  // namespace zandrel::posting
