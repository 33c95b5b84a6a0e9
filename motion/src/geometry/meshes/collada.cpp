// COLLADA (.dae): the triangle geometry of the default visual scene, in the
// file's units and its own axes. The up axis is checked but not applied: robot
// descriptions place meshes in the link's frame as written, whatever the file
// calls up (turning a Z_UP link mesh Y-up would tilt the collision geometry a
// quarter turn away from the link it belongs to). One convex per
// <triangles>, <polylist>, <polygons>, <trifans> or <tristrips> element of
// every instanced geometry, in world coordinates; lines are skipped.
//
// The XML is read by a small strict parser of its own, with no recursion and
// a flat element table: UTF-8 only, no DOCTYPE (so no entity definitions),
// elements nested at most kMaxXmlDepth deep and a bounded number of them. Every
// count is checked against what the file holds, every index against the
// data it names, every number must be finite, and nodes instanced through
// each other in a cycle are refused. Instancing multiplies what a file holds,
// so it is bounded twice: in the elements it visits (each node's transform and
// instances are worked out once, however often it is instanced), and in what
// its convexes would take in the collision world, as one obstacle may.

#include "reader.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <system_error>

#include <Eigen/Geometry>

#include <morvek/text.hpp>

#include "../../collision/memory.hpp"

namespace morvek::meshes {

namespace detail::collada {

// Sentinel for "no such element", returned by the child lookups and used as an unset marker. It
// equals SIZE_MAX, which no index into the element table can reach.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);
// Elements of one file: far beyond a mesh's few hundred, and each costs about
// a hundred bytes.
constexpr std::size_t kMaxElements = 1u << 20;

// One parsed element. `name` is a view into the document's bytes, so those bytes must outlive
// every Node. Children are indices into the flat element table rather than pointers, so the table
// may grow while it is parsed.
struct Node {
    std::string_view name;
    // Attributes are kept in written order. A repeated key is stored twice, and lookup finds the
    // first one.
    std::vector<std::pair<std::string, std::string>> attributes;
    std::string text;  // character data directly inside, entities decoded
    std::vector<std::size_t> children;

    // A linear scan that returns a pointer into this node's own storage, or nullptr when the key
    // is absent; callers treat nullptr as a missing attribute.
    const std::string* attribute(std::string_view key) const {
        for (const auto& [k, v] : attributes) {
            if (k == key) return &v;
        }
        return nullptr;
    }
};

// Parses the whole text in its constructor into a flat table in which element 0 is the root. Any
// malformation throws through fail or fail_file. The path is held by reference and the data as a
// view, so the caller must keep both alive as long as the Document.
class Document {
public:
    Document(const std::filesystem::path& path, std::string_view data) : path_(path), data_(data) { parse(); }

    const Node& operator[](std::size_t i) const { return nodes_[i]; }
    std::size_t size() const { return nodes_.size(); }
    std::size_t root() const { return 0; }

    // The first child named `name`, or kNone.
    std::size_t child(std::size_t parent, std::string_view name) const {
        // Only direct children are searched, in document order, so a later sibling with the same
        // name is never found.
        for (std::size_t c : nodes_[parent].children) {
            if (nodes_[c].name == name) return c;
        }
        return kNone;
    }

    // The element an URL such as "#id" names: only ids inside this file.
    std::size_t resolve(const std::string* url, std::string_view what) const {
        // A bare "#", a relative URL or an external one all fail here. A null url, from a missing
        // attribute, is reported with an empty value.
        if (url == nullptr || url->size() < 2 || url->front() != '#') {
            fail_file(path_, std::string(what) + " must name an element of this file ('#id'), not '" +
                                 (url ? *url : std::string()) + "'");
        }
        // The id is matched exactly once the leading '#' is dropped.
        auto found = ids_.find(url->substr(1));
        if (found == ids_.end()) fail_file(path_, "nothing has the id '" + url->substr(1) + "'");
        return found->second;
    }

private:
    [[noreturn]] void fail(const std::string& what) const {
        std::size_t line = 1;
        for (std::size_t i = 0; i < pos_ && i < data_.size(); ++i) line += data_[i] == '\n';
        fail_line(path_, line, what);
    }

    // True only when the whole prefix is present at pos_; a shorter tail of the data compares
    // unequal.
    bool starts(std::string_view prefix) const { return data_.compare(pos_, prefix.size(), prefix) == 0; }

    // Skips past `terminator`; an error when it is missing.
    void skip_past(std::string_view terminator, const char* what) {
        // Leaves pos_ just past the terminator, so the next loop round starts on what follows the
        // comment or instruction.
        const std::size_t end = data_.find(terminator, pos_);
        if (end == std::string_view::npos) fail(std::string("an unterminated ") + what);
        pos_ = end + terminator.size();
    }

    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
    // A name is any run up to a space or a markup character. No XML name rules are checked, so
    // "xs:float" or "1a" pass.
    static bool is_name_char(char c) {
        return !is_space(c) && c != '/' && c != '>' && c != '<' && c != '=' && c != '"' && c != '\'' && c != '&';
    }

    std::string_view name() {
        const std::size_t start = pos_;
        while (pos_ < data_.size() && is_name_char(data_[pos_])) ++pos_;
        if (pos_ == start) fail("a tag without a name");
        return data_.substr(start, pos_ - start);
    }

    void skip_spaces() {
        while (pos_ < data_.size() && is_space(data_[pos_])) ++pos_;
    }

    // Character data with its entities decoded.
    void append_decoded(std::string& out, std::string_view raw) const {
        // Copies the runs between '&' whole. Each '&' must begin a reference that ends in ';', so
        // "a&amp;b" becomes "a&b".
        for (std::size_t i = 0; i < raw.size();) {
            if (raw[i] != '&') {
                const std::size_t amp = raw.find('&', i);
                const std::size_t end = amp == std::string_view::npos ? raw.size() : amp;
                out.append(raw.substr(i, end - i));
                i = end;
                continue;
            }
            const std::size_t semicolon = raw.find(';', i);
            // The 12-byte bound keeps a stray '&' from scanning far ahead for a ';'. "&#x7f;"
            // spans 5 bytes from '&' to ';' and fits.
            if (semicolon == std::string_view::npos || semicolon - i > 12) fail("a '&' that starts no entity");
            const std::string_view entity = raw.substr(i + 1, semicolon - i - 1);
            i = semicolon + 1;
            if (entity == "lt") out += '<';
            else if (entity == "gt") out += '>';
            else if (entity == "amp") out += '&';
            else if (entity == "quot") out += '"';
            else if (entity == "apos") out += '\'';
            else if (entity.size() > 1 && entity[0] == '#') {
                // A character reference: only ASCII is used by the geometry.
                const bool hex = entity[1] == 'x';
                // "&#65;" and "&#x41;" both give 'A'. An uppercase 'X' is taken as a decimal
                // digit, so "&#X41;" fails in from_chars.
                const std::string_view digits = entity.substr(hex ? 2 : 1);
                unsigned value = 0;
                auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
                // The end check refuses trailing junk such as "&#65a;". Zero is refused, so no NUL
                // enters the text, and values above 0x7f are refused, so one char always holds the
                // result.
                if (ec != std::errc() || end != digits.data() + digits.size() || value == 0 || value > 0x7f) {
                    fail("a character reference other than ASCII");
                }
                out += static_cast<char>(value);
            } else {
                fail("an unknown entity '&" + std::string(entity) + ";'");
            }
        }
    }

    // Indices are positions in nodes_ in the order start tags appear, so the root is 0 and a
    // parent's index is below its children's.
    std::size_t add_node(std::string_view tag) {
        if (nodes_.size() >= kMaxElements) fail("more than " + std::to_string(kMaxElements) + " elements");
        nodes_.push_back(Node{tag, {}, {}, {}});
        return nodes_.size() - 1;
    }

    // A single pass over the data driven by pos_, with a stack of unclosed element indices.
    // Character data goes to the innermost open element. Comments and processing instructions are
    // skipped wherever they appear.
    void parse() {
        if (!text::is_utf8(data_)) fail_file(path_, "it is not UTF-8 text");
        // Control characters are no XML (nor is an archive's binary data).
        for (char c : data_) {
            // Bytes from 0x80 up pass here because the UTF-8 check above has already vetted them.
            // Only C0 controls other than tab, LF and CR are refused.
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') {
                fail_file(path_, "it holds control characters or binary data, which XML text does not");
            }
        }
        // A leading UTF-8 byte-order mark is skipped; anywhere else it would count as text.
        if (starts("\xEF\xBB\xBF")) pos_ = 3;
        std::vector<std::size_t> open;  // the elements not closed yet
        bool root_seen = false;
        while (pos_ < data_.size()) {
            if (data_[pos_] != '<') {
                // find gives npos when no '<' remains, and min clamps that to the end, so the tail
                // is taken whole.
                const std::size_t end = std::min(data_.find('<', pos_), data_.size());
                const std::string_view raw = data_.substr(pos_, end - pos_);
                // Only whitespace may lie around the root, such as the newline after </COLLADA>.
                if (open.empty()) {
                    for (char c : raw) {
                        if (!is_space(c)) fail("text outside the root element");
                    }
                } else {
                    // Text interrupted by a comment or a child element is appended to the same
                    // string: "0 1 <!-- c --> 2" becomes "0 1  2".
                    append_decoded(nodes_[open.back()].text, raw);
                }
                pos_ = end;
            } else if (starts("<!--")) {
                skip_past("-->", "comment");
            } else if (starts("<![CDATA[")) {
                if (open.empty()) fail("a CDATA section outside the root element");
                // 9 is the length of "<![CDATA[".
                pos_ += 9;
                const std::size_t end = data_.find("]]>", pos_);
                if (end == std::string_view::npos) fail("an unterminated CDATA section");
                // CDATA is kept verbatim; entities inside it are not decoded.
                nodes_[open.back()].text.append(data_.substr(pos_, end - pos_));
                pos_ = end + 3;
            } else if (starts("<?")) {
                skip_past("?>", "processing instruction");
            } else if (starts("<!")) {
                // Every other "<!" form, DOCTYPE above all, is refused. No entity can be declared,
                // so only the five predefined entities and ASCII character references exist.
                fail("declarations (<!DOCTYPE ...>) are not read");
            } else if (starts("</")) {
                pos_ += 2;
                const std::string_view tag = name();
                skip_spaces();
                if (pos_ >= data_.size() || data_[pos_] != '>') fail("a malformed end tag");
                ++pos_;
                // The end tag must name the innermost open element, so "<a><b></a>" fails.
                if (open.empty() || nodes_[open.back()].name != tag) {
                    fail("the end tag '" + std::string(tag) + "' does not match the open element");
                }
                open.pop_back();
            } else {
                ++pos_;
                // Once the root closes, the stack is empty again, and any further start tag would
                // be a second root.
                if (open.empty() && root_seen) fail("a second root element");
                const std::size_t node = add_node(name());
                // The child is linked to its parent before its attributes are read, which keeps
                // children in document order.
                if (!open.empty()) nodes_[open.back()].children.push_back(node);
                root_seen = true;
                bool closed = false;
                while (true) {
                    skip_spaces();
                    if (pos_ >= data_.size()) fail("an unterminated tag");
                    if (data_[pos_] == '>') {
                        ++pos_;
                        break;
                    }
                    if (starts("/>")) {
                        pos_ += 2;
                        closed = true;
                        break;
                    }
                    // A '/' that is not followed by '>' makes name() fail, since '/' ends a name
                    // at once.
                    std::string key(name());
                    skip_spaces();
                    if (pos_ >= data_.size() || data_[pos_] != '=') fail("an attribute without a value");
                    ++pos_;
                    skip_spaces();
                    if (pos_ >= data_.size() || (data_[pos_] != '"' && data_[pos_] != '\'')) {
                        fail("an attribute value without quotes");
                    }
                    const char quote = data_[pos_++];
                    // The value ends at the next matching quote, so the other kind of quote may
                    // appear inside it, as in title="it's".
                    const std::size_t end = data_.find(quote, pos_);
                    if (end == std::string_view::npos) fail("an attribute value that never closes");
                    const std::string_view raw = data_.substr(pos_, end - pos_);
                    // A raw '<' is refused inside a value, as XML requires. Written as &lt;, it
                    // decodes to '<'.
                    if (raw.find('<') != std::string_view::npos) fail("a '<' inside an attribute value");
                    std::string value;
                    append_decoded(value, raw);
                    pos_ = end + 1;
                    // emplace keeps the first element that carries a given id. A later duplicate
                    // stays in its node's attributes but cannot be resolved.
                    if (key == "id") ids_.emplace(value, node);
                    nodes_[node].attributes.emplace_back(std::move(key), std::move(value));
                }
                // Self-closed elements never go on the stack, so they take no end tag and do not
                // count toward the depth.
                if (!closed) {
                    // The depth counts open ancestors: with kMaxXmlDepth elements already open,
                    // one more element that is not self-closed fails.
                    if (open.size() >= kMaxXmlDepth) {
                        fail("its XML elements are nested more than " + std::to_string(kMaxXmlDepth) + " deep");
                    }
                    open.push_back(node);
                }
            }
        }
        if (!root_seen) fail_file(path_, "it holds no XML element");
        if (!open.empty()) fail("the element '" + std::string(nodes_[open.back()].name) + "' is never closed");
        // The root's name is checked only after the whole tree is known to be well formed.
        if (nodes_[0].name != "COLLADA") fail_file(path_, "it is not a COLLADA file (its root element is not COLLADA)");
    }

    const std::filesystem::path& path_;
    std::string_view data_;
    std::size_t pos_ = 0;
    std::vector<Node> nodes_;
    // Each id maps to its element index; the transparent comparator lets lookups use other string
    // types without building a key.
    std::map<std::string, std::size_t, std::less<>> ids_;
};

// Word separators for number and index lists are is_blank's characters plus newline.
bool is_text_blank(char c) { return is_blank(c) || c == '\n'; }

// Skips leading separators and returns the next run of other characters, leaving pos just after
// it. An empty view means the text is used up, which ends every caller's loop.
std::string_view next_word(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && is_text_blank(text[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && !is_text_blank(text[pos])) ++pos;
    return text.substr(start, pos - start);
}

// Owns the Document, and read() walks the chosen scene depth first, appending placed convexes to
// out_. Per-node steps, per-source positions and per-geometry convexes are each cached, so an
// element shared by many instances is read once. read moves out_ away, so it serves one call.
class Reader {
public:
    Reader(const std::filesystem::path& path, std::string_view data) : path_(path), doc_(path, data) {}

    std::vector<Convex> read() {
        const std::size_t root = doc_.root();
        // `world` starts as the unit scale alone. With meter="0.001", a vertex at 1000 becomes 1
        // m, and node translations under it are scaled too, since every node transform is
        // multiplied on its right.
        Eigen::Matrix4d world = Eigen::Matrix4d::Identity();
        if (const std::size_t asset = doc_.child(root, "asset"); asset != kNone) {
            if (const std::size_t unit = doc_.child(asset, "unit"); unit != kNone) {
                if (const std::string* meter = doc_[unit].attribute("meter")) {
                    auto value = parse_number(*meter);
                    // `!(*value > 0.0)` refuses zero and negative units as well as a value that
                    // fails to parse.
                    if (!value || !(*value > 0.0)) fail_file(path_, "the unit must be a positive number of metres");
                    world.topLeftCorner<3, 3>() *= *value;
                }
            }
            if (const std::size_t up = doc_.child(asset, "up_axis"); up != kNone) {
                std::size_t at = 0;
                // Only the first word of up_axis is checked; the axis is never applied to the
                // geometry.
                const std::string_view axis = next_word(doc_[up].text, at);
                if (axis != "X_UP" && axis != "Y_UP" && axis != "Z_UP") {
                    fail_file(path_, "unknown up axis '" + std::string(axis) + "'");
                }
            }
        }
        // The scene is the one the scene element's instance_visual_scene names, or else the first
        // visual_scene in the library. A url that resolves to another kind of element fails below;
        // the library scene is not tried instead.
        std::size_t scene = kNone;
        if (const std::size_t s = doc_.child(root, "scene"); s != kNone) {
            if (const std::size_t instance = doc_.child(s, "instance_visual_scene"); instance != kNone) {
                scene = doc_.resolve(doc_[instance].attribute("url"), "a scene");
            }
        }
        if (scene == kNone) {
            if (const std::size_t library = doc_.child(root, "library_visual_scenes"); library != kNone) {
                scene = doc_.child(library, "visual_scene");
            }
        }
        // open_ and steps_ stay empty on this path, which is fine because instance_geometry uses
        // neither.
        if (scene == kNone) {
            // No scene: every geometry as it is written.
            if (const std::size_t library = doc_.child(root, "library_geometries"); library != kNone) {
                for (std::size_t g : doc_[library].children) {
                    if (doc_[g].name == "geometry") instance_geometry(g, world);
                }
            }
            return std::move(out_);
        }
        // Only reached with a resolved or library scene, whose element name is checked here.
        if (doc_[scene].name != "visual_scene") fail_file(path_, "the scene does not name a visual_scene");
        // Both tables are sized by the element count, so any element index can be used on them
        // directly.
        open_.assign(doc_.size(), 0);
        steps_.assign(doc_.size(), Steps{});
        // Only the scene's direct <node> children start instancing, each with the unit scale as
        // its parent transform.
        for (std::size_t n : doc_[scene].children) {
            if (doc_[n].name == "node") instance_node(n, world);
        }
        return std::move(out_);
    }

private:
    // Parses every word of the element's text. The count must equal `expected` exactly, and any
    // word that parse_number refuses fails.
    std::vector<double> numbers(std::size_t element, std::size_t expected, const char* what) {
        std::vector<double> values;
        const std::string& text = doc_[element].text;
        std::size_t at = 0;
        for (std::string_view token = next_word(text, at); !token.empty(); token = next_word(text, at)) {
            auto value = parse_number(token);
            if (!value) fail_file(path_, std::string("'") + std::string(token) + "' in " + what + " is not a finite number");
            values.push_back(*value);
        }
        if (values.size() != expected) {
            fail_file(path_, std::string(what) + " holds " + std::to_string(values.size()) + " numbers, not " +
                                 std::to_string(expected));
        }
        return values;
    }

    // Composes the node's transform children in document order by right-multiplying, so the last
    // one listed acts on vertices first. <translate>1 0 0</translate><rotate>0 0 1 90</rotate>
    // takes (1,0,0) to (0,1,0) and then to (1,1,0).
    Eigen::Matrix4d transform_of(std::size_t node) {
        Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
        for (std::size_t c : doc_[node].children) {
            const std::string_view name = doc_[c].name;
            Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
            if (name == "matrix") {
                // The 16 numbers are read row by row, so v[12..15] is the bottom row.
                const auto v = numbers(c, 16, "a matrix");
                // A projective matrix would need w divided out of every vertex:
                // no mesh means one.
                if (v[12] != 0.0 || v[13] != 0.0 || v[14] != 0.0 || v[15] != 1.0) {
                    fail_file(path_, "a matrix whose last row is not 0 0 0 1 (a projective transform) is not read");
                }
                for (int r = 0; r < 4; ++r) {
                    for (int k = 0; k < 4; ++k) step(r, k) = v[4 * r + k];
                }
            } else if (name == "translate") {
                const auto v = numbers(c, 3, "a translate");
                step.topRightCorner<3, 1>() << v[0], v[1], v[2];
            } else if (name == "scale") {
                const auto v = numbers(c, 3, "a scale");
                // A zero scale component is accepted and flattens the mesh along that axis.
                step.topLeftCorner<3, 3>() = Eigen::Vector3d(v[0], v[1], v[2]).asDiagonal();
            } else if (name == "rotate") {
                const auto v = numbers(c, 4, "a rotate");
                const Eigen::Vector3d axis(v[0], v[1], v[2]);
                // A zero axis leaves this step as the identity rather than normalising a zero
                // vector.
                if (axis.norm() > 0.0) {
                    step.topLeftCorner<3, 3>() =
                        Eigen::AngleAxisd(v[3] * 3.14159265358979323846 / 180.0, axis.normalized()).toRotationMatrix();
                }
            } else if (name == "lookat" || name == "skew") {
                fail_file(path_, "'" + std::string(name) + "' transforms are not read");
            } else {
                // Children that are not transforms, such as nodes, instances and extras, do not
                // change m; steps_of reads the instances.
                continue;
            }
            m = m * step;
        }
        return m;
    }

    // What instancing a node does, worked out on its first instance: its
    // transform (an index into transforms_, or kIdentity), then its child
    // nodes, instanced nodes and geometries, instances_[first, first + count).
    // Kept compact: a file may hold a million nodes.
    struct Steps {
        // kUnread until steps_of has run for this node, then kIdentity or an index into
        // transforms_.
        std::uint32_t transform = kUnread;
        std::uint32_t first = 0;
        std::uint32_t count = 0;
    };
    // Both sentinels sit at the top of the uint32 range. instances_ grows only after a visit(), so
    // it never passes kMaxVisits (16,777,216) entries, and indices stay far below them.
    static constexpr std::uint32_t kUnread = UINT32_MAX;
    static constexpr std::uint32_t kIdentity = UINT32_MAX - 1;

    // One more element visited while instancing, refused past kMaxVisits.
    void visit() {
        // visits_ accumulates over the whole read, across every branch and instance.
        if (++visits_ > kMaxVisits) {
            fail_file(path_, "its scene instances more than " + std::to_string(kMaxVisits) +
                                 " nodes and geometries in all");
        }
    }

    // Returns a copy. The reference `steps` stays valid because steps_ was sized once in read and
    // never grows. A node's children count as visits only the first time they are examined.
    Steps steps_of(std::size_t node) {
        Steps& steps = steps_[node];
        if (steps.transform != kUnread) return steps;
        const Eigen::Matrix4d transform = transform_of(node);
        const auto first = static_cast<std::uint32_t>(instances_.size());
        for (std::size_t c : doc_[node].children) {
            visit();
            const std::string_view name = doc_[c].name;
            // Inline child nodes and instance_node targets are both stored as node indices. A
            // target's url is resolved once per instancing node and is not resolved again on later
            // instances.
            if (name == "node") {
                instances_.emplace_back(false, c);
            } else if (name == "instance_node") {
                const std::size_t target = doc_.resolve(doc_[c].attribute("url"), "an instance_node");
                if (doc_[target].name != "node") fail_file(path_, "an instance_node does not name a node");
                instances_.emplace_back(false, target);
            } else if (name == "instance_geometry") {
                const std::size_t target = doc_.resolve(doc_[c].attribute("url"), "an instance_geometry");
                if (doc_[target].name != "geometry") fail_file(path_, "an instance_geometry does not name a geometry");
                instances_.emplace_back(true, target);
            }
        }
        steps.first = first;
        steps.count = static_cast<std::uint32_t>(instances_.size() - first);
        // The comparison is exact (tolerance 0), so only a transform with no effect at all is
        // dropped, saving its matrix and a multiplication on every instance.
        if (transform.isIdentity(0.0)) {
            steps.transform = kIdentity;
        } else {
            steps.transform = static_cast<std::uint32_t>(transforms_.size());
            transforms_.push_back(transform);
        }
        return steps;
    }

    // Instances depth first. open_ marks the nodes on the current path, so a node that reaches
    // itself through instance_node fails, while one instanced from two separate branches is
    // allowed. depth_ bounds the recursion to kMaxXmlDepth, just as the parser bounds nesting.
    void instance_node(std::size_t node, const Eigen::Matrix4d& parent) {
        // The nodes being instanced are marked open: one met again is a cycle.
        if (open_[node]) fail_file(path_, "its nodes instance each other in a cycle");
        if (depth_ >= kMaxXmlDepth) {
            fail_file(path_, "its nodes are nested more than " + std::to_string(kMaxXmlDepth) + " deep");
        }
        visit();
        const Steps steps = steps_of(node);
        // This node's world transform is its parent's times its own, or the parent's alone when
        // the node's own transform is the identity.
        const Eigen::Matrix4d world = steps.transform == kIdentity ? parent : parent * transforms_[steps.transform];
        open_[node] = 1;
        ++depth_;
        for (std::uint32_t i = steps.first; i < steps.first + steps.count; ++i) {
            // The pair is copied out because the recursive call may append to instances_ and
            // reallocate it. The loop bounds come from the copied steps.
            const auto [geometry, target] = instances_[i];
            if (geometry) {
                instance_geometry(target, world);
            } else {
                instance_node(target, world);
            }
        }
        --depth_;
        // Clearing the mark on return lets the same node be instanced again from another branch.
        open_[node] = 0;
    }

    // The convexes of a geometry placed by `world`, bounded by what they
    // would take in the collision world.
    void instance_geometry(std::size_t geometry, const Eigen::Matrix4d& world) {
        visit();
        // The limit is read once per geometry instance.
        const std::size_t limit = collision::memory_limits().obstacle.load();
        for (const Convex& local : convexes_of(geometry)) {
            // Bytes are charged before the placed copy is built, so the convex that crosses the
            // limit is never made.
            bytes_ += collision::convex_bytes(local);
            if (bytes_ > limit) {
                fail_file(path_, "its scene instances more than one obstacle may take: " +
                                     std::to_string(out_.size() + 1) + " convexes would take more than " +
                                     collision::in_mib(limit) + " in the collision world");
            }
            Convex placed;
            placed.triangles = local.triangles;
            placed.vertices.reserve(local.vertices.size());
            for (const Vertex& v : local.vertices) {
                // An affine map: the linear part times the vertex plus the translation. The bottom
                // row is always 0 0 0 1, so nothing is divided.
                placed.vertices.push_back(world.topLeftCorner<3, 3>() * v + world.topRightCorner<3, 1>());
                // A finite vertex can still overflow under a large scale or a large offset, hence
                // the check on the result.
                if (!placed.vertices.back().allFinite()) {
                    fail_file(path_, "a vertex has a coordinate that is not finite");
                }
            }
            out_.push_back(std::move(placed));
        }
    }

    // The positions of a <source>: its accessor over its float_array.
    const std::vector<Vertex>& positions(std::size_t source) {
        // Cached per source element. The returned reference points into a std::map, whose entries
        // stay valid as later sources are inserted.
        if (auto cached = positions_.find(source); cached != positions_.end()) return cached->second;
        if (doc_[source].name != "source") fail_file(path_, "positions must come from a source");
        const std::size_t array = doc_.child(source, "float_array");
        const std::size_t common = doc_.child(source, "technique_common");
        const std::size_t accessor = common == kNone ? kNone : doc_.child(common, "accessor");
        if (array == kNone || accessor == kNone) fail_file(path_, "a source needs a float_array and an accessor");
        // The float_array's count must match the numbers it holds exactly.
        const auto declared = count_attribute(array, "count", "a float_array");
        const std::vector<double> values = numbers(array, declared, "a float_array");
        const auto count = count_attribute(accessor, "count", "an accessor");
        // A missing stride defaults to 1 and a missing offset to 0; stride 1 then fails the check
        // below.
        const auto stride = doc_[accessor].attribute("stride") ? count_attribute(accessor, "stride", "an accessor") : 1;
        const auto offset = doc_[accessor].attribute("offset") ? count_attribute(accessor, "offset", "an accessor") : 0;
        // The components of a position: the named params, X, Y and Z first.
        std::vector<std::size_t> components;
        std::size_t param_index = 0;
        for (std::size_t p : doc_[accessor].children) {
            if (doc_[p].name != "param") continue;
            // Named params take the indices in order; unnamed ones still occupy a slot. Params
            // (unnamed, X, Y, Z) give components {1, 2, 3}.
            if (doc_[p].attribute("name") != nullptr && !doc_[p].attribute("name")->empty()) components.push_back(param_index);
            ++param_index;
        }
        // An accessor without params reads the first three numbers of each item.
        if (param_index == 0) components = {0, 1, 2};
        // The stride must cover every param and at least three numbers.
        if (components.size() < 3 || stride < param_index || stride < 3) {
            fail_file(path_, "a position accessor needs three components");
        }
        // The highest index read, computed in 128 bits so that offset + (count-1)*stride cannot
        // wrap. Count 4, stride 3 and offset 0 give 11, so at least 12 numbers are needed.
        // Components ascend, so components[2] is the largest offset used.
        const unsigned __int128 last = count == 0 ? 0 : offset + static_cast<unsigned __int128>(count - 1) * stride + components[2];
        if (count > 0 && last >= values.size()) {
            fail_file(path_, "an accessor reads past its float_array (" + std::to_string(count) + " items of " +
                                 std::to_string(stride) + " from " + std::to_string(values.size()) + " numbers)");
        }
        std::vector<Vertex> points;
        points.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            // This cannot wrap, since base + components[2] is at most `last`, which is below
            // values.size().
            const std::size_t base = offset + i * stride;
            points.emplace_back(values[base + components[0]], values[base + components[1]], values[base + components[2]]);
        }
        return positions_.emplace(source, std::move(points)).first->second;
    }

    // A missing attribute, a non-integer, a negative value and a leading '+' all fail with the
    // same message.
    std::uint64_t count_attribute(std::size_t element, const char* key, const char* what) {
        const std::string* text = doc_[element].attribute(key);
        auto value = text ? parse_integer(*text) : std::nullopt;
        if (!value || *value < 0 || (*text)[0] == '+') {
            fail_file(path_, std::string(what) + " needs a " + key + " that is a whole number");
        }
        return static_cast<std::uint64_t>(*value);
    }

    // Returns every index in the element's text without checking a count; callers compare the
    // result with the declared counts.
    std::vector<std::uint64_t> indices(std::size_t element, const char* what) {
        std::vector<std::uint64_t> out;
        const std::string& text = doc_[element].text;
        std::size_t at = 0;
        for (std::string_view token = next_word(text, at); !token.empty(); token = next_word(text, at)) {
            auto value = parse_integer(token);
            if (!value || *value < 0 || token[0] == '+') {
                fail_file(path_, "'" + std::string(token) + "' in " + what + " is not an index");
            }
            out.push_back(static_cast<std::uint64_t>(*value));
        }
        return out;
    }

    // The convexes of a geometry in its own frame, one per primitive element
    // with triangles; read on its first instance.
    const std::vector<Convex>& convexes_of(std::size_t geometry) {
        // The entry is inserted before reading, so a geometry without a mesh or without triangles
        // caches an empty list. The returned reference points into a std::map and stays valid.
        if (auto found = geometries_.find(geometry); found != geometries_.end()) return found->second;
        std::vector<Convex>& convexes = geometries_[geometry];
        const std::size_t mesh = doc_.child(geometry, "mesh");
        if (mesh == kNone) return convexes;  // splines and other kinds hold no triangles
        // The mesh's first <vertices> child; every VERTEX input must resolve to exactly this
        // element.
        const std::size_t vertices = doc_.child(mesh, "vertices");
        for (std::size_t primitive : doc_[mesh].children) {
            const std::string_view kind = doc_[primitive].name;
            if (kind != "triangles" && kind != "polylist" && kind != "polygons" && kind != "trifans" &&
                kind != "tristrips") {
                continue;
            }
            // The index tuple: one index per input offset; the VERTEX input's
            // one names the position.
            std::uint64_t stride = 0;
            // Unset until a VERTEX input is seen; an element without one fails below.
            std::uint64_t vertex_offset = kNone;
            for (std::size_t input : doc_[primitive].children) {
                if (doc_[input].name != "input") continue;
                const auto offset = count_attribute(input, "offset", "an input");
                // Keeping offsets below 64 keeps the index tuple at most 64 indices long.
                if (offset >= 64) fail_file(path_, "an input offset above 63");
                // Inputs that share an offset share one index: VERTEX 0, NORMAL 1 and TEXCOORD 1
                // give a stride of 2.
                stride = std::max<std::uint64_t>(stride, offset + 1);
                const std::string* semantic = doc_[input].attribute("semantic");
                if (semantic && *semantic == "VERTEX") {
                    if (doc_.resolve(doc_[input].attribute("source"), "a VERTEX input") != vertices || vertices == kNone) {
                        fail_file(path_, "a VERTEX input must name the mesh's vertices");
                    }
                    vertex_offset = offset;
                }
            }
            if (vertex_offset == kNone) fail_file(path_, "a " + std::string(kind) + " element has no VERTEX input");
            std::size_t position_input = kNone;
            // When <vertices> holds several POSITION inputs, the last one wins.
            for (std::size_t input : doc_[vertices].children) {
                const std::string* semantic = doc_[input].attribute("semantic");
                if (doc_[input].name == "input" && semantic && *semantic == "POSITION") position_input = input;
            }
            if (position_input == kNone) fail_file(path_, "the mesh's vertices have no POSITION input");
            // Looked up per primitive element; the positions cache makes every lookup after the
            // first cheap.
            const std::vector<Vertex>& points =
                positions(doc_.resolve(doc_[position_input].attribute("source"), "a POSITION input"));
            const auto count = count_attribute(primitive, "count", ("a " + std::string(kind)).c_str());

            // Each polygon is checked and becomes triangles at once: a fan,
            // or for strips every next three corners.
            Part part;
            // Triangulates one polygon whose tuples start at tuple `first`. corner(k) picks the
            // VERTEX index of the k-th tuple: with stride 2, vertex offset 0, first 3 and k 2, it
            // reads p[10].
            auto take = [&](const std::vector<std::uint64_t>& p, std::uint64_t first, std::uint64_t corners) {
                if (corners < 3) {
                    fail_file(path_, "a " + std::string(kind) + " has a polygon of " + std::to_string(corners) +
                                         " vertices; it needs at least three");
                }
                auto corner = [&](std::uint64_t k) -> std::size_t {
                    const std::uint64_t index = p[(first + k) * stride + vertex_offset];
                    if (index >= points.size()) {
                        fail_file(path_, "a " + std::string(kind) + " names vertex " + std::to_string(index) +
                                             ", but its source has " + std::to_string(points.size()));
                    }
                    return static_cast<std::size_t>(index);
                };
                // A polygon of n corners yields n - 2 triangles.
                for (std::uint64_t k = 1; k + 1 < corners; ++k) {
                    if (kind == "tristrips") {
                        // Strip parity swaps the last two corners so that each triangle keeps the
                        // strip's winding: corners 0..4 give (0,1,2), (1,3,2), (2,3,4).
                        const bool even = (k - 1) % 2 == 0;
                        part.triangles.push_back({corner(k - 1), corner(even ? k : k + 1), corner(even ? k + 1 : k)});
                    } else {
                        // A fan from corner 0: the quad 0 1 2 3 gives (0,1,2) and (0,2,3).
                        part.triangles.push_back({corner(0), corner(k), corner(k + 1)});
                    }
                }
            };
            auto check_length = [&](const std::vector<std::uint64_t>& p, unsigned __int128 corners) {
                // The product is taken in 128 bits, so a huge declared count cannot wrap around
                // into a false match.
                if (corners * stride != p.size()) {
                    fail_file(path_, "a " + std::string(kind) + " holds " + std::to_string(p.size()) +
                                         " indices, not as many as its counts declare");
                }
            };
            if (kind == "triangles" || kind == "polylist") {
                const std::size_t p_element = doc_.child(primitive, "p");
                const std::vector<std::uint64_t> p =
                    p_element == kNone ? std::vector<std::uint64_t>{} : indices(p_element, "<p>");
                if (kind == "triangles") {
                    check_length(p, static_cast<unsigned __int128>(count) * 3);
                    // Triangle t occupies tuples 3t to 3t + 2.
                    for (std::uint64_t t = 0; t < count; ++t) take(p, 3 * t, 3);
                } else {
                    const std::size_t vcount = doc_.child(primitive, "vcount");
                    const std::vector<std::uint64_t> sizes =
                        vcount == kNone ? std::vector<std::uint64_t>{} : indices(vcount, "<vcount>");
                    // vcount must list one size for each declared polygon.
                    if (sizes.size() != count) {
                        fail_file(path_, "a polylist's vcount holds " + std::to_string(sizes.size()) +
                                             " numbers, not " + std::to_string(count));
                    }
                    unsigned __int128 total = 0;
                    // Summed in 128 bits for the same reason as check_length.
                    for (std::uint64_t size : sizes) total += size;
                    check_length(p, total);
                    std::uint64_t first = 0;
                    for (std::uint64_t size : sizes) {
                        // Polygons lie one after another in <p>: sizes 3 and 4 start at tuples 0
                        // and 3.
                        take(p, first, size);
                        first += size;
                    }
                }
            } else {
                // For these kinds, each <p> holds one polygon, fan or strip.
                std::uint64_t seen = 0;
                for (std::size_t c : doc_[primitive].children) {
                    if (doc_[c].name == "ph") fail_file(path_, "polygons with holes are not read");
                    if (doc_[c].name != "p") continue;
                    const std::vector<std::uint64_t> p = indices(c, "<p>");
                    // (p.size() / stride) * stride equals p.size() only when it divides evenly, so
                    // this refuses a <p> that is not a whole number of tuples.
                    check_length(p, p.size() / stride);
                    take(p, 0, p.size() / stride);
                    ++seen;
                }
                // The declared count must equal the number of <p> elements read.
                if (seen != count) {
                    fail_file(path_, "a " + std::string(kind) + " declares " + std::to_string(count) +
                                         " <p>, but holds " + std::to_string(seen));
                }
            }

            // An element that declares no polygons adds nothing.
            if (part.triangles.empty()) continue;
            // to_convexes receives all of the source's positions together with this element's
            // triangles.
            for (auto& convex : to_convexes(points, {part})) convexes.push_back(std::move(convex));
        }
        return convexes;
    }

    // Elements visited while instancing: a second's work at most.
    static constexpr std::uint64_t kMaxVisits = 16u << 20;

    const std::filesystem::path& path_;
    Document doc_;
    // Positions by source element, filled by positions().
    std::map<std::size_t, std::vector<Vertex>> positions_;
    std::vector<Steps> steps_;  // per element, for the nodes instanced
    std::vector<Eigen::Matrix4d> transforms_;
    std::vector<std::pair<bool, std::size_t>> instances_;  // (a geometry, the element)
    // Convexes by geometry element, in the geometry's own frame, filled by convexes_of().
    std::map<std::size_t, std::vector<Convex>> geometries_;
    // Indexed by element, nonzero only for nodes on the current instancing path.
    std::vector<char> open_;  // per element: a node being instanced
    std::size_t depth_ = 0;
    std::uint64_t visits_ = 0;
    // Accumulated over every geometry instance and checked against the obstacle limit.
    std::size_t bytes_ = 0;  // what the convexes so far would take in the collision world
    std::vector<Convex> out_;
};

}  // namespace detail::collada

// The Reader and its Document exist only for this call, so path and data need to stay alive just
// until it returns.
std::vector<Convex> read_collada(const std::filesystem::path& path, std::string_view data) {
    return detail::collada::Reader(path, data).read();
}

}  // namespace morvek::meshes
