// The draft tools: the assistant drafts a ledger or a voucher through the
// entries and leaves the user a link to check and post it.
#include "assistant/tools/toolbox.hpp"
#include "entries/entries.hpp"

namespace zandrel::tools {

namespace {
void require_entries(const ToolboxSettings& cfg) {
    if (!cfg.entries_enabled) throw ToolError("Creating entries is turned off in config.ini ([entries] enabled = no)");
}
}  // namespace

Json Toolbox::draft_ledger(const entries::LedgerRequest& r) {
    require_entries(cfg_);
    entries::DraftPtr d;
    try {
        d = entries::draft_ledger(con_, company_, r);
    } catch (const EntryError& e) {
        throw ToolError(e.what());
    }
    return draft_done(*d);
}

Json Toolbox::draft_voucher(const entries::VoucherRequest& r) {
    require_entries(cfg_);
    entries::DraftPtr d;
    try {
        d = entries::draft_voucher_to_show(con_, company_, r);
    } catch (const EntryError& e) {
        throw ToolError(e.what());
    }
    return draft_done(*d);
}

Json Toolbox::draft_done(const entries::EntryDraft& d) {
    drafts.push_back(entries::public_view(d));
    links.push_back({"View entry and Post to Tally", "/entry?id=" + d.id});
    Json out = Json::object();
    out["draft_id"] = d.id;
    out["title"] = d.title;
    out["preview"] = d.preview;
    out["warnings"] = d.warnings;
    out["status"] = "DRAFT - NOT posted to Tally yet. The user will check the preview and click 'Post to Tally'.";
    return out;
}

}  // namespace zandrel::tools
