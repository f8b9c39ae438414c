// After every sync that says it succeeded the copy equals Tally, in the same
// run, for the changes that leave no changed voucher behind: a renamed
// master, a deleted post-dated voucher, a voucher moved across the data-from
// date, a lone deletion (whether or not Tally's alteration id rises for it),
// a company emptied in Tally, and a copy holding lines twice.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "store/syncstart.hpp"
#include "sync_e2e/e2e_support.hpp"
#include "util/dates.hpp"
#include "util/text.hpp"

using namespace zandrel;
using zandrel::e2e::SyncEnv;
using zandrel::e2e::joined;

namespace {

// Throws when no voucher fits, so a change in the demo books fails the case loudly and it can't
// pass with nothing altered. The reference points into `c.vouchers`: a caller must keep the
// company alive, or copy what it needs within the same statement.
const fakes::Voucher& first_voucher(const fakes::Company& c, const std::function<bool(const fakes::Voucher&)>& pick) {
    for (const auto& v : c.vouchers)
        if (pick(v)) return v;
    throw std::runtime_error("no such voucher in the demo books");
}

// Picks vouchers that have no stock lines and are neither cancelled nor optional, so the cases
// that add or move one deal with ledger lines alone.
bool plain(const fakes::Voucher& v) { return v.inventory.empty() && !v.cancelled && !v.optional; }

// The `count` ledgers (or stock items) that most vouchers name, most first.
template <class Names>
std::vector<std::string> top_named(const fakes::Company& c, Names names, std::size_t count) {
    // Uses are counted by line, so a name on two lines of one voucher counts twice. The map also
    // puts the names in alphabetical order, which settles ties below.
    std::map<std::string, int> uses;
    for (const auto& v : c.vouchers)
        for (const auto& n : names(v)) ++uses[n];
    std::vector<std::pair<std::string, int>> order(uses.begin(), uses.end());
    // The sort has to be stable: names with equal counts keep the map's order, so the same books
    // give the same choice on each run. With A used 3 times, B 5 and C 3, the order is B, A, C.
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    // A short list would make a rotation smaller than its case describes. The throw also means
    // that most_named, which asks for one name, has a first element to take.
    if (order.size() < count) throw std::runtime_error("too few names in the demo books");
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(order[i].first);
    return out;
}

// The ledger (or stock item) that most vouchers name.
template <class Names>
std::string most_named(const fakes::Company& c, Names names) {
    return top_named(c, names, 1).front();
}

// Renames a ledger as Tally does: its master changes (and takes the next
// master alteration id), the vouchers that name it show the new name with
// their own alteration ids unchanged.
void rename_ledger(fakes::Company& c, const std::string& from, const std::string& to) {
    // Compares exactly, case included, which the case-only rename needs. `from` must not refer to
    // a string held inside `c`: the first assignment would change it too, and the later
    // comparisons would look for the new name.
    auto swap = [&](std::string& n) {
        if (n == from) n = to;
    };
    for (auto& l : c.ledgers)
        if (l.name == from) {
            l.name = to;
            l.alter_id = c.bump_master_alter_id();
        }
    // A ledger's name stands in three places in a voucher: the party, the ledger entries, and the
    // accounting lines under a stock line. One left out would give books in which the old name
    // lives on, and the comparison with the copy would then test the wrong thing.
    for (auto& v : c.vouchers) {
        swap(v.party);
        for (auto& e : v.ledger_entries) swap(e.ledger);
        for (auto& i : v.inventory)
            for (auto& a : i.accounting) swap(a.ledger);
    }
}

// Works as rename_ledger does: the item's master takes a new alteration id, while the vouchers
// whose stock lines change name keep theirs, so no voucher looks altered.
void rename_item(fakes::Company& c, const std::string& from, const std::string& to) {
    for (auto& i : c.stock_items)
        if (i.name == from) {
            i.name = to;
            i.alter_id = c.bump_master_alter_id();
        }
    for (auto& v : c.vouchers)
        for (auto& i : v.inventory)
            if (i.item == from) i.item = to;
}

// Renames a cost centre, its children's parent and every cost line naming it.
void rename_centre(fakes::Company& c, const std::string& from, const std::string& to) {
    for (auto& cc : c.cost_centres) {
        if (cc.name == from) {
            cc.name = to;
            cc.alter_id = c.bump_master_alter_id();
        }
        // Tested for each centre, not just the renamed one. A child follows its parent's new name
        // but takes no new alteration id, since only the parent was altered.
        if (cc.parent == from) cc.parent = to;
    }
    // Cost lines hang under two kinds of entry, a voucher's own ledger entries and the accounting
    // lines of its stock lines, so one helper serves both loops below.
    auto lines = [&](std::vector<fakes::LedgerEntry>& entries) {
        for (auto& e : entries)
            for (auto& a : e.costs)
                if (a.cost_centre == from) a.cost_centre = to;
    };
    for (auto& v : c.vouchers) {
        lines(v.ledger_entries);
        for (auto& i : v.inventory) lines(i.accounting);
    }
}

// Renames a godown or a unit as Tally does: only its master changes, the
// stock lines (and the items measured in the unit) show the new name.
void rename_godown(fakes::Company& c, const std::string& from, const std::string& to) {
    // The company's master alteration id rises once, and the returned id is not stored on the
    // godown. That rise is the only alteration id that changes here.
    c.bump_master_alter_id();
    for (auto& g : c.godowns) {
        if (g.name == from) g.name = to;
        if (g.parent == from) g.parent = to;
    }
    for (auto& v : c.vouchers)
        for (auto& i : v.inventory)
            if (i.godown == from) i.godown = to;
}

void rename_unit(fakes::Company& c, const std::string& from, const std::string& to) {
    c.bump_master_alter_id();
    for (auto& u : c.units)
        if (u.name == from) u.name = to;
    // Items name their unit too, so they must follow along with the stock lines, or the books
    // would hold items measured in a unit that no longer exists.
    for (auto& s : c.stock_items)
        if (s.unit == from) s.unit = to;
    for (auto& v : c.vouchers)
        for (auto& i : v.inventory)
            if (i.unit == from) i.unit = to;
}

// Gives one name for each ledger entry, repeats included, which is what top_named counts.
// Accounting lines under stock lines are not looked at, though a rename changes those as well.
std::vector<std::string> ledgers_of(const fakes::Voucher& v) {
    std::vector<std::string> out;
    for (const auto& l : v.ledger_entries) out.push_back(l.ledger);
    return out;
}

std::vector<std::string> items_of(const fakes::Voucher& v) {
    std::vector<std::string> out;
    for (const auto& i : v.inventory) out.push_back(i.item);
    return out;
}

// Reads only the costs under ledger entries. Those under a stock line's accounting are not
// counted, so this ranks the centres for choosing and is not a full list of their uses.
std::vector<std::string> centres_of(const fakes::Voucher& v) {
    std::vector<std::string> out;
    for (const auto& l : v.ledger_entries)
        for (const auto& a : l.costs) out.push_back(a.cost_centre);
    return out;
}

std::string most_named_ledger(const fakes::Company& c) { return most_named(c, ledgers_of); }

using Rename = void (*)(fakes::Company&, const std::string&, const std::string&);

// Renames made one after another in Tally between two syncs, which leave the
// names, taken together, as they were: the master named names[i] takes the
// name names[i + 1], the last one the first name (two names swap).
void rotate_names(fakes::Company& c, Rename rename, const std::vector<std::string>& names) {
    // The last name is parked first, because renaming another master to a name still in use would
    // merge the lines of the two beyond telling apart. `names` must not be empty.
    const std::string parked = names.back() + " (for a moment)";
    rename(c, names.back(), parked);
    // Goes from the back, so each rename takes the name just given up. For A, B, C: C is parked, B
    // becomes C, A becomes B, and the parked one becomes A.
    for (std::size_t i = names.size() - 1; i > 0; --i) rename(c, names[i - 1], names[i]);
    rename(c, parked, names.front());
}

// The copy as a program that kept no masters' GUIDs left it.
void forget_master_ids(SyncEnv& e) {
    store::Db db = store::connect(e.name, false);
    db.exec("DELETE FROM master_ids");
}

// The statement must have one parameter, which takes `arg`. A result of -1 means that no row came
// back. COUNT(*) always gives a row, so a true zero stays distinct from that, and -1 fails both
// the "equals 0" and the "more than 0" checks.
std::int64_t rows(store::Db& db, const std::string& sql, const std::string& arg) {
    auto st = db.prepare(sql);
    st.bind(1, arg);
    return st.step() ? st.col_int(0) : -1;
}

// One row of the table below. The loop runs a first sync, `before` and its sync if there is one,
// then `change` and the sync under test, then the checks. An empty `logged` checks nothing, but
// `checked` is compared both ways: a whole check that runs uncalled for fails the case too.
struct Case {
    const char* what;
    std::string data_from;                   // empty: the whole books
    std::function<void(SyncEnv&)> before;    // synced by a plain sync before `change` (may be empty)
    std::function<void(SyncEnv&)> change;    // what Tally changes before the sync under test
    std::string logged;                      // a part of a line that sync logs (may be empty)
    bool checked;                            // found by the whole check (a count of none calls for it)
    std::function<void(SyncEnv&)> also;      // further checks of the copy (may be empty)
};

}  // namespace

TEST(CopyFollowsTally, ChangesThatLeaveNoChangedVoucherReachTheCopyInTheSameSync) {
    // Counted from today, so the voucher is still in the future whenever the test runs. A fixed
    // date would one day stop being post-dated.
    const std::string post_dated = util::to_iso(util::add_days(util::today_local(), 20));
    // Lives outside the table because a case's `change` sets it and the same case's `also` reads
    // it later. The lambdas hold it by reference, so it must outlive the loop, and a case that
    // reads it must first set it.
    std::string renamed_from;
    const std::vector<Case> cases = {
        {"a ledger renamed", "", nullptr,
         [&](SyncEnv& e) {
             e.sim.with_books([&](fakes::Books& b) {
                 auto& c = b.companies[0];
                 renamed_from = most_named(c, [](const fakes::Voucher& v) {
                     std::vector<std::string> out;
                     for (const auto& l : v.ledger_entries) out.push_back(l.ledger);
                     return out;
                 });
                 rename_ledger(c, renamed_from, renamed_from + " (new name)");
             });
         },
         "masters renamed - ", false,
         [&](SyncEnv& e) {
             store::Db db = store::connect(e.name, true);
             // Finding none under the old name would also hold if the lines had been lost, so the
             // next check asks for lines under the new name as well.
             EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM ledger_entries WHERE ledger=?", renamed_from), 0);
             EXPECT_GT(rows(db, "SELECT COUNT(*) FROM ledger_entries WHERE ledger=?", renamed_from + " (new name)"), 0);
         }},
        {"a stock item renamed", "", nullptr,
         [&](SyncEnv& e) {
             e.sim.with_books([&](fakes::Books& b) {
                 auto& c = b.companies[0];
                 renamed_from = most_named(c, [](const fakes::Voucher& v) {
                     std::vector<std::string> out;
                     for (const auto& i : v.inventory) out.push_back(i.item);
                     return out;
                 });
                 rename_item(c, renamed_from, renamed_from + " (new name)");
             });
         },
         "masters renamed - ", false,
         [&](SyncEnv& e) {
             store::Db db = store::connect(e.name, true);
             EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM inventory_entries WHERE item=?", renamed_from), 0);
             EXPECT_GT(rows(db, "SELECT COUNT(*) FROM inventory_entries WHERE item=?", renamed_from + " (new name)"), 0);
         }},
        // A change of case is a rename in Tally: the copy's lines follow it.
        {"a ledger renamed by case only", "", nullptr,
         [&](SyncEnv& e) {
             e.sim.with_books([&](fakes::Books& b) {
                 auto& c = b.companies[0];
                 renamed_from = most_named_ledger(c);
                 rename_ledger(c, renamed_from, util::upper(renamed_from));
             });
         },
         "masters renamed - ", false,
         [&](SyncEnv& e) {
             store::Db db = store::connect(e.name, true);
             // If the chosen ledger's name were already in capitals, the rename would change
             // nothing and the counts below would contradict each other. ASSERT_NE leaves only
             // this lambda, so the loop goes on to the next case.
             ASSERT_NE(renamed_from, util::upper(renamed_from));
             EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM ledger_entries WHERE ledger=?", renamed_from), 0);
             EXPECT_GT(rows(db, "SELECT COUNT(*) FROM ledger_entries WHERE ledger=?", util::upper(renamed_from)), 0);
         }},
        {"a cost centre renamed", "", nullptr,
         [&](SyncEnv& e) {
             e.sim.with_books([&](fakes::Books& b) {
                 auto& c = b.companies[0];
                 std::map<std::string, int> uses;
                 for (const auto& v : c.vouchers)
                     for (const auto& l : v.ledger_entries)
                         for (const auto& a : l.costs) ++uses[a.cost_centre];
                 ASSERT_FALSE(uses.empty());
                 // Needs at least one use, hence the check above: on an empty map max_element
                 // gives end(), which can't be read. On a tie it gives the first in alphabetical
                 // order, as top_named does.
                 renamed_from = std::max_element(uses.begin(), uses.end(), [](const auto& a, const auto& b) {
                                    return a.second < b.second;
                                })->first;
                 rename_centre(c, renamed_from, renamed_from + " (new name)");
             });
         },
         "masters renamed - ", false,
         [&](SyncEnv& e) {
             store::Db db = store::connect(e.name, true);
             EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM cost_entries WHERE cost_centre=?", renamed_from), 0);
             EXPECT_GT(rows(db, "SELECT COUNT(*) FROM cost_entries WHERE cost_centre=?", renamed_from + " (new name)"),
                       0);
             // Exactly one row: the master itself was renamed, neither missing from the copy nor
             // there twice.
             EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM cost_centres WHERE name=?", renamed_from + " (new name)"), 1);
         }},
        // The opening position before the data kept names the ledger too.
        {"a ledger renamed in a partial copy", "2024-04-01", nullptr,
         [&](SyncEnv& e) {
             e.sim.with_books([&](fakes::Books& b) {
                 auto& c = b.companies[0];
                 renamed_from = most_named_ledger(c);
                 rename_ledger(c, renamed_from, renamed_from + " (new name)");
             });
         },
         "masters renamed - ", false,
         [&](SyncEnv& e) {
             store::Db db = store::connect(e.name, true);
             EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM ledger_entries WHERE ledger=?", renamed_from), 0);
             EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM open_ledgers WHERE name=?", renamed_from), 0);
         }},
        // Renames that leave the names, taken together, as they were: only
        // each master's identity tells them.
        {"two ledgers swap names", "", nullptr,
         [](SyncEnv& e) {
             e.sim.with_books([](fakes::Books& b) {
                 auto& c = b.companies[0];
                 // With two names the rotation is a plain swap. No `also` is given, because a
                 // count by name would find both names before and after; the comparison of the
                 // whole copy after the sync is what shows lines left with the wrong ledger.
                 rotate_names(c, rename_ledger, top_named(c, ledgers_of, 2));
             });
         },
         "masters renamed - ", false, nullptr},
        {"three stock items take each other's names", "", nullptr,
         [](SyncEnv& e) {
             e.sim.with_books([](fakes::Books& b) {
                 auto& c = b.companies[0];
                 // Three make a ring and not an exchange: the first item takes the second's name,
                 // the second the third's, and the third the first's. Mending names in pairs would
                 // not put this right.
                 rotate_names(c, rename_item, top_named(c, items_of, 3));
             });
         },
         "masters renamed - ", false, nullptr},
        {"two cost centres swap names", "", nullptr,
         [](SyncEnv& e) {
             e.sim.with_books([](fakes::Books& b) {
                 auto& c = b.companies[0];
                 rotate_names(c, rename_centre, top_named(c, centres_of, 2));
             });
         },
         "masters renamed - ", false, nullptr},
        {"two ledgers swap names in a partial copy", "2024-04-01", nullptr,
         [](SyncEnv& e) {
             e.sim.with_books([](fakes::Books& b) {
                 auto& c = b.companies[0];
                 rotate_names(c, rename_ledger, top_named(c, ledgers_of, 2));
             });
         },
         "masters renamed - ", false, nullptr},
        // The first sync after the program began to keep identities: the
        // masters Tally altered since the copy's last sync are read as
        // renamed.
        {"two ledgers swap names before a copy keeps any GUID", "", nullptr,
         [](SyncEnv& e) {
             forget_master_ids(e);
             e.sim.with_books([](fakes::Books& b) {
                 auto& c = b.companies[0];
                 rotate_names(c, rename_ledger, top_named(c, ledgers_of, 2));
             });
         },
         "masters renamed - ", false, nullptr},
        {"two stock items swap names while the whole check is due", "", nullptr,
         [](SyncEnv& e) {
             {
                 store::Db db = store::connect(e.name, false);
                 // This value makes the whole check due in the sync under test, so the case
                 // expects that check to run and names no rename line to look for.
                 store::set_meta(db, "last_full_sync_ts", 1.0);
                 // Must be committed before the sync, which otherwise would not see the value from
                 // its own connection. The inner block then lets go of this connection before
                 // Tally's books change.
                 store::commit(db);
             }
             e.sim.with_books([](fakes::Books& b) {
                 auto& c = b.companies[0];
                 rotate_names(c, rename_item, top_named(c, items_of, 2));
             });
         },
         "", true, nullptr},
        {"a godown renamed", "", nullptr,
         [&](SyncEnv& e) {
             e.sim.with_books([&](fakes::Books& b) {
                 auto& c = b.companies[0];
                 // Unlike the other pickers, this one skips stock lines with no godown. Otherwise
                 // the empty name could come out as the most used, and the rename would give a
                 // godown to lines that have none.
                 renamed_from = most_named(c, [](const fakes::Voucher& v) {
                     std::vector<std::string> out;
                     for (const auto& i : v.inventory)
                         if (!i.godown.empty()) out.push_back(i.godown);
                     return out;
                 });
                 rename_godown(c, renamed_from, renamed_from + " (new name)");
             });
         },
         "masters renamed - ", false,
         [&](SyncEnv& e) {
             store::Db db = store::connect(e.name, true);
             EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM inventory_entries WHERE godown=?", renamed_from), 0);
             EXPECT_GT(rows(db, "SELECT COUNT(*) FROM inventory_entries WHERE godown=?", renamed_from + " (new name)"),
                       0);
         }},
        {"a unit renamed", "", nullptr,
         [&](SyncEnv& e) {
             e.sim.with_books([&](fakes::Books& b) {
                 auto& c = b.companies[0];
                 renamed_from = most_named(c, [](const fakes::Voucher& v) {
                     std::vector<std::string> out;
                     for (const auto& i : v.inventory) out.push_back(i.unit);
                     return out;
                 });
                 rename_unit(c, renamed_from, renamed_from + "s");
             });
         },
         "masters renamed - ", false,
         [&](SyncEnv& e) {
             store::Db db = store::connect(e.name, true);
             EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM inventory_entries WHERE unit=?", renamed_from), 0);
             EXPECT_GT(rows(db, "SELECT COUNT(*) FROM inventory_entries WHERE unit=?", renamed_from + "s"), 0);
         }},
        // Only the master changes; the position before the data kept, and
        // the closing built on it, move with it.
        {"a ledger's opening changed in a partial copy", "2024-04-01", nullptr,
         [&](SyncEnv& e) {
             e.sim.with_books([&](fakes::Books& b) {
                 auto& c = b.companies[0];
                 for (auto& l : c.ledgers)
                     if (l.name == "Cash") {
                         // No voucher and no name changes here, so there is no rename to log and
                         // no line to count. The balance comparison at the end of the loop, taken
                         // as on the day before the data kept, is what this case leans on.
                         l.opening += 123400;
                         l.alter_id = c.bump_master_alter_id();
                     }
             });
         },
         "", false, nullptr},
        {"a post-dated voucher deleted", "",
         [&](SyncEnv& e) {
             // A copy of a voucher already in the books serves as the model. Its guid and master
             // id are cleared, since two vouchers with one identity could not be told apart when
             // one of them is deleted.
             fakes::Voucher v = first_voucher(e.company(), plain);
             v.guid.clear();
             v.master_id = 0;
             // The number is the handle by which `change` finds this voucher again, as its guid is
             // not known here.
             v.vno = "POST-1";
             v.date = post_dated;
             e.sim.add_voucher(e.name, v);
         },
         [&](SyncEnv& e) {
             const fakes::Company c = e.company();
             e.sim.delete_voucher(e.name, first_voucher(c, [](const fakes::Voucher& v) { return v.vno == "POST-1"; }).guid);
         },
         "Tally counts ", false, nullptr},
        {"a voucher moved from the data kept to before it", "2024-04-01", nullptr,
         [&](SyncEnv& e) {
             // Held in a variable because `v` refers into it. As it is a copy, the guid passed on
             // stays valid while the simulator alters its own books.
             const fakes::Company c = e.company();
             const auto& v = first_voucher(c, [](const fakes::Voucher& v) {
                 return plain(v) && v.date.starts_with("2024-06");
             });
             // From June 2024 to June 2023 crosses the data-from date of 2024-04-01. The copy must
             // drop the voucher and count its amounts in the opening position instead.
             e.sim.backdate_voucher(e.name, v.guid, "2023-06-15");
         },
         "", false, nullptr},
        {"a voucher moved from before the data kept into it", "2024-04-01", nullptr,
         [&](SyncEnv& e) {
             const fakes::Company c = e.company();
             const auto& v = first_voucher(c, [](const fakes::Voucher& v) {
                 return plain(v) && v.date.starts_with("2023-06");
             });
             // The opposite crossing: the copy has never held this voucher, and its amounts must
             // leave the opening position as the voucher comes in.
             e.sim.backdate_voucher(e.name, v.guid, "2024-06-15");
         },
         "", false, nullptr},
        {"a lone deletion", "", nullptr,
         [&](SyncEnv& e) {
             // The company may be a temporary here, since the guid is used before the statement
             // ends.
             e.sim.delete_voucher(e.name, first_voucher(e.company(), [](const fakes::Voucher& v) {
                                              return v.date.starts_with("2023-09");
                                          }).guid);
         },
         "Tally counts ", false, nullptr},
        {"a lone deletion that leaves Tally's alteration id as it was", "", nullptr,
         [&](SyncEnv& e) {
             e.sim.with_books([](fakes::Books& b) {
                 auto& vs = b.companies[0].vouchers;
                 // Erased straight from the list and not through delete_voucher, with no
                 // alteration id raised, so only the number of vouchers tells that one is gone.
                 // The books must hold a voucher of January 2024, because erase needs a real
                 // element.
                 vs.erase(std::find_if(vs.begin(), vs.end(), [](const fakes::Voucher& v) {
                     return v.date.starts_with("2024-01");
                 }));
             });
         },
         "Tally counts ", false, nullptr},
        {"every voucher deleted", "", nullptr,
         [&](SyncEnv& e) {
             e.sim.with_books([](fakes::Books& b) {
                 auto& c = b.companies[0];
                 c.vouchers.clear();
                 // Clearing the list raises no alteration id by itself, so this is done by hand;
                 // the case above covers a deletion without it.
                 c.bump_voucher_alter_id();
             });
         },
         ": Tally lists and counts no vouchers of ", true,
         [](SyncEnv& e) { EXPECT_EQ(e.meta("voucher_count"), "0"); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        // A new environment for each case, from the same seed, so each one starts with the same
        // books and nothing from an earlier case reaches it.
        SyncEnv e({.seed = 31, .vouchers = 900, .companies = 1, .first_year = 2023, .years = 2});
        // Saved before the first sync, so the copy is partial from the start and not cut down
        // later.
        if (!k.data_from.empty()) syncstart::save(e.name, k.data_from);
        auto r = e.syncer->sync_all();
        // ASSERT ends the whole test, later cases included: after a failed sync the copy has
        // nothing to say. The checks on the copy itself use EXPECT, so the remaining cases still
        // run.
        ASSERT_TRUE(r.ok) << r.message << "\n" << joined(e.lines());
        if (k.before) {
            k.before(e);
            // This extra sync puts what `before` did into the copy. Without it a voucher added and
            // then deleted would never have been there to remove.
            r = e.syncer->sync_all();
            ASSERT_TRUE(r.ok) << r.message << "\n" << joined(e.lines());
        }
        k.change(e);
        // Cleared just before the sync under test, so a line logged by an earlier sync can't
        // satisfy the checks below.
        e.clear_lines();
        r = e.syncer->sync_all();
        ASSERT_TRUE(r.ok) << r.message << "\n" << joined(e.lines());
        // Found in this run, without the whole check unless it is called for.
        EXPECT_EQ(e.logged(": check - "), k.checked) << joined(e.lines());
        if (!k.logged.empty()) {
            EXPECT_TRUE(e.logged(k.logged)) << joined(e.lines());
        }

        fakes::Company want = e.company();
        std::string open_as_on;
        if (!k.data_from.empty()) {
            // ISO dates sort as text, so a plain comparison does: with 2024-04-01, a voucher of
            // 2024-03-31 goes and one of 2024-04-01 stays.
            std::erase_if(want.vouchers, [&](const fakes::Voucher& v) { return v.date < k.data_from; });
            // For 2024-04-01 this is 2024-03-31, the last day summed up in the opening position.
            // It stays empty when the copy holds the whole books.
            open_as_on = syncstart::day_before(k.data_from);
        }
        store::Db db = store::connect(e.name, true);
        // Compared with an empty list and not by its size, so a failure prints the differences
        // themselves.
        EXPECT_EQ(e2e::copy_differences(db, want), std::vector<std::string>{});
        // Takes the full company and not the trimmed `want`: the opening position is made up of
        // the very vouchers that were cut from it.
        EXPECT_EQ(e2e::balance_differences(db, e.company(), open_as_on), std::vector<std::string>{});
        if (k.also) k.also(e);
    }
}

// A copy that holds every line of some vouchers twice (left so by a damaged
// stage of an earlier program) is mended by "sync --full".
TEST(CopyFollowsTally, AFullSyncMendsVouchersHeldWithEveryLineTwice) {
    SyncEnv e({.seed = 32, .vouchers = 600, .companies = 1, .first_year = 2023, .years = 2});
    auto r = e.syncer->sync_all();
    ASSERT_TRUE(r.ok) << r.message;
    {
        store::Db db = store::connect(e.name, false);
        // Doubles the ledger entries of five vouchers, the 101st to the 105th by date, and leaves
        // their stock lines alone. The voucher rows stay single, so a count of vouchers would not
        // show the damage.
        db.exec("INSERT INTO ledger_entries SELECT * FROM ledger_entries WHERE guid IN "
                "(SELECT guid FROM vouchers ORDER BY date LIMIT 5 OFFSET 100)");
        store::commit(db);
    }
    // Proves that the damage is in place, one difference for each of the five vouchers. Without
    // this the test would pass even if the insert had done nothing.
    ASSERT_EQ(e.differences().size(), 5u);
    // The argument asks for the full sync. Nothing changed in Tally since the first one, so no
    // alteration id points to these vouchers.
    r = e.syncer->sync_all(true);
    ASSERT_TRUE(r.ok) << r.message << "\n" << joined(e.lines());
    EXPECT_EQ(e.differences(), std::vector<std::string>{});
    store::Db db = store::connect(e.name, true);
    // Lines held twice would also count twice in the balances, so these are compared as well as
    // the vouchers.
    EXPECT_EQ(e2e::balance_differences(db, e.company()), std::vector<std::string>{});
}
