// libFuzzer target: the readers of Tally's answers, on any bytes as they
// would come off the wire. The first byte picks the reader:
//   even: the collection read (decoding, cleaning, the streaming reader, the
//         voucher records, the diagnosis of answers that are no XML);
//   odd:  the fast report read and the fast index read.
// A reader may refuse the answer with a TallyError and nothing else.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tally/tally_client.hpp"
#include "tally/xml_stream.hpp"

// The diagnosis of a bad answer asks for the data folder only when none was
// set; the target sets one, so the program's settings are not built in.
namespace zandrel::config {
std::filesystem::path data_dir() { return std::filesystem::temp_directory_path(); }
}  // namespace zandrel::config

using namespace zandrel::tally;

namespace {

void setup_once() {
    static bool done = false;
    if (done) return;
    done = true;
    // Diagnosis saves a bad answer (and flushes it to disk): a folder that
    // cannot be made keeps every run fast and the working folder clean.
    set_data_dir("/dev/null/kivo-fuzz");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    setup_once();
    const bool fast = data[0] & 1;
    std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        std::string text = decode_reply(raw);
        if (fast) {
            (void)parse_fast(text);
            (void)parse_fast_index(text);
        } else {
            text = clean_xml(std::move(text));
            size_t seen = 0;
            detail::read_collection_answer("http://127.0.0.1:9000", "<ENVELOPE/>", text, "Voucher",
                                           [&](const XmlElement& e) {
                                               ++seen;
                                               (void)parse_voucher(e);
                                           });
            XmlParseError err;
            (void)parse_xml(text, err);
        }
    } catch (const zandrel::TallyError&) {
    }
    return 0;
}
