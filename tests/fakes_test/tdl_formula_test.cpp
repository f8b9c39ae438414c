#include <gtest/gtest.h>

#include <map>

#include "fakes/tdl_formula.hpp"

using namespace zandrel::fakes::tdl;

namespace {

class ValuesObj : public Obj {
public:
    std::map<std::string, Val> values;
    Val get(const std::string& m) const override {
        auto it = values.find(m);
        return it == values.end() ? Val::str("") : it->second;
    }
};

}  // namespace

// A chain of `$M = "text"` terms is decided by a look-up of the folded text;
// it must pick exactly what the terms compared one by one pick. The same
// chain with a term of another shape appended (`1 = 0`, never true) is
// evaluated term by term, so the two are compared on every case.
TEST(TdlFormula, KeyChainsPickWhatTheTermsPick) {
    struct Case {
        const char* formula;
        Val value;  // of $Key
        bool want;
    } cases[] = {
        {R"($Key = "abc-0001" OR $Key = "abc-0002")", Val::str("ABC-0002"), true},
        {R"($Key = "abc-0001" OR $Key = "abc-0002")", Val::str("abc-0003"), false},
        {R"($Key = "abc-0001" OR $Key = "abc-0002")", Val::str(" abc-0001"), false},
        {R"($Key = "Café" OR $Key = "Tea")", Val::str("CAFÉ"), true},
        {R"($Key = "STRASSE" OR $Key = "Weg")", Val::str("Straße"), true},
        {R"($Key = "5" OR $Key = "7")", Val::number(7), true},
        {R"($Key = "5" OR $Key = "7")", Val::number(6), false},
        {R"($Key = "Yes" OR $Key = "1")", Val::boolean(true), true},
        {R"($Key = "" OR $Key = "x")", Val::str(""), true},
        {R"($Key = "x" OR $Other = "x")", Val::str("y"), false},
        {R"(NOT ($Key = "a" OR $Key = "b"))", Val::str("B"), false},
        {R"(($Key = "a" OR $Key = "b") AND $Other = "")", Val::str("A"), true},
    };
    for (const auto& k : cases) {
        ValuesObj o;
        o.values["key"] = k.value;
        Formula chain(k.formula), termwise(std::string(k.formula) + " OR 1 = 0");
        EXPECT_EQ(chain.eval(o).is_true(), k.want) << k.formula << " on " << k.value.text();
        EXPECT_EQ(termwise.eval(o).is_true(), k.want) << k.formula << " on " << k.value.text();
        // The listing's shortcut on a text key decides the same.
        if (chain.key_method() == "key" && k.value.kind == Val::Str) {
            EXPECT_EQ(chain.picks_text(k.value.s), k.want) << k.formula << " on " << k.value.s;
        }
    }
}
