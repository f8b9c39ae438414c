/*
 * Gives each test a books database of its own on disk, filled from one fixed script plus any SQL
 * the test adds. The constructor does all the writing and commits before it returns, then points
 * the entries log at the same directory; tests afterwards open their own connections with con().
 * The file lies in a directory the object owns, so the object has to outlive the work done on
 * those connections.
 */
#pragma once
// A small company copy for the entries tests: groups with their tree, a few
// ledgers of every kind the rules look at, voucher types, two pending bills.
#include <string>

#include "entries/entries.hpp"
#include "store/db.hpp"
#include "support/tempdir.hpp"

namespace zandrel::testing {

// group_tree pairs each group with itself at 0 and with each group above it at its distance:
// Retail Customers has itself at 0, Sundry Debtors at 1 and Current Assets at 2. These rows are
// written by hand, so a group added here needs its own. Customer A's bills of 600 and 700 belong
// to vouchers g1 and g2, and Cash Sale is a type of another name with base Sales.
inline const char* kEntriesBooks = R"SQL(
INSERT INTO groups(name, parent) VALUES
 ('Current Assets',''),('Current Liabilities',''),('Sundry Debtors','Current Assets'),
 ('Sundry Creditors','Current Liabilities'),('Cash-in-Hand','Current Assets'),('Bank Accounts','Current Assets'),
 ('Sales Accounts',''),('Duties & Taxes','Current Liabilities'),('Indirect Expenses',''),
 ('Retail Customers','Sundry Debtors');
INSERT INTO group_tree VALUES
 ('Current Assets','Current Assets',0),('Current Liabilities','Current Liabilities',0),
 ('Sundry Debtors','Sundry Debtors',0),('Sundry Debtors','Current Assets',1),
 ('Sundry Creditors','Sundry Creditors',0),('Sundry Creditors','Current Liabilities',1),
 ('Cash-in-Hand','Cash-in-Hand',0),('Cash-in-Hand','Current Assets',1),
 ('Bank Accounts','Bank Accounts',0),('Bank Accounts','Current Assets',1),
 ('Sales Accounts','Sales Accounts',0),('Duties & Taxes','Duties & Taxes',0),('Duties & Taxes','Current Liabilities',1),
 ('Indirect Expenses','Indirect Expenses',0),
 ('Retail Customers','Retail Customers',0),('Retail Customers','Sundry Debtors',1),('Retail Customers','Current Assets',2);
INSERT INTO ledgers(name, parent, gstin, state) VALUES
 ('ABC Traders','Sundry Debtors','',''),('Cash','Cash-in-Hand','',''),('HDFC Bank','Bank Accounts','',''),
 ('Sales','Sales Accounts','',''),('Output GST','Duties & Taxes','',''),('Rent','Indirect Expenses','',''),
 ('Customer A','Retail Customers','',''),('Customer B','Retail Customers','',''),
 ('Supplier X','Sundry Creditors','27aaacs1234a1z5','Maharashtra'),('M&M Stores','Sundry Debtors','',''),
 ('Local One','Sundry Debtors','','Uttar Pradesh'),('Local Two','Sundry Debtors','','Uttar Pradesh');
INSERT INTO voucher_types(name, parent, base_type) VALUES
 ('Sales','Sales','Sales'),('Purchase','Purchase','Purchase'),('Receipt','Receipt','Receipt'),
 ('Payment','Payment','Payment'),('Journal','Journal','Journal'),('Contra','Contra','Contra'),
 ('Credit Note','Credit Note','Credit Note'),('Debit Note','Debit Note','Debit Note'),
 ('Cash Sale','Sales','Sales'),('Sales Order','Sales Order','Sales Order');
INSERT INTO meta VALUES ('books_from','2023-04-01');
INSERT INTO vouchers(guid, date, vtype, base_type, cancelled, optional) VALUES
 ('g1','2024-04-01','Sales','Sales',0,0),('g2','2024-05-01','Sales','Sales',0,0);
INSERT INTO bill_entries(guid, date, vtype, ledger, bill_name, bill_type, amount) VALUES
 ('g1','2024-04-01','Sales','Customer A','B1','New Ref',600),
 ('g2','2024-05-01','Sales','Customer A','B2','New Ref',700);
)SQL";

class EntriesBooks {
public:
    // The extra SQL runs after the fixed script, so it can change or remove the rows above as well
    // as add to them.
    explicit EntriesBooks(const std::string& more = "") {
        path_ = dir_ / "books.db";
        store::create_database(path_);
        auto con = store::connect_path(path_, false);
        con.exec(kEntriesBooks);
        if (!more.empty()) con.exec(more);
        // Without the commit, connections opened later through con() would not see the rows.
        store::commit(con);
        // The log directory is set for the entries code as a whole, not for this object, so the
        // fixture built last decides where it goes.
        entries::set_log_dir(dir_.path());
    }
    util::sql::Db con() const { return store::connect_path(path_, true); }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::filesystem::path path_;
};

}  // namespace zandrel::testing
