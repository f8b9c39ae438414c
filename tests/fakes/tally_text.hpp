#pragma once
// Text inside the simulator's XML, escaped the way Tally writes it. Neither
// form is util::html_escape: Tally writes the apostrophe as &apos; (not
// &#x27;) and line breaks as character references, and an import's reply
// lines escape only the markup characters, leaving both quotes as they are.
#include <string>
#include <string_view>

namespace zandrel::fakes {

// Appends `text` to `out` as Tally writes element and attribute text: &, <, >,
// " and ' as &amp; &lt; &gt; &quot; &apos;, CR and LF as &#13; and &#10; (so
// they reach the reader unchanged), and with `char_refs` every character
// beyond ASCII as &#N; too.
void append_tally_escaped(std::string& out, std::string_view text, bool char_refs = false);

}  // namespace zandrel::fakes
