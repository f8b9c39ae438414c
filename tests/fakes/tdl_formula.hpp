#pragma once
// The small part of TDL's formula language that requests to Tally use: method
// values ($Name), functions ($$IsEmpty:$X, $$NumValue:$Amount, ...), if/then/
// else, comparisons and NOT/AND/OR. Enough to filter collections and to fill
// the fields of a report defined in a request.
#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

namespace zandrel::fakes::tdl {

struct FormulaError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A value as TDL sees it. Amounts are held debit positive, in rupees.
struct Val {
    enum Kind { Str, Num, Bool, Amt, Date } kind = Str;
    std::string s;  // Str: the text; Date: ISO
    double n = 0;   // Num, Amt; also the leading number of a Str ("30 Days")
    int dec = 0;    // decimals when a Num is written
    bool b = false;

    static Val str(std::string t);
    static Val number(double v, int decimals = 0);
    static Val boolean(bool v);
    static Val amount(double debit_positive_rupees);
    static Val date(std::string iso);

    bool is_true() const;
    bool empty() const;
    // The value as a report field writes it: amounts in Tally's sign (a debit
    // negative) with 2 decimals, dates as "1-Apr-2024", logicals "Yes"/"No".
    std::string text() const;
};

// An object that formulas are evaluated on: a voucher, a ledger entry, ...
class Obj {
public:
    virtual ~Obj() = default;
    // The value of a method; `method` is lower case. Unknown methods are empty.
    virtual Val get(const std::string& method) const = 0;
    // The objects of a sub-collection; `name` is lower case.
    virtual std::vector<std::unique_ptr<Obj>> sub(const std::string& /*name*/) const { return {}; }
    // How many objects a collection seen from here holds ($$NumItems);
    // `name` is lower case.
    virtual std::size_t count(const std::string& name) const { return sub(name).size(); }
};

struct Node;

class Formula {
public:
    Formula() = default;
    explicit Formula(const std::string& text);  // throws FormulaError
    Val eval(const Obj& obj) const;
    bool valid() const { return root_ != nullptr; }
    // A formula that picks objects by one text field (`$M = "a" OR $M = "b"
    // ...`) names that field here (lower case); empty otherwise.
    const std::string& key_method() const;
    // Whether such a formula passes an object whose key field is the text
    // `value`, as eval would decide it.
    bool picks_text(const std::string& value) const;
    // The texts such a formula picks, folded; `picks_text(v)` is whether
    // `fold_text(v)` is among them.
    const std::unordered_set<std::string>& picked_texts() const;
    static std::string fold_text(const std::string& value);

private:
    std::shared_ptr<const Node> root_;
};

}  // namespace zandrel::fakes::tdl
