// Element depth of XML text, measured on the bytes before any parser sees
// them, in one pass. Where parsers may disagree (a processing instruction or
// declaration holding '>', a malformed tag) the scan errs towards seeing more
// elements, never fewer: a construct ends at the earliest point any parser
// ends it, and an unterminated comment or declaration is scanned again from
// just after its '<'.

#include <morvek/file.hpp>

#include <cstring>

#include <morvek/text.hpp>

namespace morvek {

namespace {

constexpr std::size_t npos = std::string_view::npos;

class DepthScan {
public:
    explicit DepthScan(std::string_view data)
        : data_(data),
          last_comment_end_(data.rfind("-->")),
          last_cdata_end_(data.rfind("]]>")),
          last_gt_(data.rfind('>')),
          last_quote_{data.rfind('"'), data.rfind('\'')} {}

    // Whether the scan stopped in a quoted attribute value that never closes.
    bool unclosed_value() const { return unclosed_value_; }

    std::size_t run(std::size_t limit) {
        std::size_t depth = 0;
        std::size_t deepest = 0;
        std::size_t pos = 0;
        while (pos < data_.size()) {
            const void* open = std::memchr(data_.data() + pos, '<', data_.size() - pos);
            if (open == nullptr) break;
            const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(open) - data_.data());
            std::size_t end = npos;
            if (starts_with(at, "<!--")) {
                end = after(at + 4, "-->", last_comment_end_);
            } else if (starts_with(at, "<![CDATA[")) {
                end = after(at + 9, "]]>", last_cdata_end_);
            } else if (starts_with(at, "<!") || starts_with(at, "<?")) {
                end = after(at + 2, ">", last_gt_);
            } else if (starts_with(at, "</")) {
                end = after(at + 2, ">", last_gt_);
                if (end != npos && depth > 0) --depth;
            } else {
                // Counted as soon as it begins: a parser may recurse into an
                // element before it finds the element malformed.
                bool self_closing = false;
                end = start_tag_end(at + 1, self_closing);
                if (!self_closing && ++depth > deepest) {
                    deepest = depth;
                    if (deepest > limit) return limit + 1;
                }
                if (end == npos) break;  // the rest of the text is inside this tag
            }
            pos = end == npos ? at + 1 : end;
        }
        return deepest;
    }

private:
    bool starts_with(std::size_t at, std::string_view prefix) const {
        return data_.compare(at, prefix.size(), prefix) == 0;
    }

    // Just after the first `terminator` at or after `from`; npos when there is
    // none (known without searching past the last one).
    std::size_t after(std::size_t from, std::string_view terminator, std::size_t last) const {
        if (last == npos || from > last) return npos;
        return data_.find(terminator, from) + terminator.size();
    }

    // Just after the '>' that closes the start tag whose name begins at
    // `from`; at a '<' outside a value (a malformed tag, ended there); npos at
    // the end of the text. A quote opens a value only right after '=' (blanks
    // allowed between), as in an attribute.
    std::size_t start_tag_end(std::size_t from, bool& self_closing) const {
        char last = '\0';  // the last character outside values that is not blank
        for (std::size_t i = from; i < data_.size(); ++i) {
            const char c = data_[i];
            if ((c == '"' || c == '\'') && last == '=') {
                const std::size_t last_quote = last_quote_[c == '"' ? 0 : 1];
                if (i >= last_quote) {
                    unclosed_value_ = true;
                    return npos;
                }
                i = data_.find(c, i + 1);
                last = c;
            } else if (c == '>') {
                self_closing = last == '/';
                return i + 1;
            } else if (c == '<') {
                return i;
            } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                last = c;
            }
        }
        return npos;
    }

    std::string_view data_;
    std::size_t last_comment_end_;
    std::size_t last_cdata_end_;
    std::size_t last_gt_;
    std::size_t last_quote_[2];
    mutable bool unclosed_value_ = false;
};

}  // namespace

std::size_t xml_depth(std::string_view data, std::size_t limit) { return DepthScan(data).run(limit); }

std::string xml_fault(std::string_view data) {
    // A parser reading UTF-8 steps over a whole sequence at its lead byte: a
    // broken sequence could swallow a quote or a '<' the scan sees.
    if (!text::is_utf8(data)) return "it is not UTF-8 text";
    DepthScan scan(data);
    if (scan.run(kMaxXmlDepth) > kMaxXmlDepth) {
        return "its XML elements are nested more than " + std::to_string(kMaxXmlDepth) + " deep";
    }
    if (scan.unclosed_value()) return "an attribute value is never closed (a quote is missing)";
    return {};
}

}  // namespace morvek
