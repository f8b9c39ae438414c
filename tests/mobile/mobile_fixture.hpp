#pragma once
// Small company copies and a private data folder for the phone entry tests.
#include <string>

#include "mobile/phone_entries.hpp"
#include "store/db.hpp"
#include "support/tempdir.hpp"

namespace zandrel::testing {

// A trading company: sales, purchase, cash, round-off and per-rate tax
// ledgers, the usual voucher types, two stock items.
inline const char* kPhoneBooks = R"SQL(
INSERT INTO groups(name, parent) VALUES
 ('Current Assets',''),('Current Liabilities',''),('Sundry Debtors','Current Assets'),
 ('Sundry Creditors','Current Liabilities'),('Cash-in-Hand','Current Assets'),('Bank Accounts','Current Assets'),
 ('Sales Accounts',''),('Purchase Accounts',''),('Duties & Taxes','Current Liabilities'),('Indirect Expenses','');
INSERT INTO group_tree VALUES
 ('Current Assets','Current Assets',0),('Current Liabilities','Current Liabilities',0),
 ('Sundry Debtors','Sundry Debtors',0),('Sundry Debtors','Current Assets',1),
 ('Sundry Creditors','Sundry Creditors',0),('Sundry Creditors','Current Liabilities',1),
 ('Cash-in-Hand','Cash-in-Hand',0),('Cash-in-Hand','Current Assets',1),
 ('Bank Accounts','Bank Accounts',0),('Bank Accounts','Current Assets',1),
 ('Sales Accounts','Sales Accounts',0),('Purchase Accounts','Purchase Accounts',0),
 ('Duties & Taxes','Duties & Taxes',0),('Duties & Taxes','Current Liabilities',1),
 ('Indirect Expenses','Indirect Expenses',0);
INSERT INTO ledgers(name, parent) VALUES
 ('ABC Traders','Sundry Debtors'),('Supplier X','Sundry Creditors'),('Cash','Cash-in-Hand'),
 ('HDFC Bank','Bank Accounts'),('Sales','Sales Accounts'),('Purchase','Purchase Accounts'),
 ('CGST 2.5%','Duties & Taxes'),('CGST 9%','Duties & Taxes'),('SGST 2.5%','Duties & Taxes'),
 ('SGST 9%','Duties & Taxes'),('IGST 5%','Duties & Taxes'),('IGST 18%','Duties & Taxes'),
 ('Rent','Indirect Expenses'),('Round Off','Indirect Expenses');
INSERT INTO voucher_types(name, parent, base_type) VALUES
 ('Sales','Sales','Sales'),('Purchase','Purchase','Purchase'),('Receipt','Receipt','Receipt'),
 ('Payment','Payment','Payment'),('Journal','Journal','Journal'),('Contra','Contra','Contra'),
 ('Credit Note','Credit Note','Credit Note'),('Debit Note','Debit Note','Debit Note'),
 ('Sales Order','Sales Order','Sales Order');
INSERT INTO stock_items(name, unit, closing_qty) VALUES ('Blue Pen','Nos',120),('Red Pen','Nos',0);
)SQL";

// A company copy made from the store's schema plus `sql`.
class PhoneBooks {
public:
    explicit PhoneBooks(const std::string& sql = kPhoneBooks) {
        path_ = dir_ / "books.db";
        store::create_database(path_);
        auto con = store::connect_path(path_, false);
        if (!sql.empty()) con.exec(sql);
        store::commit(con);
    }
    util::sql::Db con() const { return store::connect_path(path_, true); }

private:
    TempDir dir_;
    std::filesystem::path path_;
};

// Points the entry store and the settings at a fresh folder for one test.
class PhoneData {
public:
    PhoneData() { mobile::set_data_dir(dir_.path()); }
    ~PhoneData() { mobile::set_data_dir({}); }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

}  // namespace zandrel::testing
