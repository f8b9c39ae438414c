#pragma once
// Shared set-up of the agent tests: a program folder with config.ini, a small
// company copy in its data folder, and a Messages API fake.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "assistant/agent/agent.hpp"
#include "assistant/agent/usage.hpp"
#include "core/config.hpp"
#include "support/messages_fake.hpp"
#include "store/db.hpp"
#include "support/tempdir.hpp"
#include "util/dates.hpp"

namespace zandrel::testing {

// A small copy of a company's books: a few groups, ledgers, vouchers and the
// meta keys a synced copy has.
inline void make_company(const std::filesystem::path& data_dir, const std::string& company, bool synced = true) {
    // The company name decides the database path and is also stored as the "company" meta key, so
    // several companies can share one data folder.
    auto path = store::db_path_in(data_dir, company);
    store::create_database(path);
    auto db = store::connect_path(path, false);
    // All rows and meta keys go in as one transaction, ended by the commit at the bottom.
    store::begin(db);
    // The figures agree with each other, and a changed amount must be changed in every table.
    // Debits are positive: voucher g1 puts 150000 on Acme Traders and -150000 on Sales, g2 does
    // the same with 50000, so Sales closes at -200000 and the two parties at 150000 and 50000. The
    // guid ties the entries to their voucher.
    db.exec(R"(
INSERT INTO groups (name,parent,primary_group,nature,is_revenue,affects_gp) VALUES ('Sundry Debtors','Current Assets','Current Assets','Asset',0,0);
INSERT INTO groups (name,parent,primary_group,nature,is_revenue,affects_gp) VALUES ('Sales Accounts','','Sales Accounts','Income',1,1);
INSERT INTO groups (name,parent,primary_group,nature,is_revenue,affects_gp) VALUES ('Bank Accounts','Current Assets','Current Assets','Asset',0,0);
INSERT INTO group_tree (group_name,ancestor,depth) VALUES ('Sundry Debtors','Sundry Debtors',0);
INSERT INTO group_tree (group_name,ancestor,depth) VALUES ('Sales Accounts','Sales Accounts',0);
INSERT INTO ledgers (name,parent,primary_group,nature,opening,closing,gstin,state,mobile,email,credit_days) VALUES ('Acme Traders','Sundry Debtors','Current Assets','Asset',0,150000,'','Gujarat','','',30);
INSERT INTO ledgers (name,parent,primary_group,nature,opening,closing,gstin,state,mobile,email,credit_days) VALUES ('Bharat Stores','Sundry Debtors','Current Assets','Asset',0,50000,'','Gujarat','','',30);
INSERT INTO ledgers (name,parent,primary_group,nature,opening,closing,gstin,state,mobile,email,credit_days) VALUES ('Sales','Sales Accounts','Sales Accounts','Income',0,-200000,'','','','',0);
INSERT INTO ledgers (name,parent,primary_group,nature,opening,closing,gstin,state,mobile,email,credit_days) VALUES ('HDFC Bank','Bank Accounts','Current Assets','Asset',0,0,'','','','',0);
INSERT INTO voucher_types (name,parent,base_type) VALUES ('Sales','Sales','Sales');
INSERT INTO voucher_types (name,parent,base_type) VALUES ('Receipt','Receipt','Receipt');
INSERT INTO vouchers (guid,master_id,alter_id,date,vtype,base_type,vno,party,narration,reference,cancelled,optional,amount) VALUES ('g1',1,1,'2025-04-10','Sales','Sales','1','Acme Traders','', '',0,0,150000);
INSERT INTO vouchers (guid,master_id,alter_id,date,vtype,base_type,vno,party,narration,reference,cancelled,optional,amount) VALUES ('g2',2,2,'2025-05-12','Sales','Sales','2','Bharat Stores','', '',0,0,50000);
INSERT INTO ledger_entries (guid,date,vtype,base_type,vno,party,ledger,amount) VALUES ('g1','2025-04-10','Sales','Sales','1','Acme Traders','Acme Traders',150000);
INSERT INTO ledger_entries (guid,date,vtype,base_type,vno,party,ledger,amount) VALUES ('g1','2025-04-10','Sales','Sales','1','Acme Traders','Sales',-150000);
INSERT INTO ledger_entries (guid,date,vtype,base_type,vno,party,ledger,amount) VALUES ('g2','2025-05-12','Sales','Sales','2','Bharat Stores','Bharat Stores',50000);
INSERT INTO ledger_entries (guid,date,vtype,base_type,vno,party,ledger,amount) VALUES ('g2','2025-05-12','Sales','Sales','2','Bharat Stores','Sales',-50000);
)");
    store::set_meta(db, "company", company);
    // Without `synced` the rows are still there, but the copy has no period, voucher count or sync
    // time. The count of 2 matches the vouchers above, and both their dates lie inside the period.
    if (synced) {
        store::set_meta(db, "data_from", "2025-04-01");
        store::set_meta(db, "data_to", "2026-03-31");
        store::set_meta(db, "voucher_count", "2");
        store::set_meta(db, "last_sync", "2026-01-05 10:00:00");
    }
    store::commit(db);
}

// A program folder with config.ini (direct path, fixed models) and its data
// folder; the usage meter writes there.
struct AgentEnv {
    // Declared first, so destroyed last: the agent, the fake and the configuration are gone before
    // the folder object is.
    TempDir dir;
    std::unique_ptr<config::Config> cfg;
    MessagesFake fake;
    std::vector<std::string> log;
    // The seconds of each wait the agent asked for, in order; nothing really sleeps, so a test can
    // check the delays without spending them.
    std::vector<double> waits;
    std::unique_ptr<agent::Agent> agent;

    explicit AgentEnv(const std::string& ini_extra = "") {
        // The base folder and the data folders below are set through free functions, so they hold
        // for the whole process: a second AgentEnv alive at the same time redirects the first.
        config::set_base_dir(dir.path());
        // `ini_extra` lands right after the [ai] keys. Plain "key = value" lines therefore join
        // [ai], while other settings must bring their own section header.
        dir.write("config.ini", "[ai]\napi_key = sk-test-123\nmodel = claude-sonnet-5\nmodel_fast = claude-haiku-4-5\n" +
                                    ini_extra);
        cfg = std::make_unique<config::Config>(dir / "config.ini", [](const std::string&) {});
        store::set_data_dir(config::data_dir());
        usage::set_data_dir(config::data_dir());
        // The callbacks keep `this`, so an AgentEnv must stay where it was built for as long as
        // its agent is used.
        agent = std::make_unique<agent::Agent>(*cfg, [this](const std::string& l) { log.push_back(l); });
        // Set before a test can ask anything, so that requests go to the fake.
        agent->set_api_url(fake.url());
        agent->set_sleep([this](double s) { waits.push_back(s); });
        agent->set_timeout(10);
    }
    std::filesystem::path data() const { return config::data_dir(); }
};

}  // namespace zandrel::testing
