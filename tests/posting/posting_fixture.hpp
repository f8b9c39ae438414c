/*
 * Builds a throwaway company copy and data folder for the posting tests and hands out a Host whose
 * callbacks lead to them. The data folder and the draft store are shared by the whole process, so
 * construction points one at a fresh folder and empties the other, and two of these objects must
 * not be alive together.
 */
#pragma once
// A company copy for the posting tests (the entries' small books plus stock
// items), a data folder for the pipeline's stores, and a Host over them.
#include <string>

#include "entries/entries_fixture.hpp"
#include "posting/posting.hpp"
#include "store/db.hpp"
#include "support/tempdir.hpp"

namespace zandrel::testing {

inline const char* kPostingMore = R"SQL(
INSERT INTO stock_items(name, unit) VALUES ('Steel Rod','Kg'),('Bolt','Nos'),('Loose',''),('Nut',NULL);
INSERT INTO ledgers(name, parent) VALUES ('Purchase GST 18%','Purchase Accounts'),('Sales GST 18%','Sales Accounts'),
 ('Input GST','Duties & Taxes'),('Freight','Indirect Expenses'),('Discount','Indirect Expenses'),('Round Off','Indirect Expenses');
INSERT INTO groups(name, parent) VALUES ('Purchase Accounts','');
INSERT INTO group_tree VALUES ('Purchase Accounts','Purchase Accounts',0);
INSERT INTO voucher_types(name, parent, base_type) VALUES ('Purchase Order','Purchase Order','Purchase Order');
INSERT INTO meta VALUES ('company_state','Uttar Pradesh');
)SQL";

class PostingBooks {
public:
    // The text in more runs after kPostingMore, so a test's own rows can build on those.
    explicit PostingBooks(const std::string& more = "") : books_(std::string(kPostingMore) + more) {
        posting::set_data_dir(dir_.path());
        path_ = books_.dir().path() / "books.db";
        entries::draft_store().clear();
    }
    // The body runs before dir_ is destroyed, so posting lets go of the folder before it
    // disappears.
    ~PostingBooks() { posting::set_data_dir({}); }
    posting::Host host(tally::TallyClient* client = nullptr) {
        posting::Host h;
        h.pick_company = [](const std::string&) { return std::string("Demo"); };
        auto p = path_;
        h.connect = [p](const std::string&) { return store::connect_path(p, false); };
        h.client = client;
        // This captures the object itself, so a Host must not outlive its PostingBooks; connect
        // holds its own copy of the path.
        h.background_sync = [this](double, bool) { ++syncs; };
        return h;
    }
    util::sql::Db con() const { return store::connect_path(path_, false); }
    const std::filesystem::path& data() const { return dir_.path(); }
    int syncs = 0;

private:
    EntriesBooks books_;
    TempDir dir_;
    std::filesystem::path path_;
};

}  // namespace zandrel::testing
