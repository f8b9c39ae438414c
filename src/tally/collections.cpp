// Export Collection requests and the reads built on them: companies, masters,
// ledgers, parties, stock items, balances and bills on a date, user fields.
#include <algorithm>
#include <cstring>
#include <exception>
#include <set>
#include <string>

#include "tally/tally_client.hpp"
#include "tally/xml_stream.hpp"
#include "util/text.hpp"

namespace zandrel::tally {
namespace detail {
// Being noreturn, it lets the readers below carry on after the call as if parsing had succeeded;
// it must throw and not return.
[[noreturn]] void diagnose(const std::string& url, const std::string& request, const std::string& text,
                           const std::string& parse_error);
// Both readers call this after the parse and the LINEERROR check, so a refusal by Tally is
// reported as a refusal before the root element is judged.
void check_answer_root(const std::string& url, const std::string& request, const std::string& text,
                       const std::string& root_tag);
}  // namespace detail

namespace {

// Accepts ASCII letters and underscore anywhere, and digits, dot and dash from the second
// character on. "A1" passes, "1A" fails at index 0, and an empty name fails. static_vars relies on
// it because names are written as tags without escaping.
bool is_tag_name(std::string_view s) {
    if (s.empty()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '.' || c == '-'));
        if (!ok) return false;
    }
    return true;
}

// Turns the object type of a request into the tag its objects carry in the answer: "Stock Item"
// and "StockItem" both give STOCKITEM. Only the plain space is removed.
std::string object_tag(std::string_view obj_type) {
    std::string t;
    for (char c : obj_type)
        if (c != ' ') t += c;
    return util::upper(t);
}

// Tally's refusal of a request (a LINEERROR), as opposed to a failure to
// reach Tally or to understand its answer.
bool is_refusal(const TallyError& e) { return std::string_view(e.what()).rfind("Tally error: ", 0) == 0; }

// Builds the filter text $Name = "Cash" for a ledger named Cash. Nothing is escaped here: a double
// quote in the name would end the TDL string early, so callers must keep such names out. XML
// escaping comes later, when collection_xml writes the filter.
std::string name_condition(const std::string& name) { return "$Name = \"" + name + "\""; }

// A master's GUID and alteration id, as every kind of master carries them.
template <class Record>
void read_identity(const XmlElement& e, Record& r) {
    // Reads only what the answer carries, so a caller has to list both GUID and AlterID in its
    // fetch.
    r.guid = txt(&e, "GUID");
    r.alter_id = whole_number_value(txt(&e, "ALTERID"));
}

}  // namespace

// ---- request building ------------------------------------------------------------

std::string TallyClient::static_vars(const std::string& company, const std::string& from_date,
                                     const std::string& to_date,
                                     const std::vector<std::pair<std::string, std::string>>& extra) {
    // An empty company or date adds no variable at all rather than an empty one, so the request
    // then does not state that setting.
    std::string s = "<SVEXPORTFORMAT>$$SysName:XML</SVEXPORTFORMAT>";
    if (!company.empty()) s += "<SVCURRENTCOMPANY>" + escape(company) + "</SVCURRENTCOMPANY>";
    // Dates go through checked_tally_date instead of escape, so whatever it returns stands in the
    // XML as is.
    if (!from_date.empty()) s += "<SVFROMDATE TYPE=\"Date\">" + checked_tally_date(from_date) + "</SVFROMDATE>";
    if (!to_date.empty()) s += "<SVTODATE TYPE=\"Date\">" + checked_tally_date(to_date) + "</SVTODATE>";
    for (const auto& [k, v] : extra) {
        // The name becomes a tag and cannot be escaped like the value, so a bad one stops the
        // request here.
        if (!is_tag_name(k)) throw ValidationError("Invalid static variable name '" + k + "'");
        s += "<" + k + ">" + escape(v) + "</" + k + ">";
    }
    return s;
}

// Builds the whole Export Collection request. The collection name appears twice, as the requested
// ID and in the definition inside the TDL message, and the two must agree or the ID would point at
// nothing defined.
std::string TallyClient::collection_xml(const std::string& obj_type, const std::vector<std::string>& fetch,
                                        const CollectionQuery& q) {
    std::string name = escape(q.name);
    std::string x = "<ENVELOPE><HEADER><VERSION>1</VERSION><TALLYREQUEST>Export</TALLYREQUEST><TYPE>Collection</TYPE><ID>";
    x += name;
    x += "</ID></HEADER><BODY><DESC><STATICVARIABLES>";
    x += static_vars(q.company, q.from_date, q.to_date);
    x += "</STATICVARIABLES><TDL><TDLMESSAGE><COLLECTION NAME=\"";
    // Here the name stands inside a double-quoted attribute, so a quote still in it has to become
    // an entity or it would end the attribute.
    x += util::replace_all(name, "\"", "&quot;");
    x += "\" ISMODIFY=\"No\"><TYPE>";
    x += escape(obj_type);
    x += "</TYPE>";
    if (!q.child_of.empty()) x += "<CHILDOF>" + escape(q.child_of) + "</CHILDOF>";
    x += "<NATIVEMETHOD>";
    for (size_t i = 0; i < fetch.size(); ++i) {
        if (i) x += ", ";
        x += escape(fetch[i]);
    }
    x += "</NATIVEMETHOD>";
    // Filters are referred to by generated names and defined after the collection. Two filters
    // give "ZdrF0,ZdrF1" here and two SYSTEM formulae with the same names below, so both loops
    // must number them alike.
    if (!q.filters.empty()) {
        x += "<FILTERS>";
        for (size_t i = 0; i < q.filters.size(); ++i) {
            if (i) x += ",";
            x += "ZdrF" + std::to_string(i);
        }
        x += "</FILTERS>";
    }
    x += "</COLLECTION>";
    // The formula text is escaped because names placed in it may hold characters such as an
    // ampersand, which would otherwise break the XML.
    for (size_t i = 0; i < q.filters.size(); ++i)
        x += "<SYSTEM TYPE=\"Formulae\" NAME=\"ZdrF" + std::to_string(i) + "\">" + escape(q.filters[i]) + "</SYSTEM>";
    x += "</TDLMESSAGE></TDL></DESC></BODY></ENVELOPE>";
    return x;
}

// ---- sending and picking the objects -------------------------------------------------

namespace detail {

// Matching objects reach on_object while the text is still being parsed, before the LINEERROR and
// root checks. A caller may therefore have received some objects when this throws, and should
// treat them as void. Objects taken from the fallback, or found without a COLLECTION, are handed
// over only after those checks.
void read_collection_answer(const std::string& url, const std::string& request, const std::string& text,
                            const std::string& obj_type, const std::function<void(const XmlElement&)>& on_object) {
    const std::string tag = object_tag(obj_type);

    // The objects are the children of the first COLLECTION element whose tag
    // (upper-cased) is the object tag; when it has none of those, all its
    // children. They are handed over as they complete and never kept, so a
    // large answer never stands as one whole tree.
    detail::TreeBuilder b;
    // Set once and kept after the element closes, so a second or nested COLLECTION is ignored.
    // coll_open tells separately whether the parser is still inside the first one.
    int coll_depth = -1;
    bool coll_open = false, matching = false;
    std::vector<XmlElement> fallback;
    int le_depth = -1;
    bool le_seen = false, le_waiting = false;
    std::string le_text;

    std::string root_tag;
    b.on_open([&](const XmlElement& el, int depth) {
        // Kept apart from the tree because check_answer_root needs it after parsing.
        if (depth == 0) root_tag = el.tag;
        if (depth >= 1 && coll_depth < 0 && el.tag == "COLLECTION") {
            coll_depth = depth;
            coll_open = true;
        }
        // Only the first LINEERROR counts. Its text is not complete yet, so the depth is noted and
        // the text is taken when the element closes.
        if (depth >= 1 && !le_seen && el.tag == "LINEERROR") {
            le_seen = le_waiting = true;
            le_depth = depth;
        }
    });
    b.on_close([&](XmlElement& el, int depth) -> bool {
        // The first close at this depth after the opening must be the LINEERROR itself, since no
        // sibling can open before it has closed.
        if (le_waiting && depth == le_depth) {
            le_text = el.text;
            le_waiting = false;
        }
        if (coll_open && depth == coll_depth + 1) {
            if (util::upper(el.tag) == tag) {
                // The first match proves the collection has real objects, so the other children
                // kept until now are thrown away. For children NOTE, LEDGER, NOTE, LEDGER and the
                // tag LEDGER, the first NOTE is kept and then cleared, both ledgers are handed
                // over, and the second NOTE is dropped.
                if (!matching) {
                    matching = true;
                    b.open_at(coll_depth)->children.clear();
                }
                on_object(el);
                return true;
            }
            return matching;  // others are dropped once objects were found
        }
        // Without a match, the children kept so far are the answer. They are moved out and the
        // element is emptied, and delivery waits until the whole answer has been checked.
        if (coll_open && depth == coll_depth) {
            coll_open = false;
            if (!matching) fallback = std::move(el.children);
            el.children.clear();
        }
        return false;
    });
    // The order of the checks matters: broken XML first, then Tally's own refusal, then an
    // unexpected root.
    if (!b.parse(text)) diagnose(url, request, text, b.error());
    // is_refusal recognises a refusal by this exact prefix, so the two must change together.
    if (!le_text.empty()) throw TallyError("Tally error: " + util::trim(le_text));
    check_answer_root(url, request, text, root_tag);
    // A COLLECTION was present, so having no objects is a valid empty result: the fallback is then
    // empty or the matches have already been handed over.
    if (coll_depth >= 0) {
        for (const auto& el : fallback) on_object(el);
        return;
    }
    // With no COLLECTION at all, objects of the type are looked for anywhere in the tree, and
    // finding none is an error rather than an empty result. The pointers lead into the tree, so
    // root must live until the loop ends.
    auto root = b.take_root();
    std::vector<const XmlElement*> found;
    if (root) root->iter(tag, found);
    if (found.empty()) throw TallyAnswerError(kNoCollection);
    for (const XmlElement* el : found) on_object(*el);
}

// Gets the index rows through the general reader, with an element built for each object.
// IndexReader follows the same rules without building elements, so a change to the rules here has
// to be made there too.
std::vector<VoucherIndexRow> read_voucher_index_tree(const std::string& url, const std::string& request,
                                                     const std::string& text) {
    std::vector<VoucherIndexRow> out;
    read_collection_answer(url, request, text, "Voucher", [&](const XmlElement& e) {
        std::string g = txt(&e, "GUID");
        // An object without a GUID gives no row, which also sheds unrelated children that arrive
        // through the fallback.
        if (g.empty()) return;
        out.push_back({g, whole_number_value(txt(&e, "ALTERID")), tdate(txt(&e, "DATE"))});
    });
    return out;
}

namespace {

// `util::upper(name) == tag`, without a copy for the usual ASCII name.
bool upper_equals(const char* name, std::string_view tag) {
    // The tag must already be upper-case, since only the name is folded.
    size_t n = std::strlen(name);
    // This scan comes before the length test because upper-casing a non-ASCII name may change its
    // length.
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(name[i]) >= 0x80) return util::upper(name) == tag;
    if (n != tag.size()) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = name[i];
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
        if (c != tag[i]) return false;
    }
    return true;
}

// The voucher index read straight from Expat's events. It follows the rules
// of `read_collection_answer` and `txt` exactly, keeping of each object only
// the text `txt` would see: that of its first direct GUID, ALTERID and DATE
// child, up to the child's own first element.
class IndexReader {
public:
    IndexReader() = default;
    // The parser holds this object's address and capture_ may point into its own members, so a
    // copy would refer back to the original.
    IndexReader(const IndexReader&) = delete;
    IndexReader& operator=(const IndexReader&) = delete;

    // Good for one answer only: the parsing state is not reset and rows_ is moved out. The checks
    // run in the same order as in read_collection_answer, so both readers report the same kind of
    // failure first.
    std::vector<VoucherIndexRow> read(const std::string& url, const std::string& request, const std::string& text) {
        std::string error;
        bool ok = parser_.parse(text, error);
        if (!ok) diagnose(url, request, text, error);
        if (!le_text_.empty()) throw TallyError("Tally error: " + util::trim(le_text_));
        check_answer_root(url, request, text, root_tag_);
        // With a COLLECTION present, no rows is a valid empty answer.
        if (coll_depth_ >= 0) return std::move(rows_);
        // Tested before rows without a GUID are removed. An answer whose only VOUCHER lacks a GUID
        // gives an empty list, while one with no VOUCHER at all is an error.
        if (loose_.empty()) throw TallyAnswerError(kNoCollection);
        std::vector<VoucherIndexRow> out;
        for (auto& r : loose_)
            if (!r.guid.empty()) out.push_back(std::move(r));
        return out;
    }

private:
    struct Fields {
        std::string text[3];  // GUID, ALTERID, DATE
        // Kept apart from the text because an empty first child also counts: after an empty GUID,
        // a second GUID in the same object is ignored.
        bool seen[3] = {false, false, false};
    };
    // A VOUCHER element anywhere, while the answer has shown no COLLECTION.
    struct Loose {
        // Depth of the VOUCHER itself, used to recognise its direct children and its own close.
        int depth;
        size_t slot;  // its place in document order
        Fields fields;
    };

    // The numbers returned are positions in Fields::text and Fields::seen, so the order must match
    // theirs. Names are compared with exact case.
    static int field_of(const char* name) {
        if (std::strcmp(name, "GUID") == 0) return 0;
        if (std::strcmp(name, "ALTERID") == 0) return 1;
        if (std::strcmp(name, "DATE") == 0) return 2;
        return -1;
    }
    // Directs the coming text into the field if this is its first occurrence. The pointer leads
    // into f, so f must not move while it is set; open and close both clear capture_ before they
    // change outer_.
    void claim(Fields& f, const char* name) {
        int i = field_of(name);
        if (i >= 0 && !f.seen[i]) {
            f.seen[i] = true;
            capture_ = &f.text[i];
        }
    }
    // `util::trim(s)`, without a copy when there is nothing to trim.
    static std::string_view trimmed(const std::string& s, std::string& scratch) {
        // These blanks have to agree with what util::trim removes. If a blank were missing here,
        // text ending in it would be returned untrimmed.
        auto blank = [](unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F); };
        // front and back below need at least one character.
        if (s.empty()) return {};
        auto f = static_cast<unsigned char>(s.front()), b = static_cast<unsigned char>(s.back());
        // A non-ASCII byte at either end might belong to a character that util::trim removes, so
        // such text takes the slower way.
        if (f < 0x80 && b < 0x80 && !blank(f) && !blank(b)) return s;
        scratch = util::trim(s);
        return scratch;
    }
    // Each trimmed view may point into scratch_, which the next call overwrites, so every view is
    // used up before the next is made.
    VoucherIndexRow row_of(const Fields& f) {
        VoucherIndexRow r;
        r.guid = trimmed(f.text[0], scratch_);
        // A row without a GUID is dropped by the callers, so the other two fields are not worked
        // out.
        if (r.guid.empty()) return r;
        r.alter_id = whole_number_value(trimmed(f.text[1], scratch_));
        r.date = tdate(trimmed(f.text[2], scratch_));
        return r;
    }
    // obj_ is reused for one object after another. If seen stayed set, the next object could not
    // claim its fields and would lose its values.
    static void reset(Fields& f) {
        for (int i = 0; i < 3; ++i) {
            f.text[i].clear();
            f.seen[i] = false;
        }
    }

    // Tracks depth first, so every test below sees the depth of the element being opened, with the
    // root at 0. The first COLLECTION below the root decides whether vouchers are read as its
    // children or from anywhere.
    void open(const char* name) {
        ++depth_;
        capture_ = nullptr;  // an element's text ends at its first child
        if (depth_ == 0) root_tag_ = name;
        if (depth_ >= 1 && coll_depth_ < 0 && std::strcmp(name, "COLLECTION") == 0) {
            coll_depth_ = depth_;
            coll_open_ = true;
            // Vouchers met before the COLLECTION no longer count once it appears, even if one of
            // them is still open around it. Clearing outer_ ends their tracking.
            loose_.clear();
            outer_.clear();
        }
        if (depth_ >= 1 && !le_seen_ && std::strcmp(name, "LINEERROR") == 0) {
            le_seen_ = true;
            capture_ = &le_text_;
        }
        if (coll_open_) {
            // A direct child of the collection starts a new object. Its fields are the elements
            // one level deeper; anything further down is ignored.
            if (depth_ == coll_depth_ + 1) {
                reset(obj_);
                obj_matches_ = upper_equals(name, "VOUCHER");
            } else if (depth_ == coll_depth_ + 2 && (obj_matches_ || !matching_)) {
                // Children of another type are still read until the first VOUCHER is found,
                // because they are the result if none turns up.
                claim(obj_, name);
            }
        } else if (coll_depth_ < 0) {
            // Only the innermost open VOUCHER is looked at, and only its direct children are
            // claimed.
            if (!outer_.empty() && outer_.back().depth == depth_ - 1) claim(outer_.back().fields, name);
            if (std::strcmp(name, "VOUCHER") == 0) {
                // The place in loose_ is taken at the opening, because a nested voucher closes
                // before the one around it. An outer voucher gets slot 0 and an inner one slot 1;
                // the inner one fills its slot first, yet document order is kept.
                outer_.push_back({depth_, loose_.size(), {}});
                loose_.emplace_back();
            }
        }
    }

    // Depth is lowered last, so the tests compare the depth of the element now closing.
    void close() {
        // Text after a child's end belongs to the parent's tail and must not be added to a
        // captured field.
        capture_ = nullptr;
        if (coll_open_) {
            if (depth_ == coll_depth_ + 1) {
                // Objects of the type replace the other children seen before
                // them; once one was found, the others are dropped.
                if (obj_matches_ && !matching_) {
                    // For children NOTE with GUID a, VOUCHER with GUID b and NOTE with GUID c,
                    // rows_ holds a, is cleared here, receives b, and c is then skipped.
                    matching_ = true;
                    rows_.clear();
                }
                if (obj_matches_ || !matching_) {
                    VoucherIndexRow r = row_of(obj_);
                    if (!r.guid.empty()) rows_.push_back(std::move(r));
                }
            } else if (depth_ == coll_depth_) {
                // coll_depth_ stays set, so nothing after this element can start a new collection
                // or count as a loose voucher.
                coll_open_ = false;
            }
        } else if (coll_depth_ < 0 && !outer_.empty() && outer_.back().depth == depth_) {
            // Rows without a GUID are stored too, since the slots of later vouchers are already
            // fixed; read filters them out at the end.
            loose_[outer_.back().slot] = row_of(outer_.back().fields);
            outer_.pop_back();
        }
        --depth_;
    }

    // Runs a handler so that no exception passes through Expat's C frames, which cannot be unwound
    // reliably. The exception is handed to the parser, and later events are ignored once it has
    // failed.
    template <typename F>
    static void guarded(void* ud, F&& f) {
        auto* self = static_cast<IndexReader*>(ud);
        if (self->parser_.failed()) return;
        try {
            f(*self);
        } catch (...) {
            self->parser_.fail(std::current_exception());
        }
    }
    static void start_cb(void* ud, const char* name, const char**) {
        guarded(ud, [name](IndexReader& r) { r.open(name); });
    }
    static void end_cb(void* ud, const char*) {
        guarded(ud, [](IndexReader& r) { r.close(); });
    }
    // Expat may deliver one element's text in several pieces, not null-terminated, so each piece
    // is appended by its length. The early return spares the work for text that no field wants.
    static void text_cb(void* ud, const char* s, int len) {
        auto* self = static_cast<IndexReader*>(ud);
        if (!self->capture_) return;
        guarded(ud, [s, len](IndexReader& r) { r.capture_->append(s, size_t(len)); });
    }

    // Passes this as the user data that the callbacks cast back to an IndexReader.
    ExpatParser parser_{this, &IndexReader::start_cb, &IndexReader::end_cb, &IndexReader::text_cb};
    // Starts at -1 so that the first opening brings the root to depth 0.
    int depth_ = -1;
    std::string root_tag_;
    std::string* capture_ = nullptr;  // where the open element's text goes, if anywhere
    std::string scratch_;
    bool le_seen_ = false;
    std::string le_text_;
    // Stays -1 until the first COLLECTION opens and keeps its depth afterwards; read uses it to
    // choose between rows_ and loose_.
    int coll_depth_ = -1;
    bool coll_open_ = false, matching_ = false;
    Fields obj_;
    bool obj_matches_ = false;
    std::vector<VoucherIndexRow> rows_;
    // The vouchers now open, innermost last; emptied when a COLLECTION appears.
    std::vector<Loose> outer_;
    // Finished rows by slot, used only when the answer shows no COLLECTION.
    std::vector<VoucherIndexRow> loose_;
};

}  // namespace

std::vector<VoucherIndexRow> read_voucher_index(const std::string& url, const std::string& request,
                                                const std::string& text) {
    // A fresh reader for each answer, as its state serves only once.
    return IndexReader().read(url, request, text);
}

std::vector<VoucherIdRow> read_voucher_ids(const std::string& url, const std::string& request,
                                           const std::string& text) {
    // Takes the index rows and leaves out the date, so the request need not fetch DATE.
    std::vector<VoucherIndexRow> rows = read_voucher_index(url, request, text);
    std::vector<VoucherIdRow> out;
    out.reserve(rows.size());
    for (auto& r : rows) out.push_back({std::move(r.guid), r.alter_id});
    return out;
}

}  // namespace detail

// The request text is kept because the reader needs it to report a bad answer. The element passed
// to on_object is only good during the call, so a callback must copy what it wants to keep.
void TallyClient::export_collection_each(const std::string& obj_type, const std::vector<std::string>& fetch,
                                         const CollectionQuery& q,
                                         const std::function<void(const XmlElement&)>& on_object) {
    const std::string request = collection_xml(obj_type, fetch, q);
    detail::read_collection_answer(url(), request, post(request), obj_type, on_object);
}

std::vector<XmlElement> TallyClient::export_collection(const std::string& obj_type,
                                                       const std::vector<std::string>& fetch,
                                                       const CollectionQuery& q) {
    std::vector<XmlElement> out;
    // Copies every element, so the whole collection is held in memory; for large collections
    // export_collection_each avoids that.
    export_collection_each(obj_type, fetch, q, [&](const XmlElement& el) { out.push_back(el); });
    return out;
}

// ---- companies and small masters ----------------------------------------------------

std::vector<TallyCompanyRecord> TallyClient::companies() {
    std::vector<TallyCompanyRecord> out;
    export_collection_each(
        "Company", {"Name", "StartingFrom", "BooksFrom", "EndingAt", "AltVchId", "AltMstId", "LastVoucherDate", "GUID"},
        {}, [&](const XmlElement& e) {
            TallyCompanyRecord r;
            r.name = name_of(e);
            r.starting_from = tdate(txt(&e, "STARTINGFROM"));
            r.books_from = tdate(txt(&e, "BOOKSFROM"));
            r.ending_at = tdate(txt(&e, "ENDINGAT"));
            r.last_voucher_date = tdate(txt(&e, "LASTVOUCHERDATE"));
            r.alt_vch_id = whole_number_value(txt(&e, "ALTVCHID"));
            r.alt_mst_id = whole_number_value(txt(&e, "ALTMSTID"));
            out.push_back(std::move(r));
        });
    return out;
}

std::vector<GroupRecord> TallyClient::groups(const std::string& company) {
    std::vector<GroupRecord> out;
    CollectionQuery q;
    q.company = company;
    export_collection_each("Group", {"Name", "Parent", "IsRevenue", "AffectsGrossProfit", "IsDeemedPositive", "GUID"}, q,
                           [&](const XmlElement& e) {
                               // Values are matched to the record's members by position.
                               // Reordering members of the same type would still compile and
                               // silently swap them.
                               out.push_back({name_of(e), txt(&e, "PARENT"), yes(txt(&e, "ISREVENUE")),
                                              yes(txt(&e, "AFFECTSGROSSPROFIT")), yes(txt(&e, "ISDEEMEDPOSITIVE"))});
                           });
    return out;
}

std::vector<VoucherTypeRecord> TallyClient::voucher_types(const std::string& company) {
    std::vector<VoucherTypeRecord> out;
    CollectionQuery q;
    q.company = company;
    export_collection_each("VoucherType", {"Name", "Parent", "GUID", "AlterID"}, q, [&](const XmlElement& e) {
        // The name and parent are set by position, and read_identity adds the GUID and alteration
        // id afterwards.
        VoucherTypeRecord r{name_of(e), txt(&e, "PARENT")};
        read_identity(e, r);
        out.push_back(std::move(r));
    });
    return out;
}

std::vector<StockGroupRecord> TallyClient::stock_groups(const std::string& company) {
    std::vector<StockGroupRecord> out;
    CollectionQuery q;
    q.company = company;
    export_collection_each("StockGroup", {"Name", "Parent"}, q,
                           [&](const XmlElement& e) { out.push_back({name_of(e), txt(&e, "PARENT")}); });
    return out;
}

std::vector<CostCategoryRecord> TallyClient::cost_categories(const std::string& company) {
    std::vector<CostCategoryRecord> out;
    CollectionQuery q;
    q.company = company;
    export_collection_each("CostCategory", {"Name", "GUID", "AlterID"}, q, [&](const XmlElement& e) {
        CostCategoryRecord r{name_of(e)};
        read_identity(e, r);
        out.push_back(std::move(r));
    });
    return out;
}

std::vector<GodownRecord> TallyClient::godowns(const std::string& company) {
    std::vector<GodownRecord> out;
    CollectionQuery q;
    q.company = company;
    export_collection_each("Godown", {"Name", "Parent", "GUID", "AlterID"}, q, [&](const XmlElement& e) {
        GodownRecord r{name_of(e), txt(&e, "PARENT")};
        read_identity(e, r);
        out.push_back(std::move(r));
    });
    return out;
}

std::vector<UnitRecord> TallyClient::units(const std::string& company) {
    std::vector<UnitRecord> out;
    CollectionQuery q;
    q.company = company;
    export_collection_each("Unit", {"Name", "GUID", "AlterID"}, q, [&](const XmlElement& e) {
        UnitRecord r{name_of(e)};
        read_identity(e, r);
        out.push_back(std::move(r));
    });
    return out;
}

std::vector<CostCentreRecord> TallyClient::cost_centres(const std::string& company) {
    std::vector<CostCentreRecord> out;
    CollectionQuery q;
    q.company = company;
    export_collection_each("CostCentre", {"Name", "Parent", "Category", "GUID", "AlterID"}, q, [&](const XmlElement& e) {
        // Name, parent and category are all text, so their order here must follow the members of
        // the record.
        CostCentreRecord r{name_of(e), txt(&e, "PARENT"), txt(&e, "CATEGORY")};
        read_identity(e, r);
        out.push_back(std::move(r));
    });
    return out;
}

// Asks for the companies without a filter and picks the one wanted here, so nullopt means that
// none of those returned has the name.
std::optional<CompanyInfoRecord> TallyClient::company_info(const std::string& company) {
    std::optional<CompanyInfoRecord> out;
    export_collection_each("Company", {"Name", "StateName", "CountryName", "GSTRegistrationNumber", "PinCode"}, {},
                           [&](const XmlElement& e) {
                               // The first exact match wins; the comparison is case-sensitive, and
                               // later companies are passed over.
                               if (out || name_of(e) != company) return;
                               out = CompanyInfoRecord{txt(&e, "STATENAME"), txt(&e, "COUNTRYNAME"),
                                                       txt(&e, "GSTREGISTRATIONNUMBER")};
                           });
    return out;
}

// ---- ledgers, parties, stock items --------------------------------------------------

std::vector<LedgerRecord> TallyClient::ledgers(const std::string& company, const std::string& to_date, bool closing) {
    std::vector<std::string> fetch = {"Name", "Parent", "OpeningBalance"};
    // Closing balances are asked for only on demand; without them r.closing keeps its initial
    // value and should not be read as a balance.
    if (closing) fetch.push_back("ClosingBalance");
    for (const char* f : {"PartyGSTIN", "LedStateName", "LedgerMobile", "LedgerPhone", "Email", "BillCreditPeriod",
                          "CreditLimit", "IsBillWiseOn", "GUID", "AlterID", "BillAllocations"})
        fetch.push_back(f);
    CollectionQuery q;
    q.company = company;
    q.to_date = to_date;
    std::vector<LedgerRecord> out;
    export_collection_each("Ledger", fetch, q, [&](const XmlElement& e) {
        LedgerRecord r;
        for (const XmlElement* b : e.children_named("BILLALLOCATIONS.LIST")) {
            std::string bname = txt(b, "NAME");
            // A bill allocation without a name gives no opening bill.
            if (bname.empty()) continue;
            r.opening_bills.push_back({bname, tdate(txt(b, "BILLDATE")), number_value(txt(b, "OPENINGBALANCE")),
                                       whole_number_value(txt(b, "BILLCREDITPERIOD"))});
        }
        r.name = name_of(e);
        r.parent = txt(&e, "PARENT");
        // Tally writes debit balances as negative, and the records hold them as positive: -1500 in
        // the answer becomes 1500 here. The closing balance is turned the same way.
        r.opening = -number_value(txt(&e, "OPENINGBALANCE"));
        if (closing) r.closing = -number_value(txt(&e, "CLOSINGBALANCE"));
        r.gstin = txt(&e, "PARTYGSTIN");
        r.state = txt(&e, "LEDSTATENAME");
        r.mobile = txt(&e, "LEDGERMOBILE");
        // The phone number stands in only when no mobile number is given.
        if (r.mobile.empty()) r.mobile = txt(&e, "LEDGERPHONE");
        r.email = txt(&e, "EMAIL");
        r.credit_days = whole_number_value(txt(&e, "BILLCREDITPERIOD"));
        // Only the size of the limit is kept, whichever sign it arrives with.
        r.credit_limit = std::abs(number_value(txt(&e, "CREDITLIMIT")));
        std::string bw = txt(&e, "ISBILLWISEON");
        // A missing answer leaves the field at its initial value rather than being taken as "No".
        if (!bw.empty()) r.is_billwise = yes(bw);
        read_identity(e, r);
        out.push_back(std::move(r));
    });
    return out;
}

namespace {

// Picks the dated entry with the greatest APPLICABLEFROM, or null when there is none. The keys are
// compared as text, which follows date order for yyyymmdd values: "20240401" beats "20230401". An
// undated entry loses to a dated one, and on equal keys the first stays.
const XmlElement* latest(const XmlElement& l, std::string_view tag) {
    const XmlElement* best = nullptr;
    std::string best_key;
    for (const XmlElement* c : l.children_named(tag)) {
        std::string key = txt(c, "APPLICABLEFROM");
        if (!best || key > best_key) {
            best = c;
            best_key = key;
        }
    }
    return best;
}

// Walks the tree depth-first and appends the trimmed, non-empty ADDRESS texts in document order.
// The container's tag is ADDRESS.LIST, so its own text is not taken for a line.
void address_lines(const XmlElement* node, std::vector<std::string>& out) {
    if (!node) return;
    if (node->tag == "ADDRESS") {
        std::string t = util::trim(node->text);
        if (!t.empty()) out.push_back(t);
    }
    for (const auto& c : node->children) address_lines(&c, out);
}

}  // namespace

PartyDetailsMap TallyClient::party_details(const std::string& company) {
    CollectionQuery q;
    q.company = company;
    PartyDetailsMap out;
    // Maps each ledger name to its place in out, which keeps the ledgers in the order they were
    // first seen.
    std::map<std::string, size_t> index;
    export_collection_each(
        "Ledger",
        {"Name", "MailingName", "Address", "LedStateName", "CountryName", "PinCode", "PartyGSTIN", "GSTRegistrationType",
         "LedMailingDetails", "LedGSTRegDetails"},
        q, [&](const XmlElement& e) {
            std::string name = name_of(e);
            // The result is keyed by name, so a nameless ledger has no place in it.
            if (name.empty()) return;
            const XmlElement* md = latest(e, "LEDMAILINGDETAILS.LIST");
            const XmlElement* gd = latest(e, "LEDGSTREGDETAILS.LIST");
            const XmlElement* ml = e.child("MAILINGNAME.LIST");
            PartyDetailsRecord r;
            // In order of preference: the latest dated entry, the mailing name list, then the
            // ledger's own field. The first that is not empty is used.
            for (std::string cand : {txt(md, "MAILINGNAME"), txt(ml, "MAILINGNAME"), txt(&e, "MAILINGNAME")}) {
                if (!cand.empty()) {
                    r.mailing = cand;
                    break;
                }
            }
            if (md) address_lines(md->child("ADDRESS.LIST"), r.address);
            // The ledger's own address is used only when the dated entry gives no line at all, so
            // lines from the two are not mixed.
            if (r.address.empty()) address_lines(e.child("ADDRESS.LIST"), r.address);
            // At most six address lines are kept; eight lines lose the last two.
            if (r.address.size() > 6) r.address.resize(6);
            auto pick = [](const XmlElement* entry, const char* tag, const XmlElement& led, const char* own) {
                std::string v = entry ? txt(entry, tag) : std::string();
                // The choice is made field by field. If the dated entry has a state but no
                // pincode, the state comes from it and the pincode from the ledger itself.
                return v.empty() ? txt(&led, own) : v;
            };
            r.state = pick(md, "STATE", e, "LEDSTATENAME");
            r.country = pick(md, "COUNTRY", e, "COUNTRYNAME");
            r.pincode = pick(md, "PINCODE", e, "PINCODE");
            r.gstin = pick(gd, "GSTIN", e, "PARTYGSTIN");
            r.reg_type = pick(gd, "GSTREGISTRATIONTYPE", e, "GSTREGISTRATIONTYPE");
            bool any = !r.mailing.empty() || !r.address.empty() || !r.state.empty() || !r.country.empty() ||
                       !r.pincode.empty() || !r.gstin.empty() || !r.reg_type.empty();
            // A ledger with none of these details is left out, so callers must expect names to be
            // missing from the result.
            if (!any) return;
            auto it = index.find(name);
            if (it != index.end()) {
                // A repeated name replaces the earlier details but keeps its first place.
                out[it->second].second = std::move(r);
            } else {
                index[name] = out.size();
                out.emplace_back(name, std::move(r));
            }
        });
    return out;
}

std::vector<StockItemRecord> TallyClient::stock_items(const std::string& company, const std::string& to_date) {
    CollectionQuery q;
    q.company = company;
    q.to_date = to_date;
    std::vector<StockItemRecord> out;
    export_collection_each("StockItem",
                           {"Name", "Parent", "Category", "BaseUnits", "OpeningBalance", "OpeningValue",
                            "ClosingBalance", "ClosingValue", "ClosingRate", "GUID", "AlterID"},
                           q, [&](const XmlElement& e) {
                               StockItemRecord r;
                               r.name = name_of(e);
                               r.parent = txt(&e, "PARENT");
                               r.category = txt(&e, "CATEGORY");
                               r.unit = txt(&e, "BASEUNITS");
                               r.opening_qty = number_value(txt(&e, "OPENINGBALANCE"));
                               // Values change sign like ledger balances, while quantities and the
                               // rate keep the sign they arrive with.
                               r.opening_value = -number_value(txt(&e, "OPENINGVALUE"));
                               r.closing_qty = number_value(txt(&e, "CLOSINGBALANCE"));
                               r.closing_value = -number_value(txt(&e, "CLOSINGVALUE"));
                               r.closing_rate = number_value(txt(&e, "CLOSINGRATE"));
                               read_identity(e, r);
                               out.push_back(std::move(r));
                           });
    return out;
}

// ---- balances and bills on a date ---------------------------------------------------

std::map<std::string, double> TallyClient::ledger_closings(const std::string& company,
                                                           const std::vector<std::string>& names,
                                                           const std::string& to_date) {
    // A name that Tally does not return has no entry, so absence must not be read as a zero
    // balance.
    std::map<std::string, double> out;
    std::vector<std::string> plain;
    std::set<std::string> quoted;
    for (const auto& n : names) {
        if (n.find('"') == std::string::npos) plain.push_back(n);
        else quoted.insert(n);
    }
    // Names are asked for in batches of 40 to keep each formula bounded. 95 names give three
    // requests, covering 0 to 39, 40 to 79 and 80 to 94; an empty list sends none.
    for (size_t i = 0; i < plain.size(); i += 40) {
        size_t end = std::min(plain.size(), i + 40);
        std::set<std::string> batch(plain.begin() + i, plain.begin() + end);
        std::string formula;
        for (size_t k = i; k < end; ++k) {
            if (k > i) formula += " OR ";
            formula += name_condition(plain[k]);
        }
        CollectionQuery q;
        q.company = company;
        q.to_date = to_date;
        q.filters = {formula};
        q.name = "ZandrelClosing";
        std::map<std::string, double> got;
        export_collection_each("Ledger", {"Name", "ClosingBalance"}, q, [&](const XmlElement& e) {
            std::string n = name_of(e);
            // Only names asked for in this batch are accepted, spelled exactly as given, whatever
            // else the answer holds.
            if (batch.count(n)) got[n] = -number_value(txt(&e, "CLOSINGBALANCE"));
        });
        for (auto& [k, v] : got) out[k] = v;
    }
    // A name holding a double quote cannot stand inside a TDL string: read
    // every ledger once and match those names exactly.
    if (!quoted.empty()) {
        // No filter is set here, so this one request covers all the quoted names, however many
        // there are.
        CollectionQuery q;
        q.company = company;
        q.to_date = to_date;
        q.name = "ZandrelClosing";
        std::map<std::string, double> got;
        export_collection_each("Ledger", {"Name", "ClosingBalance"}, q, [&](const XmlElement& e) {
            std::string n = name_of(e);
            if (quoted.count(n)) got[n] = -number_value(txt(&e, "CLOSINGBALANCE"));
        });
        for (auto& [k, v] : got) out[k] = v;
    }
    return out;
}

BalancesOn TallyClient::balances_on(const std::string& company, const std::string& books_from,
                                    const std::string& on_date) {
    BalancesOn out;
    CollectionQuery q;
    q.company = company;
    // The period starts with the books, so the closing balance at its end is the balance on that
    // date.
    q.from_date = books_from;
    q.to_date = on_date;
    q.name = "ZandrelOpenL";
    export_collection_each("Ledger", {"Name", "ClosingBalance"}, q, [&](const XmlElement& e) {
        out.ledgers[name_of(e)] = -number_value(txt(&e, "CLOSINGBALANCE"));
    });
    // The same company and period serve both requests; only the collection name changes.
    q.name = "ZandrelOpenS";
    export_collection_each("StockItem", {"Name", "ClosingBalance", "ClosingValue"}, q, [&](const XmlElement& e) {
        // The quantity keeps its sign and the value is reversed, as in stock_items.
        out.stock[name_of(e)] =
            StockBalance{number_value(txt(&e, "CLOSINGBALANCE")), -number_value(txt(&e, "CLOSINGVALUE"))};
    });
    return out;
}

std::optional<std::vector<OpeningBillRecord>> TallyClient::bills_on(const std::string& company,
                                                                    const std::string& books_from,
                                                                    const std::string& on_date) {
    // Tally releases name the bills collection differently; only its refusal
    // of one name moves on to the other. Both refused is a failure, so that
    // pending bills are never silently lost.
    int refused = 0;
    // Holds a copy of the refusal, since the caught exception does not outlive its handler.
    std::optional<TallyError> last_refusal;
    for (const char* type : {"Bills", "Bill"}) {
        CollectionQuery q;
        q.company = company;
        q.from_date = books_from;
        q.to_date = on_date;
        q.filters = {"NOT $$IsEmpty:$ClosingBalance"};
        q.name = "ZandrelOpenB";
        // Made afresh for each name, so bills gathered before a failure do not mix with those of
        // the next try.
        std::vector<OpeningBillRecord> bills;
        try {
            export_collection_each(type, {"Name", "Parent", "BillDate", "ClosingBalance", "BillCreditPeriod"}, q,
                                   [&](const XmlElement& e) {
                                       OpeningBillRecord r;
                                       r.ledger = txt(&e, "PARENT");
                                       r.name = name_of(e);
                                       r.amount = -number_value(txt(&e, "CLOSINGBALANCE"));
                                       // Drops bills without a ledger or name and amounts that are
                                       // practically nil: 0.004 is skipped and 0.01 is kept. The
                                       // negated comparison also drops an amount that is not a
                                       // number, which a plain "<=" test would let through.
                                       if (r.ledger.empty() || r.name.empty() || !(std::abs(r.amount) > 0.004)) return;
                                       r.date = tdate(txt(&e, "BILLDATE"));
                                       r.credit_days = whole_number_value(txt(&e, "BILLCREDITPERIOD"));
                                       bills.push_back(std::move(r));
                                   });
        } catch (const TallyError& e) {
            if (!is_refusal(e)) throw;
            ++refused;
            last_refusal = e;
            continue;
        }
        // An accepted but empty answer also moves on to the other name, so nothing is concluded
        // from one empty collection.
        if (!bills.empty()) return bills;
    }
    // The 2 is the number of names in the loop above and must change with it. One refusal and one
    // empty answer is not a failure and gives nullopt.
    if (refused == 2) throw *last_refusal;
    return std::nullopt;
}

std::optional<LiveLedgerBalance> TallyClient::ledger_live_balance(const std::string& company,
                                                                  const std::string& ledger,
                                                                  const std::string& to_date) {
    std::string name;
    // A double quote would end the TDL string, so it is left out of the name asked for: A"B is
    // sent as AB.
    for (char c : ledger)
        if (c != '"') name += c;
    CollectionQuery q;
    q.company = company;
    q.to_date = to_date;
    q.filters = {name_condition(name)};
    std::optional<LiveLedgerBalance> out;
    export_collection_each("Ledger", {"Name", "Parent", "ClosingBalance"}, q, [&](const XmlElement& e) {
        // Only the first ledger returned is used. The name in the result is the one Tally gave,
        // which may differ from the argument.
        if (out) return;
        out = LiveLedgerBalance{name_of(e), txt(&e, "PARENT"), -number_value(txt(&e, "CLOSINGBALANCE"))};
    });
    return out;
}

// ---- voucher user fields ----------------------------------------------------------------

namespace {

// The names stand in the request's fetch list as they are: refuse anything
// that is not a plain field name before a request is built.
void check_field_names(const std::vector<std::string>& fields) {
    // Throws at the first bad name. voucher_users and probe_user_fields both call this before
    // sending anything, so one bad name stops the whole call.
    for (const auto& f : fields)
        if (!is_field_name(f)) throw ValidationError("Not a Tally field name: '" + f + "'");
}

}  // namespace

std::vector<VoucherIdRow> TallyClient::voucher_ids(const std::string& company, const std::string& from_date,
                                                   const std::string& to_date) {
    CollectionQuery q;
    q.company = company;
    q.from_date = from_date;
    q.to_date = to_date;
    // Uses the streaming index reader rather than export_collection_each, so no element is built
    // for each voucher of a long period.
    const std::string request = collection_xml("Voucher", {"GUID", "AlterID"}, q);
    return detail::read_voucher_ids(url(), request, post(request));
}

VoucherUsersMap TallyClient::voucher_users(const std::string& company, const std::vector<std::string>& guids,
                                           const std::string& from_date, const std::string& to_date,
                                           const std::vector<std::string>& fields) {
    // A guid holding a double quote cannot stand inside a TDL string and is
    // no guid Tally makes: it is not asked for.
    std::vector<std::string> list;
    for (const auto& g : guids)
        if (g.find('"') == std::string::npos) list.push_back(g);
    check_field_names(fields);
    // GUID is fetched along with the fields because each returned voucher is matched to the
    // request by it.
    std::vector<std::string> fetch = {"GUID"};
    fetch.insert(fetch.end(), fields.begin(), fields.end());
    VoucherUsersMap out;
    // Batches of 40, as in ledger_closings: 41 guids give two requests, the second for a single
    // voucher.
    for (size_t i = 0; i < list.size(); i += 40) {
        size_t end = std::min(list.size(), i + 40);
        std::set<std::string> slice(list.begin() + i, list.begin() + end);
        std::string formula;
        for (size_t k = i; k < end; ++k) {
            if (k > i) formula += " OR ";
            formula += "$GUID = \"" + list[k] + "\"";
        }
        CollectionQuery q;
        q.company = company;
        q.from_date = from_date;
        q.to_date = to_date;
        q.filters = {formula};
        q.name = "ZandrelUsers";
        VoucherUsersMap got;
        export_collection_each("Voucher", fetch, q, [&](const XmlElement& e) {
            std::string g = txt(&e, "GUID");
            // Vouchers outside this batch are ignored.
            if (!slice.count(g)) return;
            VoucherFieldValues vals;
            for (const auto& f : fields) {
                // The answer's tags are upper-case, so the field name is folded for the lookup,
                // while the result keeps the caller's spelling.
                std::string v = txt(&e, util::upper(f));
                if (!v.empty()) vals.emplace_back(f, v);
            }
            // A voucher with no filled field gets no entry, so a missing guid may mean either that
            // it was not found or that its fields were empty.
            if (!vals.empty()) got[g] = std::move(vals);
        });
        for (auto& [g, v] : got) out[g] = std::move(v);
    }
    return out;
}

ProbedFieldsMap TallyClient::probe_user_fields(const std::string& company, const std::string& from_date,
                                               const std::string& to_date, const std::vector<std::string>& candidates) {
    check_field_names(candidates);
    ProbedFieldsMap out;
    // One request for each candidate, so that a refusal points to a single field and does not
    // spoil the others. Each request reads all vouchers of the period, so the cost grows with both
    // the period and the number of candidates.
    for (const auto& cand : candidates) {
        CollectionQuery q;
        q.company = company;
        q.from_date = from_date;
        q.to_date = to_date;
        q.name = "ZandrelProbe";
        // The set removes duplicates and keeps the values sorted as text.
        std::set<std::string> values;
        const std::string tag = util::upper(cand);
        try {
            export_collection_each("Voucher", {"GUID", cand}, q, [&](const XmlElement& e) {
                std::string v = txt(&e, tag);
                if (!v.empty()) values.insert(v);
            });
        } catch (const TallyError& e) {
            // Tally refusing the field is the answer "not this one"; failing to
            // reach Tally is no answer at all.
            if (!is_refusal(e)) throw;
            continue;
        }
        // A field that Tally accepts but no voucher fills is left out, just like a refused one.
        if (values.empty()) continue;
        std::vector<std::string> sorted;
        for (const auto& v : values) {
            // Keeps up to eight sample values. With 12 distinct ones, the first eight in text
            // order are returned, not the most frequent or the latest.
            if (sorted.size() == 8) break;
            sorted.push_back(v);
        }
        out.emplace_back(cand, std::move(sorted));
    }
    return out;
}

}  // namespace zandrel::tally
