/*
 * Turns formula text into a tree once and then evaluates that tree against as many objects as
 * wanted. Building a Formula runs lex over the whole text and then Parser over the tokens, so bad
 * syntax throws there; an unknown function or a missing argument throws only when evaluation
 * reaches it. Evaluation recurses through eval and call, which ask the Obj for method values and
 * sub-collections. The tree does not change after parsing, and copies of a Formula share it. An OR
 * chain that compares one method with texts is also kept as a set of folded texts, which the key
 * and picking methods at the end read.
 */
#include "fakes/tdl_formula.hpp"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "util/text.hpp"

namespace zandrel::fakes::tdl {

// ------------------------------------------------------------------ values

Val Val::str(std::string t) {
    Val v;
    v.kind = Str;
    // Reads the leading number, so "30 Days" gives 30 and text without one gives 0. It has to
    // happen before t is moved away.
    v.n = std::strtod(t.c_str(), nullptr);
    v.s = std::move(t);
    return v;
}
Val Val::number(double x, int decimals) {
    Val v;
    v.kind = Num;
    v.n = x;
    v.dec = decimals;
    return v;
}
Val Val::boolean(bool x) {
    Val v;
    v.kind = Bool;
    v.b = x;
    // n mirrors the logical as 1 or 0, because arithmetic and numeric comparison read only n.
    v.n = x ? 1 : 0;
    return v;
}
Val Val::amount(double x) {
    Val v;
    v.kind = Amt;
    v.n = x;
    v.dec = 2;
    return v;
}
Val Val::date(std::string iso) {
    Val v;
    v.kind = Date;
    v.s = std::move(iso);
    return v;
}

bool Val::is_true() const {
    switch (kind) {
        case Bool: return b;
        case Num:
        case Amt: return n != 0;
        case Date: return !s.empty();
        case Str: {
            std::string l = util::ascii_lower(util::trim(s));
            // Besides the two words, text that starts with a number other than zero counts as
            // true, so "30 Days" is true and "0 Days" is not.
            return l == "yes" || l == "true" || (n != 0);
        }
    }
    return false;
}

bool Val::empty() const {
    switch (kind) {
        // A logical is not empty even when it is No, whereas a number or amount of zero is.
        case Bool: return false;
        case Num:
        case Amt: return n == 0;
        case Date:
        case Str: return util::trim(s).empty();
    }
    return true;
}

namespace {
std::string fixed_text(double x, int dec) {
    char buf[64];
    if (x == 0) x = 0;  // no "-0.00"
    std::snprintf(buf, sizeof buf, "%.*f", dec, x);
    std::string s = buf;
    // A small negative value becomes zero only when printed: -0.001 with 2 decimals comes out as
    // "-0.00", which the test above cannot catch.
    if (s == "-0.00" || s == "-0") s.erase(0, 1);
    return s;
}
const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

std::string Val::text() const {
    switch (kind) {
        case Str: return s;
        case Bool: return b ? "Yes" : "No";
        case Num: return fixed_text(n, dec);
        // The sign flips between storage and text: a debit held as 1250 is written "-1250.00".
        case Amt: return fixed_text(-n, 2);
        case Date: {
            // Text that is not ten characters long, or whose month is not 1 to 12, is returned as
            // it stands. "2024-04-01" has month 4 and day "01", which atoi reduces to 1, giving
            // "1-Apr-2024".
            if (s.size() != 10) return s;
            int m = std::atoi(s.substr(5, 2).c_str());
            if (m < 1 || m > 12) return s;
            return std::to_string(std::atoi(s.substr(8, 2).c_str())) + "-" + kMonths[m - 1] + "-" + s.substr(0, 4);
        }
    }
    return {};
}

// ----------------------------------------------------------------- parsing

struct Node {
    // The meaning of kids depends on op: If holds condition, then-part and else-part in that
    // order, the two-sided operators hold left and right, Func holds its arguments, and AnyOf
    // holds the OR chain it was made from.
    enum Op { Lit, Method, Ident, Func, Neg, Not, And, Or, Cmp, Add, Sub, If, AnyOf } op = Lit;
    Val lit;
    std::string name;  // method, function or identifier (lower case), comparison operator
    std::vector<std::shared_ptr<const Node>> kids;
    std::unordered_set<std::string> folded;  // AnyOf: the texts its terms compare with, case folded
};

namespace {

// Text case folded as the comparisons fold it; plain ASCII, by far the most
// common, folds the same without the Unicode tables.
std::string fold(const std::string& s) {
    // A NUL byte also sends the text to util::casefold. Formula::picks_text makes the same test,
    // and the two must agree or a look-up could miss a text that was folded here.
    for (unsigned char c : s)
        if (c == 0 || c >= 0x80) return util::casefold(s);
    std::string r = s;
    for (char& c : r)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return r;
}

// v holds the text without its marks: no quotes for Str, no dollar signs for Method and Func.
// Those last two are lower case already, while Ident keeps its spelling.
struct Tok {
    enum T { End, Str, Num, Method, Func, Ident, Sym } t = End;
    std::string v;
};

// Splits the whole formula into tokens before any parsing. Each branch moves i past what it took,
// or throws.
std::vector<Tok> lex(const std::string& s) {
    std::vector<Tok> out;
    size_t i = 0;
    // Gives the index just past a name of letters, digits, underscores and dots. A result equal to
    // the start means there is no name, which the callers below check.
    auto word = [&](size_t from) {
        size_t j = from;
        while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_' || s[j] == '.')) ++j;
        return j;
    };
    while (i < s.size()) {
        char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '"') {
            // The text runs to the very next quote; there is no way to write a quote inside it.
            size_t j = s.find('"', i + 1);
            if (j == std::string::npos) throw FormulaError("unterminated text in formula: " + s);
            out.push_back({Tok::Str, s.substr(i + 1, j - i - 1)});
            i = j + 1;
        } else if (c == '$' && i + 1 < s.size() && s[i + 1] == '$') {
            // The double dollar is tested before the single one, which would otherwise take the
            // first dollar and find no name after it.
            size_t j = word(i + 2);
            if (j == i + 2) throw FormulaError("a function without a name in formula: " + s);
            out.push_back({Tok::Func, util::ascii_lower(s.substr(i + 2, j - i - 2))});
            i = j;
        } else if (c == '$') {
            size_t j = word(i + 1);
            if (j == i + 1) throw FormulaError("a method without a name in formula: " + s);
            out.push_back({Tok::Method, util::ascii_lower(s.substr(i + 1, j - i - 1))});
            i = j;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            size_t j = i;
            while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '.')) ++j;
            out.push_back({Tok::Num, s.substr(i, j - i)});
            i = j;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = word(i);
            out.push_back({Tok::Ident, s.substr(i, j - i)});
            i = j;
        } else {
            // Operators of two characters are tried first, or "<=" would be split into "<" and
            // "=".
            static const char* two[] = {"<>", "!=", ">=", "<="};
            bool done = false;
            for (const char* t : two)
                if (s.compare(i, 2, t) == 0) {
                    out.push_back({Tok::Sym, t});
                    i += 2;
                    done = true;
                    break;
                }
            if (done) continue;
            if (std::string("()=<>:-+,").find(c) == std::string::npos)
                throw FormulaError(std::string("unexpected character '") + c + "' in formula: " + s);
            out.push_back({Tok::Sym, std::string(1, c)});
            ++i;
        }
    }
    // The closing End token means that peek always has a token to look at, since the parser steps
    // only past tokens of other kinds.
    out.push_back({Tok::End, ""});
    return out;
}

using P = std::shared_ptr<const Node>;

// A recursive descent parser with one method per binding strength, loosest first: if, or, and,
// not, comparison, plus and minus, sign, single item. All of them share at_, and each leaves it on
// the first token it did not use.
class Parser {
public:
    explicit Parser(const std::string& text) : text_(text), toks_(lex(text)) {}

    P parse() {
        P e = expr();
        // Leftover tokens are an error. In `$A = 1 = 2` cmp takes a single comparison, so the
        // second "=" is reported here.
        if (peek().t != Tok::End) fail("unexpected '" + peek().v + "'");
        return e;
    }

private:
    std::string text_;
    std::vector<Tok> toks_;
    size_t at_ = 0;

    [[noreturn]] void fail(const std::string& why) { throw FormulaError(why + " in formula: " + text_); }
    const Tok& peek() const { return toks_[at_]; }
    // Keywords are plain identifiers matched without regard to case, so quoted text is not
    // mistaken for one.
    bool kw(const char* w) const { return peek().t == Tok::Ident && util::ascii_lower(peek().v) == w; }
    bool sym(const char* s) const { return peek().t == Tok::Sym && peek().v == s; }
    void expect_kw(const char* w) {
        if (!kw(w)) fail(std::string("expected '") + w + "'");
        ++at_;
    }
    static P make(Node::Op op, std::vector<P> kids, std::string name = {}) {
        auto n = std::make_shared<Node>();
        n->op = op;
        n->kids = std::move(kids);
        n->name = std::move(name);
        return n;
    }

    // Both branches are full expressions, so an else-part may itself be another if. The else
    // cannot be left out.
    P expr() {
        if (kw("if")) {
            ++at_;
            P c = expr();
            expect_kw("then");
            P a = expr();
            expect_kw("else");
            P b = expr();
            return make(Node::If, {c, a, b});
        }
        return or_expr();
    }
    // Builds the chain from left to right and offers it to any_of only when complete. A bracketed
    // chain has already been turned into AnyOf, which is not a Cmp, so a wider OR around it stays
    // as written.
    P or_expr() {
        P l = and_expr();
        bool chain = false;
        while (kw("or")) {
            ++at_;
            l = make(Node::Or, {l, and_expr()});
            chain = true;
        }
        return chain ? any_of(l) : l;
    }

    // Flattens nested Or nodes from left to right. The pointers are borrowed from the chain and
    // stay good only while the caller holds it.
    static void or_terms(const P& n, std::vector<const Node*>& out) {
        if (n->op == Node::Or) {
            or_terms(n->kids[0], out);
            or_terms(n->kids[1], out);
        } else {
            out.push_back(n.get());
        }
    }

    // Requests pick objects by key with `$M = "a" OR $M = "b" OR ...`. On an
    // object whose M is text that is decided by one look-up of its folded
    // text among the folded literals (the comparison each term would make);
    // any other value goes through the terms as written.
    static P any_of(const P& chain) {
        std::vector<const Node*> terms;
        or_terms(chain, terms);
        auto n = std::make_shared<Node>();
        n->op = Node::AnyOf;
        for (const Node* t : terms) {
            // Only a method on the left, "=" and a text literal on the right qualify. A number
            // literal, or `"a" = $M`, leaves the whole chain as it was.
            if (t->op != Node::Cmp || t->name != "=" || t->kids[0]->op != Node::Method ||
                t->kids[1]->op != Node::Lit || t->kids[1]->lit.kind != Val::Str)
                return chain;
            // An empty name means that no term has been seen yet, as lex refuses a method without
            // a name. Every later term must use the same method.
            if (n->name.empty()) n->name = t->kids[0]->name;
            else if (n->name != t->kids[0]->name) return chain;
            n->folded.insert(fold(t->kids[1]->lit.s));
        }
        // The chain itself is kept as the only kid, for values that the set cannot decide.
        n->kids = {chain};
        return n;
    }
    // AND binds tighter than OR: `a or b and c` groups as `a or (b and c)`.
    P and_expr() {
        P l = not_expr();
        while (kw("and")) {
            ++at_;
            l = make(Node::And, {l, not_expr()});
        }
        return l;
    }
    // NOT covers one comparison and no more: `not $A = 1 and $B` groups as `(not ($A = 1)) and
    // $B`.
    P not_expr() {
        if (kw("not")) {
            ++at_;
            return make(Node::Not, {not_expr()});
        }
        return cmp();
    }
    P cmp() {
        P l = add();
        // Symbols are compared whole, so the order of this list does not matter.
        for (const char* op : {"=", "<>", "!=", ">=", "<=", ">", "<"})
            if (sym(op)) {
                ++at_;
                return make(Node::Cmp, {l, add()}, op);
            }
        return l;
    }
    // Groups from the left, so 10 - 3 - 2 is 5 and not 9.
    P add() {
        P l = unary();
        while (sym("+") || sym("-")) {
            bool plus = sym("+");
            ++at_;
            l = make(plus ? Node::Add : Node::Sub, {l, unary()});
        }
        return l;
    }
    P unary() {
        if (sym("-")) {
            ++at_;
            return make(Node::Neg, {unary()});
        }
        return primary();
    }
    P primary() {
        Tok t = peek();
        switch (t.t) {
            case Tok::Sym:
                if (t.v == "(") {
                    ++at_;
                    // Brackets start again at the loosest level, so an if or an OR may stand
                    // inside them.
                    P e = expr();
                    if (!sym(")")) fail("expected ')'");
                    ++at_;
                    return e;
                }
                fail("unexpected '" + t.v + "'");
            case Tok::Str: {
                ++at_;
                auto n = std::make_shared<Node>();
                n->lit = Val::str(t.v);
                return n;
            }
            case Tok::Num: {
                ++at_;
                auto n = std::make_shared<Node>();
                size_t dot = t.v.find('.');
                // Keeps the decimals as typed: "12.50" becomes 12.5 with dec 2 and is written
                // "12.50" again.
                n->lit = Val::number(std::strtod(t.v.c_str(), nullptr),
                                  dot == std::string::npos ? 0 : static_cast<int>(t.v.size() - dot - 1));
                return n;
            }
            case Tok::Method: ++at_; return make(Node::Method, {}, t.v);
            case Tok::Func: {
                ++at_;
                std::vector<P> args;
                while (sym(":")) {
                    ++at_;
                    // An argument ends at the first operator, so `$$NumValue:$Amount > 100`
                    // compares the function's result, and a sum as argument needs brackets. A
                    // function used as an argument takes all the colons that follow it.
                    args.push_back(unary());
                }
                return make(Node::Func, std::move(args), t.v);
            }
            case Tok::Ident: {
                ++at_;
                std::string l = util::ascii_lower(t.v);
                auto n = std::make_shared<Node>();
                if (l == "yes" || l == "true") n->lit = Val::boolean(true);
                else if (l == "no" || l == "false") n->lit = Val::boolean(false);
                else {
                    // Any other bare word keeps its lower-case name, which call may use as the
                    // name of a collection.
                    n->op = Node::Ident;
                    n->name = l;
                }
                return n;
            }
            case Tok::End: fail("unexpected end");
        }
        fail("unexpected token");
    }
};

bool is_numeric(const Val& v) { return v.kind == Val::Num || v.kind == Val::Amt || v.kind == Val::Bool; }

// The whole trimmed text must be a number: "30" passes, "30 Days" does not, although Val::str
// reads 30 from both.
bool looks_numeric(const std::string& s) {
    std::string t = util::trim(s);
    if (t.empty()) return false;
    char* end = nullptr;
    std::strtod(t.c_str(), &end);
    return end && *end == '\0';
}

Val eval(const Node& n, const Obj& o);

// Arguments arrive as unevaluated nodes, and each function evaluates those it wants on the same
// object. Some use only a node's name. Arguments beyond the ones a function reads are ignored.
Val call(const Node& n, const Obj& o) {
    const auto& a = n.kids;
    auto need = [&](size_t k) {
        if (a.size() < k) throw FormulaError("$$" + n.name + " needs " + std::to_string(k) + " arguments");
    };
    const std::string& f = n.name;
    if (f == "isempty") {
        need(1);
        return Val::boolean(eval(*a[0], o).empty());
    }
    if (f == "isdebit") {
        need(1);
        Val v = eval(*a[0], o);
        // Only an amount has a side, so a plain number is neither debit nor credit, and nor is an
        // amount of zero.
        return Val::boolean(v.kind == Val::Amt && v.n > 0);
    }
    if (f == "iscredit") {
        need(1);
        Val v = eval(*a[0], o);
        return Val::boolean(v.kind == Val::Amt && v.n < 0);
    }
    if (f == "numvalue") {
        need(1);
        Val v = eval(*a[0], o);
        // An amount's number carries no side: the side is $$IsDebit's business.
        if (v.kind == Val::Amt) return Val::number(std::fabs(v.n), 2);
        // A number keeps its decimals and anything else gets two: the text "30 Days" becomes 30
        // and is written "30.00".
        return Val::number(v.n, v.kind == Val::Num ? v.dec : 2);
    }
    if (f == "number") {
        need(1);
        Val v = eval(*a[0], o);
        double x = v.n;
        // Whole values are written without decimals and others with two: 12 as "12", 12.5 as
        // "12.50".
        return Val::number(x, std::floor(x) == x ? 0 : 2);
    }
    if (f == "string") {
        need(1);
        return Val::str(eval(*a[0], o).text());
    }
    if (f == "stringfindandreplace") {
        need(3);
        std::string s = eval(*a[0], o).text();
        std::string from = eval(*a[1], o).text(), to = eval(*a[2], o).text();
        // An empty search text leaves the text unchanged and does not reach replace_all.
        return Val::str(from.empty() ? s : util::replace_all(s, from, to));
    }
    if (f == "pyrlyyyymmddformat") {
        need(1);
        Val d = eval(*a[0], o);
        std::string sep = a.size() > 1 ? eval(*a[1], o).text() : std::string();
        // Anything but a full ISO date gives empty text. 2024-04-01 gives "20240401" without a
        // separator and "2024/04/01" with a slash.
        if (d.kind != Val::Date || d.s.size() != 10) return Val::str("");
        return Val::str(d.s.substr(0, 4) + sep + d.s.substr(5, 2) + sep + d.s.substr(8, 2));
    }
    if (f == "collectionfield") {
        need(3);
        // The method is not evaluated on this object; its name is asked of the chosen member of
        // the collection.
        if (a[0]->op != Node::Method) throw FormulaError("$$CollectionField needs a method");
        int index = static_cast<int>(eval(*a[1], o).n);
        // A bare word or a method stands for the collection by its name, not by its value; only
        // other expressions are evaluated.
        std::string coll = a[2]->op == Node::Ident || a[2]->op == Node::Method ? a[2]->name
                                                                               : util::ascii_lower(eval(*a[2], o).text());
        auto objs = o.sub(coll);
        // The index counts from 1, and one outside the collection gives empty text instead of an
        // error.
        if (index < 1 || index > static_cast<int>(objs.size())) return Val::str("");
        return objs[static_cast<size_t>(index - 1)]->get(a[0]->name);
    }
    if (f == "numitems") {
        need(1);
        std::string coll = a[0]->op == Node::Ident || a[0]->op == Node::Method ? a[0]->name
                                                                               : util::ascii_lower(eval(*a[0], o).text());
        // Goes through count, which an object may override to answer without building the whole
        // collection.
        return Val::number(static_cast<double>(o.count(coll)));
    }
    if (f == "abs") {
        need(1);
        Val v = eval(*a[0], o);
        // Only n changes, so an amount is still an amount afterwards.
        v.n = std::fabs(v.n);
        return v;
    }
    throw FormulaError("Unknown function $$" + f);
}

Val eval(const Node& n, const Obj& o) {
    switch (n.op) {
        case Node::Lit: return n.lit;
        case Node::Method: return o.get(n.name);
        // A bare word evaluates to its own lower-case name as text.
        case Node::Ident: return Val::str(n.name);
        case Node::Func: return call(n, o);
        case Node::Neg: {
            Val v = eval(*n.kids[0], o);
            // Negated text becomes a number with two decimals and a logical a whole number, so
            // minus yes is -1. An amount stays an amount and changes side.
            if (v.kind == Val::Str) return Val::number(-v.n, 2);
            if (v.kind == Val::Bool) return Val::number(-v.n);
            v.n = -v.n;
            return v;
        }
        case Node::Not: return Val::boolean(!eval(*n.kids[0], o).is_true());
        // The right side is evaluated only if the left has not settled the answer, so an error in
        // it may never show; Or works the same way.
        case Node::And: return Val::boolean(eval(*n.kids[0], o).is_true() && eval(*n.kids[1], o).is_true());
        case Node::Or: return Val::boolean(eval(*n.kids[0], o).is_true() || eval(*n.kids[1], o).is_true());
        case Node::Add:
        case Node::Sub: {
            Val l = eval(*n.kids[0], o), r = eval(*n.kids[1], o);
            double x = n.op == Node::Add ? l.n + r.n : l.n - r.n;
            // The left side decides the kind: an amount plus a number is an amount, a number plus
            // an amount is a number. A number takes the larger count of decimals, so 1.5 + 0.25 is
            // written "1.75".
            if (l.kind == Val::Amt) return Val::amount(x);
            return Val::number(x, std::max(l.dec, r.dec));
        }
        // Only the chosen branch is evaluated.
        case Node::If: return eval(*n.kids[0], o).is_true() ? eval(*n.kids[1], o) : eval(*n.kids[2], o);
        case Node::AnyOf: {
            Val v = o.get(n.name);
            // The set serves text only. An amount compared with "100" is compared as a number,
            // which folded texts cannot express, so other kinds take the chain.
            if (v.kind == Val::Str) return Val::boolean(n.folded.count(fold(v.s)) > 0);
            return eval(*n.kids[0], o);
        }
        case Node::Cmp: {
            Val l = eval(*n.kids[0], o), r = eval(*n.kids[1], o);
            int c;
            // Compares as numbers when both sides can be read as such, unless both are text. An
            // amount of 10 is thus above "9", while the text "10" sorts before the text "9".
            if ((is_numeric(l) || looks_numeric(l.s)) && (is_numeric(r) || looks_numeric(r.s)) &&
                !(l.kind == Val::Str && r.kind == Val::Str)) {
                c = l.n < r.n ? -1 : l.n > r.n ? 1 : 0;
            } else if (l.kind == Val::Date && r.kind == Val::Date) {
                // ISO dates sort by calendar as plain text. A date against text falls to the last
                // branch, where its written form such as "1-Apr-2024" is compared.
                c = l.s.compare(r.s);
            } else {
                // Text compares without regard to case, as TDL does.
                std::string a = fold(l.text()), b = fold(r.text());
                c = a < b ? -1 : a > b ? 1 : 0;
            }
            const std::string& op = n.name;
            // The last choice stands for "<=", the one operator left of those cmp accepts.
            bool res = op == "=" ? c == 0 : (op == "<>" || op == "!=") ? c != 0 : op == ">" ? c > 0
                     : op == "<" ? c < 0 : op == ">=" ? c >= 0 : c <= 0;
            return Val::boolean(res);
        }
    }
    return {};
}

}  // namespace

Formula::Formula(const std::string& text) : root_(Parser(text).parse()) {}

Val Formula::eval(const Obj& obj) const {
    // A Formula made without text has no tree and gives empty text.
    if (!root_) return {};
    return tdl::eval(*root_, obj);
}

const std::string& Formula::key_method() const {
    // The empty answer is static because a reference is returned. Otherwise the reference points
    // into the tree and lasts only as long as the tree does.
    static const std::string none;
    return root_ && root_->op == Node::AnyOf ? root_->name : none;
}

const std::unordered_set<std::string>& Formula::picked_texts() const {
    static const std::unordered_set<std::string> none;
    return root_ && root_->op == Node::AnyOf ? root_->folded : none;
}

std::string Formula::fold_text(const std::string& value) { return fold(value); }

// Call this only when key_method() is not empty: root_ is used without a check, and a formula of
// another form has no folded texts to find.
bool Formula::picks_text(const std::string& value) const {
    // Called once per object of a large listing: plain ASCII is folded into a
    // kept buffer, with no allocation per object.
    thread_local std::string folded;
    folded.assign(value);
    for (char& c : folded) {
        const auto u = static_cast<unsigned char>(c);
        // Starts again from value, because the buffer may already be partly lowered.
        if (u == 0 || u >= 0x80) return root_->folded.count(util::casefold(value)) > 0;
        if (u >= 'A' && u <= 'Z') c = static_cast<char>(u - 'A' + 'a');
    }
    return root_->folded.count(folded) > 0;
}

}  // namespace zandrel::fakes::tdl
