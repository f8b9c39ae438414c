#include "posting/excel_import.hpp"

#include <expat.h>
#include <minizip/unzip.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <unordered_map>

#include "util/dates.hpp"
#include "util/numbers.hpp"
#include "util/text.hpp"

namespace zandrel::excel_import {

namespace {

// ---- the tables -----------------------------------------------------------------------

const std::vector<std::pair<std::string, std::vector<std::string>>> kAliases = {
    {"voucher_type", {"vouchertype", "vchtype", "type", "vouchertypename"}},
    {"date", {"date", "voucherdate", "billdate", "invoicedate", "vchdate"}},
    {"number", {"voucherno", "vchno", "billno", "invoiceno", "number", "vouchernumber"}},
    {"party", {"party", "partyname", "partyledger", "partyaccount", "customer", "supplier", "partyaname"}},
    {"item", {"item", "itemname", "stockitem", "product", "productname"}},
    {"qty", {"qty", "quantity"}},
    {"unit", {"unit", "uom"}},
    {"rate", {"rate", "price"}},
    {"amount", {"amount", "itemamount", "value", "taxablevalue", "taxableamount"}},
    {"item_ledger",
     {"salespurchaseledger", "salesledger", "purchaseledger", "ledger", "accountledger", "salesorpurchaseledger"}},
    {"godown", {"godown", "location"}},
    {"batch", {"batch", "batchno"}},
    {"cgst_ledger", {"cgstledger"}},
    {"cgst", {"cgst", "cgstamount"}},
    {"sgst_ledger", {"sgstledger", "utgstledger"}},
    {"sgst", {"sgst", "sgstamount", "utgst"}},
    {"igst_ledger", {"igstledger"}},
    {"igst", {"igst", "igstamount"}},
    {"other_ledger", {"otherledger", "chargesledger", "freightledger"}},
    {"other", {"otheramount", "charges", "freight"}},
    {"round_ledger", {"roundoffledger"}},
    {"round", {"roundoff", "roundoffamount"}},
    {"narration", {"narration", "remarks", "remark"}},
    {"reference", {"reference", "refno", "orderno"}},
    {"total", {"billtotal", "total", "invoicetotal", "grandtotal", "netamount"}},
    {"ref_id", {"refid", "id", "uniqueid"}},
};

const std::vector<std::string> kFields = [] {
    std::vector<std::string> f;
    for (const auto& [name, _] : kAliases) f.push_back(name);
    return f;
}();

const std::unordered_map<std::string, std::uint8_t> kKey = [] {
    std::unordered_map<std::string, std::uint8_t> k;
    for (std::size_t i = 0; i < kAliases.size(); ++i)
        for (const auto& h : kAliases[i].second) k.emplace(h, static_cast<std::uint8_t>(i));
    return k;
}();

int field_index(std::string_view field) {
    for (std::size_t i = 0; i < kFields.size(); ++i)
        if (kFields[i] == field) return static_cast<int>(i);
    return -1;
}
const int kPartyField = field_index("party");
const int kTypeField = field_index("voucher_type");

const char* const kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const char* const kOfficeRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const char* const kPackageRel = "http://schemas.openxmlformats.org/package/2006/relationships";

// The namespaces the reader looks for; any other is `other`.
enum class Ns : std::uint8_t { none, main, office_rel, package_rel, other };

Ns ns_of(const char* uri) {
    if (!*uri) return Ns::none;
    if (std::strcmp(uri, kMain) == 0) return Ns::main;
    if (std::strcmp(uri, kOfficeRel) == 0) return Ns::office_rel;
    if (std::strcmp(uri, kPackageRel) == 0) return Ns::package_rel;
    return Ns::other;
}

// An element's name with its namespace resolved.
struct Name {
    Ns ns;
    const char* local;
};
bool is(const Name& n, Ns ns, const char* local) { return n.ns == ns && std::strcmp(n.local, local) == 0; }

const char* const kNoHeading =
    "Heading row not found in the Excel file (Voucher Type, Date, Voucher No, Party, Item ...). "
    "Please use the Kivo AI template.";
const char* const kNotZip =
    "This does not look like an .xlsx file. If it is an old .xls, use 'Save As \xe2\x86\x92 .xlsx' in Excel.";

// ---- rows as the readers hand them on -------------------------------------------------

// Only the stored (or non-empty) cells of a row, by ascending column: a row
// of one cell in column XFD costs one entry, not sixteen thousand.
using SparseRow = std::vector<std::pair<int, Cell>>;
// Takes one row (and may move its values out); false stops the reading.
using RowSink = std::function<bool(SparseRow&)>;

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// ---- the archive -------------------------------------------------------------------------

struct MemFile {
    std::string_view data;
    std::uint64_t pos = 0;
};

voidpf ZCALLBACK mem_open(voidpf opaque, const void*, int) {
    auto* f = static_cast<MemFile*>(opaque);
    f->pos = 0;
    return f;
}
uLong ZCALLBACK mem_read(voidpf, voidpf stream, void* buf, uLong size) {
    auto* f = static_cast<MemFile*>(stream);
    std::uint64_t left = f->pos < f->data.size() ? f->data.size() - f->pos : 0;
    uLong n = static_cast<uLong>(std::min<std::uint64_t>(left, size));
    if (n) std::memcpy(buf, f->data.data() + f->pos, n);
    f->pos += n;
    return n;
}
uLong ZCALLBACK mem_write(voidpf, voidpf, const void*, uLong) { return 0; }
ZPOS64_T ZCALLBACK mem_tell(voidpf, voidpf stream) { return static_cast<MemFile*>(stream)->pos; }
long ZCALLBACK mem_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* f = static_cast<MemFile*>(stream);
    std::uint64_t base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = f->pos;
    else if (origin == ZLIB_FILEFUNC_SEEK_END) base = f->data.size();
    std::uint64_t to = base + offset;
    if (to > f->data.size()) return -1;
    f->pos = to;
    return 0;
}
int ZCALLBACK mem_close(voidpf, voidpf) { return 0; }
int ZCALLBACK mem_error(voidpf, voidpf) { return 0; }

// The archive read from memory, with the running count of unpacked bytes.
class Archive {
public:
    explicit Archive(std::string_view data) : file_{data, 0} {
        zlib_filefunc64_def ff{};
        ff.zopen64_file = mem_open;
        ff.zread_file = mem_read;
        ff.zwrite_file = mem_write;
        ff.ztell64_file = mem_tell;
        ff.zseek64_file = mem_seek;
        ff.zclose_file = mem_close;
        ff.zerror_file = mem_error;
        ff.opaque = &file_;
        if (!data.empty()) uf_ = unzOpen2_64("workbook", &ff);
        if (!uf_) throw EntryError(kNotZip);
    }
    ~Archive() {
        if (uf_) unzClose(uf_);
    }
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;

    bool has(const std::string& name) { return unzLocateFile(uf_, name.c_str(), 1) == UNZ_OK; }

    // The unpacked size the archive claims for a member (0 when unknown), at
    // most the cap: a hint for reserving room, never trusted for more.
    std::uint64_t declared_size(const std::string& name) {
        unz_file_info64 info{};
        if (unzLocateFile(uf_, name.c_str(), 1) != UNZ_OK ||
            unzGetCurrentFileInfo64(uf_, &info, nullptr, 0, nullptr, 0, nullptr, 0) != UNZ_OK)
            return 0;
        return std::min<std::uint64_t>(info.uncompressed_size, kMaxUnpacked);
    }

    // Feeds the member to `take` slice by slice; `take` returns false to stop.
    void stream(const std::string& name, const std::function<bool(const char*, std::size_t)>& take) {
        if (unzLocateFile(uf_, name.c_str(), 1) != UNZ_OK) throw ReadError("There is no item " + name + " in the archive");
        if (unzOpenCurrentFile(uf_) != UNZ_OK) throw ReadError("Could not open " + name + " in the archive");
        std::unique_ptr<char[]> buf(new char[kSlice]);
        bool stopped = false;
        int n = 0;
        try {
            while ((n = unzReadCurrentFile(uf_, buf.get(), kSlice)) > 0) {
                unpacked_ += static_cast<std::uint64_t>(n);
                if (unpacked_ > kMaxUnpacked)
                    throw EntryError("The Excel file unpacks to more than 300 MB - please send it in smaller parts");
                if (!take(buf.get(), static_cast<std::size_t>(n))) {
                    stopped = true;
                    break;
                }
            }
        } catch (...) {
            unzCloseCurrentFile(uf_);
            throw;
        }
        int closed = unzCloseCurrentFile(uf_);
        if (n < 0) throw ReadError(name + " in the archive is damaged (unzip error " + std::to_string(n) + ")");
        if (!stopped && closed == UNZ_CRCERROR) throw ReadError(name + " in the archive is damaged (CRC error)");
    }

private:
    static constexpr unsigned kSlice = 64 * 1024;
    MemFile file_;
    unzFile uf_ = nullptr;
    std::uint64_t unpacked_ = 0;
};

// ---- XML as a stream of events ------------------------------------------------------------

// One pass of Expat over one part. Subclasses see the events; an exception
// thrown by a handler stops the parser and is raised again by run().
//
// Namespaces are resolved here rather than by Expat: its namespace mode
// builds and hands over "<uri>|<local>" for every element, and comparing those
// long names was a good part of the time spent on a part of millions of tiny
// elements. The scope of each declaration is tracked by depth, and a prefix
// that nothing binds is refused as Expat refuses it.
class XmlPass {
public:
    XmlPass() {
        // Expat's default protection against entity expansion (the
        // "billion laughs") stays as the library sets it.
        p_ = XML_ParserCreate(nullptr);
        if (!p_) throw std::bad_alloc();
        XML_SetUserData(p_, this);
        XML_SetElementHandler(p_, &XmlPass::start_cb, &XmlPass::end_cb);
        XML_SetCharacterDataHandler(p_, &XmlPass::text_cb);
    }
    virtual ~XmlPass() { XML_ParserFree(p_); }
    XmlPass(const XmlPass&) = delete;
    XmlPass& operator=(const XmlPass&) = delete;

    void run(Archive& zip, const std::string& part) {
        part_ = part;
        zip.stream(part, [this](const char* s, std::size_t n) { return feed(s, n, false); });
        if (!done_) feed("", 0, true);
        if (error_) std::rethrow_exception(error_);
    }

protected:
    virtual void start(const Name& name, const char** atts) = 0;
    virtual void end() = 0;
    virtual void text(const char*, int) {}
    // Ends the pass early (what was wanted has been seen).
    void finish() {
        done_ = true;
        XML_StopParser(p_, XML_FALSE);
    }
    int depth = 0;

    // An attribute without a prefix (these are in no namespace).
    static const char* attr(const char** atts, const char* name) {
        for (int i = 0; atts[i]; i += 2)
            if (std::strcmp(atts[i], name) == 0) return atts[i + 1];
        return nullptr;
    }
    // An attribute in namespace `ns`, whatever prefix names it.
    const char* attr(const char** atts, Ns ns, std::string_view local) {
        for (int i = 0; atts[i]; i += 2) {
            const char* colon = std::strchr(atts[i], ':');
            if (!colon || local != colon + 1) continue;
            std::string_view prefix(atts[i], static_cast<std::size_t>(colon - atts[i]));
            if (prefix != "xmlns" && lookup(prefix) == ns) return atts[i + 1];
        }
        return nullptr;
    }

private:
    struct Binding {
        int depth;
        std::string prefix;  // empty for the default namespace
        Ns ns;
    };

    [[noreturn]] void unbound() {
        throw ReadError(part_ + " is not well-formed XML: unbound prefix (line " +
                        std::to_string(XML_GetCurrentLineNumber(p_)) + ")");
    }
    Ns lookup(std::string_view prefix) {
        for (auto b = bindings_.rbegin(); b != bindings_.rend(); ++b)
            if (b->prefix == prefix) return b->ns;
        if (prefix.empty()) return Ns::none;
        if (prefix == "xml") return Ns::other;
        unbound();
    }
    void declare(const char** atts) {
        for (int i = 0; atts[i]; i += 2) {
            const char* a = atts[i];
            if (a[0] != 'x' || std::strncmp(a, "xmlns", 5) != 0 || (a[5] != '\0' && a[5] != ':')) continue;
            bindings_.push_back({depth, a[5] ? std::string(a + 6) : std::string(), ns_of(atts[i + 1])});
        }
    }
    Name resolve(const char* name) {
        const char* colon = std::strchr(name, ':');
        if (!colon) return {lookup({}), name};
        return {lookup(std::string_view(name, static_cast<std::size_t>(colon - name))), colon + 1};
    }

    bool feed(const char* s, std::size_t n, bool last) {
        if (XML_Parse(p_, s, static_cast<int>(n), last ? 1 : 0) == XML_STATUS_ERROR) {
            if (error_) std::rethrow_exception(error_);
            if (done_) return false;
            throw ReadError(part_ + " is not well-formed XML: " + XML_ErrorString(XML_GetErrorCode(p_)) +
                                " (line " + std::to_string(XML_GetCurrentLineNumber(p_)) + ")");
        }
        if (error_) std::rethrow_exception(error_);
        return !done_;
    }
    void fail() {
        error_ = std::current_exception();
        done_ = true;
        XML_StopParser(p_, XML_FALSE);
    }
    static void XMLCALL start_cb(void* ud, const XML_Char* name, const XML_Char** atts) {
        auto* self = static_cast<XmlPass*>(ud);
        if (self->done_) return;
        try {
            ++self->depth;
            if (atts[0]) self->declare(atts);
            self->start(self->resolve(name), atts);
        } catch (...) {
            self->fail();
        }
    }
    static void XMLCALL end_cb(void* ud, const XML_Char*) {
        auto* self = static_cast<XmlPass*>(ud);
        if (self->done_) return;
        try {
            self->end();
            auto& b = self->bindings_;
            while (!b.empty() && b.back().depth == self->depth) b.pop_back();
            --self->depth;
        } catch (...) {
            self->fail();
        }
    }
    static void XMLCALL text_cb(void* ud, const XML_Char* s, int len) {
        auto* self = static_cast<XmlPass*>(ud);
        if (self->done_) return;
        try {
            self->text(s, len);
        } catch (...) {
            self->fail();
        }
    }

    XML_Parser p_ = nullptr;
    std::string part_;
    bool done_ = false;
    std::exception_ptr error_;
    std::vector<Binding> bindings_;
};

// The shared strings, held as one text with the end of each string.
class SharedStrings final : public XmlPass {
public:
    std::string pool;
    std::vector<std::uint32_t> ends;

    // Room for as many strings as the part could hold, so that millions of
    // tiny ones are not copied again at each doubling; pages never written
    // cost no memory.
    void reserve_for(std::uint64_t part_bytes) {
        pool.reserve(static_cast<std::size_t>(part_bytes / 4));
        ends.reserve(static_cast<std::size_t>(part_bytes / 16));
    }

    std::string_view at(std::size_t i) const {
        std::size_t from = i == 0 ? 0 : ends[i - 1];
        return std::string_view(pool).substr(from, ends[i] - from);
    }

protected:
    void start(const Name& name, const char**) override {
        if (depth == 2 && is(name, Ns::main, "si")) in_si_ = true;
        else if (in_si_ && is(name, Ns::main, "t")) t_depth_ = depth;
    }
    void end() override {
        if (depth == t_depth_) t_depth_ = -1;
        // Expat has checked that the element ending here is the one that began.
        if (depth == 2 && in_si_) {
            in_si_ = false;
            ends.push_back(static_cast<std::uint32_t>(pool.size()));
        }
    }
    void text(const char* s, int n) override {
        if (depth == t_depth_) pool.append(s, static_cast<std::size_t>(n));
    }

private:
    bool in_si_ = false;
    int t_depth_ = -1;
};

// The relationship id of the workbook's first sheet.
class FirstSheet final : public XmlPass {
public:
    std::string id;

protected:
    void start(const Name& name, const char** atts) override {
        if (depth == 2) sheets_ = is(name, Ns::main, "sheets");
        else if (depth == 3 && sheets_ && is(name, Ns::main, "sheet")) {
            if (const char* v = attr(atts, Ns::office_rel, "id")) id = v;
            finish();
        }
    }
    void end() override {
        if (depth == 2) sheets_ = false;
    }

private:
    bool sheets_ = false;
};

class SheetTarget final : public XmlPass {
public:
    explicit SheetTarget(std::string id) : id_(std::move(id)) {}
    std::optional<std::string> target;

protected:
    void start(const Name& name, const char** atts) override {
        if (depth != 2 || !is(name, Ns::package_rel, "Relationship")) return;
        const char* rid = attr(atts, "Id");
        if (!rid || id_ != rid) return;
        const char* t = attr(atts, "Target");
        if (!t) throw ReadError("The workbook's relationship " + id_ + " has no Target");
        target = t;
    }
    void end() override {}

private:
    std::string id_;
};

bool parse_whole(std::string_view s, double& out) {
    auto v = util::parse_double(s);
    if (!v || !std::isfinite(*v)) return false;
    out = *v;
    return true;
}

// A stored number: whole values as integers, others as fractions.
Cell number_cell(double x) {
    if (x == std::floor(x) && std::fabs(x) < 9.2e18) return static_cast<long long>(x);
    return x;
}

// The first worksheet's rows, handed to the sink one by one.
class SheetRows final : public XmlPass {
public:
    SheetRows(const SharedStrings& sst, RowSink sink) : sst_(sst), sink_(std::move(sink)) {}

protected:
    void start(const Name& name, const char** atts) override {
        if (row_depth_ < 0) {
            if (is(name, Ns::main, "row")) {
                row_depth_ = depth;
                row_.clear();
            }
            return;
        }
        if (c_depth_ < 0) {
            if (depth == row_depth_ + 1 && is(name, Ns::main, "c")) {
                c_depth_ = depth;
                type_ = cell_type(attr(atts, "t"));
                const char* r = attr(atts, "r");
                if (!r) throw ReadError("A cell of the sheet has no reference (r)");
                col_ = col_index(r);
                has_v_ = false;
                v_.clear();
                inline_.clear();
            }
            return;
        }
        if (depth == c_depth_ + 1 && !has_v_ && is(name, Ns::main, "v")) {
            has_v_ = true;
            capture_ = depth;
            v_target_ = &v_;
        } else if (type_ == Type::inline_str && is(name, Ns::main, "t")) {
            capture_ = depth;
            v_target_ = &inline_;
        }
    }
    void end() override {
        if (depth == capture_) capture_ = -1;
        if (depth == c_depth_) {
            c_depth_ = -1;
            if (auto v = value()) row_.emplace_back(col_, std::move(*v));
        } else if (depth == row_depth_) {
            row_depth_ = -1;
            if (row_.empty()) return;
            // Cells normally come in column order; a later cell of the same
            // column replaces an earlier one.
            if (!std::is_sorted(row_.begin(), row_.end(), [](auto& a, auto& b) { return a.first < b.first; })) {
                std::stable_sort(row_.begin(), row_.end(), [](auto& a, auto& b) { return a.first < b.first; });
            }
            std::size_t w = 0;
            for (std::size_t i = 0; i < row_.size(); ++i) {
                if (w > 0 && row_[w - 1].first == row_[i].first) row_[w - 1].second = std::move(row_[i].second);
                else if (w != i) row_[w++] = std::move(row_[i]);
                else ++w;
            }
            row_.resize(w);
            bool go = sink_(row_);
            row_.clear();
            if (!go) finish();
        }
    }
    void text(const char* s, int n) override {
        if (depth == capture_) v_target_->append(s, static_cast<std::size_t>(n));
    }

private:
    std::optional<Cell> value() {
        if (type_ == Type::shared && has_v_) {
            // The text of v read as a whole number.
            std::string t = util::trim(v_);
            std::size_t i = 0;
            bool ok = !t.empty() && t.size() <= 12;
            for (char ch : t) ok = ok && ch >= '0' && ch <= '9';
            if (ok) i = static_cast<std::size_t>(std::stoull(t));
            if (!ok || i >= sst_.ends.size())
                throw ReadError("The sheet refers to shared string '" + util::cp_cut(v_, 40) +
                                    "', which the workbook does not have");
            return Cell(std::string(sst_.at(i)));
        }
        if (type_ == Type::inline_str) return Cell(std::move(inline_));
        if (type_ == Type::boolean && has_v_) return Cell(v_ == "1");
        if (!has_v_ || v_.empty()) return std::nullopt;
        if (type_ == Type::str || type_ == Type::error) return Cell(std::move(v_));
        double x = 0;
        if (parse_whole(v_, x)) return number_cell(x);
        return Cell(std::move(v_));
    }

    const SharedStrings& sst_;
    RowSink sink_;
    SparseRow row_;
    int row_depth_ = -1, c_depth_ = -1, capture_ = -1;
    int col_ = 0;
    // The cell's t attribute; any other value reads the cell as a number.
    enum class Type : std::uint8_t { none, shared, inline_str, boolean, str, error, other };
    static Type cell_type(const char* t) {
        if (!t) return Type::none;
        if (std::strcmp(t, "s") == 0) return Type::shared;
        if (std::strcmp(t, "inlineStr") == 0) return Type::inline_str;
        if (std::strcmp(t, "b") == 0) return Type::boolean;
        if (std::strcmp(t, "str") == 0) return Type::str;
        if (std::strcmp(t, "e") == 0) return Type::error;
        return Type::other;
    }
    Type type_ = Type::none;
    bool has_v_ = false;
    std::string v_, inline_;
    std::string* v_target_ = nullptr;
};

void stream_xlsx(std::string_view data, const RowSink& sink) {
    Archive zip(data);
    SharedStrings sst;
    if (zip.has("xl/sharedStrings.xml")) {
        sst.reserve_for(zip.declared_size("xl/sharedStrings.xml"));
        sst.run(zip, "xl/sharedStrings.xml");
    }
    FirstSheet first;
    first.run(zip, "xl/workbook.xml");
    std::string part = "xl/worksheets/sheet1.xml";
    if (!first.id.empty() && zip.has("xl/_rels/workbook.xml.rels")) {
        SheetTarget rel(first.id);
        rel.run(zip, "xl/_rels/workbook.xml.rels");
        if (rel.target) {
            std::string t = *rel.target;
            t.erase(0, t.find_first_not_of('/') == std::string::npos ? t.size() : t.find_first_not_of('/'));
            part = t.rfind("xl/", 0) == 0 ? t : "xl/" + t;
        }
    }
    if (!zip.has(part)) throw EntryError("Could not read the first sheet of the Excel file");
    SheetRows rows(sst, sink);
    rows.run(zip, part);
}

// ---- delimited text ----------------------------------------------------------------------------

// Windows-1252 bytes 0x80..0x9F; 0 marks the five the code page leaves out.
constexpr std::array<char32_t, 32> kCp1252 = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

std::string decode_text(std::string_view data) {
    if (util::valid_utf8(data)) {
        if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
        return std::string(data);
    }
    std::string out;
    out.reserve(data.size() + data.size() / 4);
    for (unsigned char b : data) {
        char32_t cp = b;
        if (b >= 0x80 && b <= 0x9F) {
            cp = kCp1252[b - 0x80];
            if (!cp)
                throw EntryError("The file's text could not be read (it is neither UTF-8 nor Windows-1252) - "
                                 "please save it again as CSV UTF-8");
        }
        util::append_utf8(out, cp);
    }
    return out;
}

struct Dialect {
    char delim = ',';
    char quote = '"';
    bool skip_space = false;
};

bool is_delim(char c) { return c == ',' || c == ';' || c == '\t'; }

// A field that opens with the quote right after a line start or delimiter
// (blanks allowed) and closes with it right before a delimiter or line end.
int quoted_fields(std::string_view s, char q) {
    int n = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != q) continue;
        std::size_t b = i;
        while (b > 0 && s[b - 1] == ' ') --b;
        if (b > 0 && !is_delim(s[b - 1]) && s[b - 1] != '\n' && s[b - 1] != '\r') continue;
        std::size_t e = s.find(q, i + 1);
        while (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == q) e = s.find(q, e + 2);
        if (e == std::string_view::npos) break;
        std::size_t a = e + 1;
        while (a < s.size() && s[a] == ' ') ++a;
        if (a == s.size() || is_delim(s[a]) || s[a] == '\n' || s[a] == '\r') ++n;
        i = e;
    }
    return n;
}

// Settles the quote character, the delimiter (comma, semicolon or tab) and
// whether blanks after a delimiter are skipped from a sample of the text.
// The delimiter is the candidate that occurs the same number of times in the
// most records of the sample; ties go to comma, then tab, then semicolon.
Dialect sniff(std::string_view sample, bool cut) {
    Dialect d;
    int dq = quoted_fields(sample, '"'), sq = quoted_fields(sample, '\'');
    if (sq > dq) d.quote = '\'';
    const char cands[3] = {',', '\t', ';'};
    std::vector<std::array<int, 3>> counts;
    std::array<int, 3> cur{}, spaced{}, total{};
    bool in_q = false, content = false;
    auto close = [&]() {
        if (content) counts.push_back(cur);
        cur = {};
        content = false;
    };
    for (std::size_t i = 0; i < sample.size(); ++i) {
        char c = sample[i];
        if (c == d.quote) in_q = !in_q;
        if (in_q) {
            content = true;
            continue;
        }
        if (c == '\n' || c == '\r') {
            close();
            continue;
        }
        if (c != ' ') content = true;
        for (int k = 0; k < 3; ++k)
            if (c == cands[k]) {
                ++cur[k];
                ++total[k];
                if (i + 1 < sample.size() && sample[i + 1] == ' ') ++spaced[k];
            }
    }
    // The record the sample cut through is not counted.
    if (!cut) close();
    if (counts.empty() && content) counts.push_back(cur);
    int best = -1, best_score = 0;
    for (int k = 0; k < 3; ++k) {
        std::unordered_map<int, int> freq;
        for (const auto& r : counts)
            if (r[k] > 0) ++freq[r[k]];
        int score = 0;
        for (const auto& [_, f] : freq) score = std::max(score, f);
        if (score > best_score) {
            best = k;
            best_score = score;
        }
    }
    if (best < 0) throw ReadError("Could not determine delimiter");
    d.delim = cands[best];
    d.skip_space = total[best] > 0 && spaced[best] == total[best];
    return d;
}

// Parses the text record by record (a quoted field may span lines; a doubled
// quote inside one stands for one quote). Each record goes to the sink with
// its non-empty fields; a blank line is a record without fields.
void parse_csv(std::string_view s, const Dialect& d, const std::function<bool(std::vector<std::string>&&)>& sink) {
    std::vector<std::string> rec;
    std::string field;
    enum { kStartRecord, kStartField, kInField, kInQuoted, kQuoteInQuoted } st = kStartRecord;
    auto save = [&]() {
        rec.push_back(std::move(field));
        field.clear();
    };
    auto end_record = [&]() -> bool {
        bool go = sink(std::move(rec));
        rec.clear();
        st = kStartRecord;
        return go;
    };
    std::size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        bool nl = c == '\n' || c == '\r';
        // "\r\n" is one line end.
        std::size_t step = (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
        switch (st) {
            case kStartRecord:
                if (nl) {
                    if (!end_record()) return;
                    break;
                }
                st = kStartField;
                continue;
            case kStartField:
                if (nl) {
                    save();
                    if (!end_record()) return;
                } else if (c == d.quote) {
                    st = kInQuoted;
                } else if (c == ' ' && d.skip_space) {
                } else if (c == d.delim) {
                    save();
                } else {
                    field += c;
                    st = kInField;
                }
                break;
            case kInField:
                if (nl) {
                    save();
                    if (!end_record()) return;
                } else if (c == d.delim) {
                    save();
                    st = kStartField;
                } else {
                    field += c;
                }
                break;
            case kInQuoted:
                if (c == d.quote) st = kQuoteInQuoted;
                else field += c;
                step = 1;
                break;
            case kQuoteInQuoted:
                if (c == d.quote) {
                    field += c;
                    st = kInQuoted;
                } else if (c == d.delim) {
                    save();
                    st = kStartField;
                } else if (nl) {
                    save();
                    if (!end_record()) return;
                } else {
                    field += c;
                    st = kInField;
                }
                break;
        }
        i += (st == kInQuoted) ? 1 : step;
    }
    if (st != kStartRecord) {
        save();
        sink(std::move(rec));
    }
}

void stream_csv(std::string_view data, const std::function<bool(std::vector<std::string>&&)>& sink) {
    std::string text = decode_text(data);
    Dialect d;
    if (!util::trim(text).empty()) {
        // The first 4000 characters.
        std::size_t end = 0, n = 0;
        while (end < text.size() && n < 4000) {
            unsigned char b = static_cast<unsigned char>(text[end]);
            end += b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            ++n;
        }
        end = std::min(end, text.size());
        d = sniff(std::string_view(text).substr(0, end), end < text.size());
    }
    parse_csv(text, d, sink);
}

// ---- headings and records ----------------------------------------------------------------------

bool blank_text(const Cell& c) {
    if (const auto* s = std::get_if<std::string>(&c)) return util::trim(*s).empty();
    return false;
}

class TableBuilder {
public:
    explicit TableBuilder(std::function<void(Record&&)> take) : take_(std::move(take)) {}

    bool row(SparseRow& cells) {
        ++pos_;
        if (heading_.empty()) {
            look_for_heading(cells);
            return true;
        }
        Record rec;
        for (auto& [col, value] : cells) {
            if (col >= static_cast<int>(heading_.size()) || heading_[col] < 0 || blank_text(value)) continue;
            auto f = static_cast<std::uint8_t>(heading_[col]);
            auto it = std::find_if(rec.fields.begin(), rec.fields.end(), [f](auto& p) { return p.first == f; });
            if (it != rec.fields.end()) it->second = std::move(value);
            else rec.fields.emplace_back(f, std::move(value));
        }
        if (!rec.fields.empty()) {
            if (++records_ > kMaxRows)
                throw EntryError("The Excel file has more than 1,00,000 data rows - please send it in smaller parts");
            rec.row = pos_;
            take_(std::move(rec));
        }
        return true;
    }
    void finish() const {
        if (heading_.empty()) throw EntryError(kNoHeading);
    }

private:
    void look_for_heading(const SparseRow& cells) {
        if (pos_ > 15) throw EntryError(kNoHeading);
        std::vector<int> h;
        bool found = false, party = false, type = false;
        for (const auto& [col, value] : cells) {
            auto k = kKey.find(norm(value));
            if (k == kKey.end()) continue;
            if (h.size() <= static_cast<std::size_t>(col)) h.resize(col + 1, -1);
            h[col] = k->second;
            party = party || k->second == kPartyField;
            type = type || k->second == kTypeField;
            found = found || party || type;
        }
        if (!found) return;
        std::vector<std::string> missing;
        if (!type) missing.push_back("voucher_type");
        if (!party) missing.push_back("party");
        if (!missing.empty())
            throw EntryError("These columns were not found in the Excel file: " + util::join(missing, ", "));
        heading_ = std::move(h);
    }

    std::function<void(Record&&)> take_;
    int pos_ = 0;
    std::size_t records_ = 0;
    std::vector<int> heading_;
};

std::string lower_name(std::string_view filename) { return util::lower(filename); }

bool looks_like_workbook(std::string_view filename, std::string_view data) {
    std::string name = lower_name(filename);
    return ends_with(name, ".xlsx") || ends_with(name, ".xlsm") || data.substr(0, 2) == "PK";
}

}  // namespace

// ---- public -------------------------------------------------------------------------------------

std::string cell_text(const Cell& c) {
    if (const auto* s = std::get_if<std::string>(&c)) return *s;
    if (const auto* i = std::get_if<long long>(&c)) return std::to_string(*i);
    if (const auto* b = std::get_if<bool>(&c)) return *b ? "True" : "False";
    double x = std::get<double>(c);
    if (std::isfinite(x) && x == std::floor(x)) return util::fixed(x, 0);
    return util::shortest(x);
}

const std::vector<std::string>& FIELDS() { return kFields; }
const std::vector<std::pair<std::string, std::vector<std::string>>>& ALIASES() { return kAliases; }
std::optional<std::string> KEY(std::string_view normalised) {
    auto it = kKey.find(std::string(normalised));
    if (it == kKey.end()) return std::nullopt;
    return kFields[it->second];
}

const Cell* Record::get(std::string_view field) const {
    int f = field_index(field);
    for (const auto& [k, v] : fields)
        if (k == f) return &v;
    return nullptr;
}

void Record::set(std::string_view field, Cell v) {
    int f = field_index(field);
    if (f < 0) return;
    for (auto& [k, old] : fields)
        if (k == f) {
            old = std::move(v);
            return;
        }
    fields.emplace_back(static_cast<std::uint8_t>(f), std::move(v));
}

namespace {
Json cell_json(const Cell& c) {
    return std::visit([](const auto& v) { return Json(v); }, c);
}
}  // namespace

Json Record::to_json() const {
    Json j = Json::object();
    for (const auto& [k, v] : fields) j[kFields[k]] = cell_json(v);
    j["_row"] = row;
    return j;
}

std::string norm(const Cell& h) {
    std::string t;
    if (const auto* s = std::get_if<std::string>(&h)) t = *s;
    else if (const auto* i = std::get_if<long long>(&h)) t = *i ? std::to_string(*i) : "";
    else if (const auto* b = std::get_if<bool>(&h)) t = *b ? "True" : "";
    else t = std::get<double>(h) != 0 ? cell_text(h) : "";
    std::string low = util::lower(t), out;
    for (char c : low)
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.') out += c;
    while (!out.empty() && out.back() == '.') out.pop_back();
    return out;
}

int col_index(std::string_view ref) {
    long n = 0;
    std::size_t i = 0;
    for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i) {
        n = n * 26 + (ref[i] - 'A' + 1);
        if (n - 1 > kLastColumn)
            throw EntryError("Cell " + util::cp_cut(ref, 20) +
                             " lies beyond column XFD, the last column of a worksheet - please check the Excel file");
    }
    if (i == 0) throw ReadError("Cell reference '" + util::cp_cut(ref, 20) + "' does not begin with a column letter");
    return static_cast<int>(n - 1);
}

std::vector<std::vector<Cell>> read_xlsx(std::string_view data) {
    std::vector<std::vector<Cell>> rows;
    stream_xlsx(data, [&](SparseRow& r) {
        std::vector<Cell> dense(static_cast<std::size_t>(r.back().first) + 1, Cell(std::string()));
        for (auto& [col, v] : r) dense[col] = std::move(v);
        rows.push_back(std::move(dense));
        return true;
    });
    return rows;
}

std::vector<std::vector<std::string>> read_csv(std::string_view data) {
    std::vector<std::vector<std::string>> rows;
    stream_csv(data, [&](std::vector<std::string>&& r) {
        rows.push_back(std::move(r));
        return true;
    });
    return rows;
}

namespace {
void read_records(std::string_view filename, std::string_view data, std::function<void(Record&&)> take) {
    if (ends_with(lower_name(filename), ".xls"))
        throw EntryError("Old .xls files do not work - in Excel use 'Save As \xe2\x86\x92 Excel Workbook (.xlsx)'");
    TableBuilder table(std::move(take));
    if (looks_like_workbook(filename, data)) {
        stream_xlsx(data, [&](SparseRow& r) { return table.row(r); });
    } else {
        stream_csv(data, [&](std::vector<std::string>&& fields) {
            SparseRow r;
            for (std::size_t i = 0; i < fields.size(); ++i)
                if (!fields[i].empty()) r.emplace_back(static_cast<int>(i), Cell(std::move(fields[i])));
            return table.row(r);
        });
    }
    table.finish();
}
}  // namespace

std::vector<Record> read_table(std::string_view filename, std::string_view data) {
    std::vector<Record> out;
    read_records(filename, data, [&](Record&& r) { out.push_back(std::move(r)); });
    return out;
}

// ---- rows to payload ---------------------------------------------------------------------------------

const std::vector<TaxPair>& TAX_PAIRS() {
    static const std::vector<TaxPair> t = {
        {"cgst_ledger", "cgst", "CGST"},   {"sgst_ledger", "sgst", "SGST"},          {"igst_ledger", "igst", "IGST"},
        {"other_ledger", "other", nullptr}, {"round_ledger", "round", "Round Off"},
    };
    return t;
}

std::string xdate(const Cell& v) {
    double x = 0;
    bool number = false;
    if (const auto* i = std::get_if<long long>(&v)) {
        x = static_cast<double>(*i);
        number = true;
    } else if (const auto* d = std::get_if<double>(&v)) {
        x = *d;
        number = true;
    }
    if (number && x > 20000 && x < 80000) {
        auto day = util::Date{std::chrono::year{1899}, std::chrono::month{12}, std::chrono::day{30}};
        return util::to_iso(util::add_days(day, static_cast<int>(std::floor(x))));
    }
    return util::trim(cell_text(v));
}

std::optional<double> num(const Cell* v) {
    if (!v) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(v); s && s->empty()) return std::nullopt;
    if (const auto* i = std::get_if<long long>(v)) return static_cast<double>(*i);
    if (const auto* d = std::get_if<double>(v)) return *d;
    std::string given = cell_text(*v);
    std::string t = util::trim(util::replace_all(util::replace_all(given, ",", ""), "\xe2\x82\xb9", ""));
    // An optional sign, digits with an optional point, an optional exponent.
    std::size_t i = 0, digits = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++digits;
    }
    if (digits > 0 && i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        std::size_t j = i + 1, ed = 0;
        if (j < t.size() && (t[j] == '+' || t[j] == '-')) ++j;
        while (j < t.size() && t[j] >= '0' && t[j] <= '9') ++j, ++ed;
        if (ed > 0) i = j;
    }
    std::optional<double> x;
    if (digits > 0 && i == t.size()) x = util::parse_double(t);
    if (!x || !std::isfinite(*x)) throw EntryError("'" + given + "' is not a number");
    return x;
}

namespace {

std::string text_or_empty(const Cell* c) { return c ? cell_text(*c) : std::string(); }

struct Voucher {
    std::vector<Record> rows;
};

const Cell* first(const Voucher& v, std::string_view field) {
    for (const Record& r : v.rows)
        if (const Cell* c = r.get(field)) return c;
    return nullptr;
}

// Rows joined into vouchers as they arrive: same number, type, date and
// party (one voucher), or a row without number (a voucher by itself).
class Grouper {
public:
    void add(Record&& r) {
        std::string type = util::trim(text_or_empty(r.get("voucher_type")));
        std::string number = util::trim(text_or_empty(r.get("number")));
        std::string key;
        if (!number.empty()) {
            const Cell* d = r.get("date");
            key = util::lower(type) + '\x1f' + number + '\x1f' + (d ? xdate(*d) : std::string()) + '\x1f' +
                  util::lower(util::trim(text_or_empty(r.get("party"))));
        } else {
            key = "\x1e" + std::to_string(r.row);
        }
        auto [it, fresh] = by_key_.emplace(std::move(key), vouchers.size());
        if (fresh) {
            // The pipeline refuses more at once: say so before building them.
            if (vouchers.size() >= kMaxVouchers)
                throw EntryError("Not more than 2000 records at a time - please send in smaller parts");
            vouchers.emplace_back();
        }
        vouchers[it->second].rows.push_back(std::move(r));
    }
    std::vector<Voucher> vouchers;

private:
    std::unordered_map<std::string, std::size_t> by_key_;
};

// An ordered sum per ledger name.
struct LedgerSums {
    std::vector<std::pair<std::string, double>> sums;
    void add(const std::string& ledger, double a) {
        for (auto& [name, s] : sums)
            if (name == ledger) {
                s += a;
                return;
            }
        sums.emplace_back(ledger, a);
    }
};

Json num_json(const std::optional<double>& x) { return x ? Json(*x) : Json(); }

Json build_voucher(const Voucher& v) {
    const Record& head = v.rows.front();
    std::string label = "row " + std::to_string(head.row);
    if (v.rows.size() > 1) label += "-" + std::to_string(v.rows.back().row);
    std::string type = util::trim(text_or_empty(first(v, "voucher_type")));
    std::string number = util::trim(text_or_empty(first(v, "number")));
    const Cell* date_cell = first(v, "date");
    std::string date = date_cell ? xdate(*date_cell) : std::string();

    Json out = Json::object();
    out["type"] = type;
    out["date"] = date;
    out["party"] = util::trim(text_or_empty(first(v, "party")));
    out["narration"] = text_or_empty(first(v, "narration"));
    std::string ref = text_or_empty(first(v, "reference"));
    out["reference"] = ref.empty() ? Json() : Json(ref);
    out["_excel_rows"] = label;
    if (!number.empty()) out["number"] = number;
    std::string ref_id = text_or_empty(first(v, "ref_id"));
    if (!ref_id.empty()) out["ref_id"] = ref_id;
    else if (!number.empty()) out["ref_id"] = "XL/" + type + "/" + number + "/" + date;
    else out["ref_id"] = nullptr;
    if (const Cell* t = first(v, "total")) out["total"] = num_json(num(t));  // not caught: stops the import
    std::string item_ledger = util::trim(text_or_empty(first(v, "item_ledger")));

    Json items = Json::array();
    double plain = 0;
    LedgerSums sums;
    try {
        for (const Record& rr : v.rows) {
            const Record* r = &rr;
            std::string item = util::trim(text_or_empty(r->get("item")));
            if (!item.empty()) {
                Json line = Json::object();
                line["item"] = item;
                line["qty"] = num_json(num(r->get("qty")));
                line["rate"] = num_json(num(r->get("rate")));
                line["amount"] = num_json(num(r->get("amount")));
                line["unit"] = util::trim(text_or_empty(r->get("unit")));
                line["godown"] = util::trim(text_or_empty(r->get("godown")));
                line["batch"] = util::trim(text_or_empty(r->get("batch")));
                std::string own = util::trim(text_or_empty(r->get("item_ledger")));
                line["ledger"] = own.empty() ? Json() : Json(own);
                items.push_back(std::move(line));
            } else if (const Cell* a = r->get("amount")) {
                if (auto x = num(a)) plain += *x;
            }
        }
        for (const auto& pair : TAX_PAIRS()) {
            for (const Record& rr : v.rows) {
                const Record* r = &rr;
                auto a = num(r->get(pair.amount_field));
                if (!a || *a == 0) continue;
                std::string ledger = util::trim(text_or_empty(r->get(pair.ledger_field)));
                if (ledger.empty() && pair.default_ledger) ledger = pair.default_ledger;
                if (ledger.empty())
                    throw EntryError(std::string("'") + pair.amount_field + "' has an amount but no ledger name");
                sums.add(ledger, *a);
            }
        }
    } catch (const EntryError& e) {
        out["_error"] = label + ": " + e.what();
        return out;
    }
    Json lines = Json::array();
    for (const auto& [ledger, s] : sums.sums)
        if (std::fabs(s) > 0.004) lines.push_back(Json{{"ledger", ledger}, {"amount", util::round_half_even(s, 2)}});

    if (!items.empty()) {
        out["items"] = std::move(items);
        if (!item_ledger.empty()) out["item_ledger"] = item_ledger;
    } else if (plain != 0) {
        if (item_ledger.empty()) out["_error"] = label + ": No item - please fill the 'Sales/Purchase Ledger' column";
        lines.insert(lines.begin(), Json{{"ledger", item_ledger}, {"amount", util::round_half_even(plain, 2)}});
    } else {
        out["_error"] = label + ": no item and no amount";
    }
    out["lines"] = std::move(lines);
    return out;
}

}  // namespace

namespace {
Json payload_of(Grouper& g, const std::string& source) {
    Json list = Json::array();
    for (Voucher& v : g.vouchers) {
        list.push_back(build_voucher(v));
        std::vector<Record>().swap(v.rows);
    }
    if (list.empty()) throw EntryError("No data rows found in the Excel file");
    Json payload = Json::object();
    payload["source"] = source;
    payload["vouchers"] = std::move(list);
    return payload;
}
}  // namespace

Json rows_to_payload(const std::vector<Record>& rows, const std::string& source) {
    Grouper g;
    for (const Record& r : rows) g.add(Record(r));
    return payload_of(g, source);
}

Json excel_to_payload(std::string_view filename, std::string_view data) {
    Grouper g;
    read_records(filename, data, [&](Record&& r) { g.add(std::move(r)); });
    return payload_of(g, "Excel: " + std::string(filename));
}

}  // namespace zandrel::excel_import
