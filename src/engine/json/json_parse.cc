// Strict JSON parsing through nlohmann's SAX interface with our own tree
// builders: depth limit, byte offsets for every event, positioned errors.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "engine/json/json.h"

namespace flowloom {
namespace {

// open() refuses a container once 127 frames are open, so 127 nested levels parse and the 128th
// opening bracket fails.
constexpr int kMaxDepth = 127;

// Input iterator over the text that publishes how far the lexer has read, so
// that SAX events can be given exact byte offsets.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator() = default;
  // cursor points into the builder, and each increment writes the new position there; this is how
  // SaxBase::offset learns how far the lexer has read. The end iterator is built with a null
  // cursor.
  CountingIterator(const char* p, const char** cursor) : p_(p), cursor_(cursor) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    if (cursor_ != nullptr) *cursor_ = p_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator old = *this;
    ++*this;
    return old;
  }
  // Equality compares positions only, so the cursor slot plays no part in reaching the end.
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_ = nullptr;
  const char** cursor_ = nullptr;
};

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What the parser was doing, for describing syntax errors.
enum class Frame : uint8_t { kArray, kObject };

// Shared part of both builders: offsets, depth, and error descriptions.
// Not thread-safe; one parse at a time.
class SaxBase {
 public:
  // cursor_ starts at the first byte, so offset() is 0 before any character is read.
  explicit SaxBase(std::string_view text) : text_(text), cursor_(text.data()) {}

  const char** cursor_slot() { return &cursor_; }
  // The number of bytes the lexer has consumed, which is one past the last byte it has looked at.
  std::size_t offset() const { return static_cast<std::size_t>(cursor_ - text_.data()); }
  // Numbers are recognised one character late; valid numbers end in a digit.
  std::size_t number_end() const {
    std::size_t end = offset();
    // Step back over the look-ahead byte when it is not a digit. In "[12]" the lexer has read the
    // ']', so offset is 4 and the end becomes 3; at the end of "1e400" the last byte is a digit
    // and 5 stays.
    if (end > 0 && (text_[end - 1] < '0' || text_[end - 1] > '9')) --end;
    return end;
  }

  bool failed() const { return error_set_; }
  std::size_t error_offset() const { return error_offset_; }
  const std::string& error_description() const { return error_; }

  // Only the first failure is kept, since later SAX calls may report follow-on errors. Returning
  // false lets handlers pass the result straight back to stop the parse.
  bool fail(std::string description, std::size_t at) {
    if (!error_set_) {
      error_set_ = true;
      error_ = std::move(description);
      error_offset_ = at;
    }
    return false;
  }

  bool open(Frame frame) {
    // The depth check comes before the push and reports at the offset just past the refused
    // bracket.
    if (static_cast<int>(frames_.size()) >= kMaxDepth) return fail("recursion limit exceeded", offset());
    frames_.push_back(frame);
    after_value_ = false;
    return true;
  }
  void close() {
    frames_.pop_back();
    // A closed container counts as a finished value ending just past its bracket.
    value_done(offset());
  }
  void value_done(std::size_t end) {
    after_value_ = true;
    last_end_ = end;
    // Once a value finishes at depth zero, describe() reports any later error as trailing
    // characters.
    if (frames_.empty()) root_done_ = true;
  }
  void key_done() {
    after_value_ = false;
    // last_end_ marks where the key ended, so describe() can look for the colon after it.
    last_end_ = offset();
    after_key_ = true;
  }
  void value_started() { after_key_ = false; }

  bool check_finite(double value) {
    if (std::isfinite(value)) return true;
    // Non-finite values are refused at the number's end; e.g. "1e400" reports column 5.
    return fail("number out of range", number_end());
  }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    // The position reported by the parser is clamped to the text length before use.
    const std::size_t at = std::min(position, text_.size());
    return fail(describe(at, last_token, ex.what()), at);
  }

 private:
  char next_non_space(std::size_t from) const {
    while (from < text_.size() && is_json_space(text_[from])) ++from;
    return from < text_.size() ? text_[from] : '\0';
  }

  // Maps nlohmann lexer messages, by substring, onto fixed descriptions. An empty result means the
  // message is a syntax error, which is then described from the parser state instead.
  static std::string lexer_description(std::string_view what) {
    if (what.find("surrogate U+D800..U+DBFF") != std::string_view::npos) return "lone leading surrogate in hex escape";
    if (what.find("surrogate U+DC00..U+DFFF") != std::string_view::npos) return "lone trailing surrogate in hex escape";
    if (what.find("control character") != std::string_view::npos)
      return "control character (\\u0000-\\u001F) found while parsing a string";
    if (what.find("'\\u' must be followed") != std::string_view::npos) return "invalid escape";
    if (what.find("forbidden character after backslash") != std::string_view::npos) return "invalid escape";
    if (what.find("ill-formed UTF-8") != std::string_view::npos) return "invalid unicode code point";
    if (what.find("invalid number") != std::string_view::npos) return "invalid number";
    if (what.find("number overflow") != std::string_view::npos) return "number out of range";
    return {};
  }

  std::string describe(std::size_t at, const std::string& last_token, std::string_view what) const {
    // Checks run in order: text after a finished root, then lexer errors, then end of input, then
    // the container state.
    if (root_done_) return "trailing characters";
    if (std::string lexer = lexer_description(what); !lexer.empty()) return lexer;
    const bool in_string = !last_token.empty() && last_token.front() == '"';
    // End of input is described by the innermost open context: a string being read, the top level,
    // or the innermost array or object; e.g. "[1,2" gives EOF while parsing a list.
    if (at >= text_.size() && (what.find("unexpected end of input") != std::string_view::npos || in_string ||
                               what.find("end of input") != std::string_view::npos)) {
      if (in_string) return "EOF while parsing a string";
      if (frames_.empty()) return "EOF while parsing a value";
      return frames_.back() == Frame::kArray ? "EOF while parsing a list" : "EOF while parsing an object";
    }
    if (frames_.empty()) return "expected value";
    // offending is the byte just before the error position, which is the last one the lexer read.
    const char offending = at > 0 ? text_[at - 1] : '\0';
    const bool in_array = frames_.back() == Frame::kArray;
    // After a key, a colon that is present means the value is missing. In {"a" 1} the next
    // non-space byte after the key is 1, not ':', so the error is expected `:`.
    if (after_key_) return next_non_space(last_end_) == ':' ? "expected value" : "expected `:`";
    if (after_value_) {
      // After a value, a missing comma means a bad separator. When the comma is there and the
      // offending byte is a closing bracket, "[1,]" is reported as a trailing comma.
      if (next_non_space(last_end_) != ',') return in_array ? "expected `,` or `]`" : "expected `,` or `}`";
      if (offending == ']' || offending == '}') return "trailing comma";
      return in_array ? "expected value" : "key must be a string";
    }
    // Just after an opening bracket.
    return in_array ? "expected value" : "key must be a string";
  }

  std::string_view text_;
  const char* cursor_;
  std::vector<Frame> frames_;
  // These flags tell describe() whether the parser stood after a value, after a key, or just after
  // an opening bracket.
  bool after_value_ = false;
  bool after_key_ = false;
  bool root_done_ = false;
  // Offset just past the last finished value or key.
  std::size_t last_end_ = 0;
  bool error_set_ = false;
  std::string error_;
  std::size_t error_offset_ = 0;
};

// How a free Json value is built: a repeated key keeps its last value and no
// offsets are kept.
struct JsonTree {
  using Node = Json;
  static Node scalar(std::nullptr_t) { return nullptr; }
  template <class T>
  static Node scalar(T v) { return Json(std::move(v)); }
  static Node array() { return Json::array(); }
  static Node object() { return Json::object(); }
  static bool is_array(const Node& n) { return n.is_array(); }
  // Returns the stored element so the builder can keep it as an open container.
  static Node* append(Node& array, Node v) {
    auto& items = array.get_ref<Json::array_t&>();
    items.push_back(std::move(v));
    return &items.back();
  }
  static Node* add_member(Node& object, std::string& key, Node v) {
    // operator[] makes a repeated key overwrite the earlier value in place.
    Json& slot = object.get_ref<Json::object_t&>()[key];
    slot = std::move(v);
    return &slot;
  }
  // A free Json keeps no offsets.
  static void set_end(Node&, std::size_t) {}
};

// How a positioned SourceValue tree is built: members in source order,
// duplicates kept, every value with the offset just past it.
struct SourceTree {
  using Node = SourceValue;
  using Kind = SourceValue::Kind;
  static Node make(Kind kind) {
    SourceValue n;
    n.kind = kind;
    return n;
  }
  static Node scalar(std::nullptr_t) { return make(Kind::kNull); }
  static Node scalar(bool v) {
    Node n = make(Kind::kBool);
    n.boolean = v;
    return n;
  }
  static Node scalar(int64_t v) {
    Node n = make(Kind::kSigned);
    n.signed_value = v;
    return n;
  }
  static Node scalar(uint64_t v) {
    Node n = make(Kind::kUnsigned);
    n.unsigned_value = v;
    return n;
  }
  static Node scalar(double v) {
    Node n = make(Kind::kDouble);
    n.double_value = v;
    return n;
  }
  static Node scalar(std::string v) {
    Node n = make(Kind::kString);
    n.string = std::move(v);
    return n;
  }
  static Node array() { return make(Kind::kArray); }
  static Node object() { return make(Kind::kObject); }
  static bool is_array(const Node& n) { return n.kind == Kind::kArray; }
  static Node* append(Node& array, Node v) {
    array.items.push_back(std::move(v));
    return &array.items.back();
  }
  static Node* add_member(Node& object, std::string& key, Node v) {
    // The key is moved out of the builder's pending key, and duplicates are appended as separate
    // members.
    object.members.push_back(SourceMember{std::move(key), std::move(v)});
    return &object.members.back().value;
  }
  static void set_end(Node& n, std::size_t end) { n.end = end; }
};

// SAX handler building a Tree (JsonTree or SourceTree) with the shared
// offsets, depth limit and error descriptions of SaxBase.
template <class Tree>
class TreeBuilder : public SaxBase {
 public:
  using Node = typename Tree::Node;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  using SaxBase::SaxBase;
  Node take_root() { return std::move(root_); }

  bool null() { return put(Tree::scalar(nullptr), offset()); }
  bool boolean(bool v) { return put(Tree::scalar(v), offset()); }
  // Numbers end at number_end() because the lexer reads one byte past them.
  bool number_integer(number_integer_t v) { return put(Tree::scalar(static_cast<int64_t>(v)), number_end()); }
  bool number_unsigned(number_unsigned_t v) { return put(Tree::scalar(static_cast<uint64_t>(v)), number_end()); }
  // The && stops a non-finite double before it is placed in the tree.
  bool number_float(number_float_t v, const string_t&) { return check_finite(v) && put(Tree::scalar(v), number_end()); }
  bool string(string_t& v) { return put(Tree::scalar(std::move(v)), offset()); }
  // A binary value is refused as expected value.
  bool binary(binary_t&) { return fail("expected value", offset()); }
  // open() runs first, so a depth failure stops the parse before a node is created.
  bool start_object(std::size_t) { return open(Frame::kObject) && push(Tree::object()); }
  bool start_array(std::size_t) { return open(Frame::kArray) && push(Tree::array()); }
  bool key(string_t& k) {
    // The key waits here until place() attaches the next value to it.
    pending_key_ = std::move(k);
    key_done();
    return true;
  }
  bool end_object() { return pop(); }
  bool end_array() { return pop(); }

 private:
  Node* place(Node value) {
    // Clears after_key_, since a value now follows the key.
    value_started();
    // The first value that arrives with no open container becomes the root.
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Node& parent = *stack_.back();
    if (Tree::is_array(parent)) return Tree::append(parent, std::move(value));
    return Tree::add_member(parent, pending_key_, std::move(value));
  }
  bool put(Node value, std::size_t end) {
    // The end is stored before place() moves the node into the tree.
    Tree::set_end(value, end);
    place(std::move(value));
    value_done(end);
    return true;
  }
  bool push(Node container) {
    // place() returns the node's address inside its parent, and that address becomes the target of
    // the following values.
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool pop() {
    // The container ends at the current offset, just past its closing bracket.
    Tree::set_end(*stack_.back(), offset());
    stack_.pop_back();
    close();
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;  // open containers; their parents do not grow meanwhile
  std::string pending_key_;
};

using JsonBuilder = TreeBuilder<JsonTree>;
using SourceBuilder = TreeBuilder<SourceTree>;

std::vector<std::size_t> line_starts_of(std::string_view text) {
  std::vector<std::size_t> starts{0};
  const char* p = text.data();
  const char* end = p + text.size();
  while ((p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))) != nullptr) {
    ++p;
    starts.push_back(static_cast<std::size_t>(p - text.data()));
  }
  return starts;
}

std::string where_in(const std::vector<std::size_t>& line_starts, std::size_t offset) {
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), offset);
  const auto line = static_cast<std::size_t>(it - line_starts.begin());
  const std::size_t column = offset - *(it - 1);
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool has_byte_order_mark(std::string_view text) { return text.substr(0, 3) == "\xEF\xBB\xBF"; }

// Runs the SAX parse; returns false with the builder's error set on failure.
template <class Builder>
bool run_parse(std::string_view text, Builder& builder) {
  // A byte-order mark fails before parsing, at offset 1, so it reports column 1.
  if (has_byte_order_mark(text)) return builder.fail("expected value", 1);
  // Only the first iterator publishes its position; the end iterator has no cursor.
  CountingIterator first(text.data(), builder.cursor_slot());
  CountingIterator last(text.data() + text.size(), nullptr);
  bool ok = false;
  try {
    // Strict mode makes anything after the first value an error.
    ok = Json::sax_parse(first, last, &builder, Json::input_format_t::json, /*strict=*/true);
  } catch (const std::bad_alloc&) {
    throw;  // exhaustion is an internal failure, not a fault of the text
  } catch (const std::exception& e) {
    // nlohmann only throws for conditions the builders never create; report
    // them as a parse failure rather than letting them escape.
    builder.fail(std::string("invalid JSON: ") + e.what(), builder.offset());
    return false;
  }
  // A false result with no recorded error still gets a description.
  if (!ok && !builder.failed()) builder.fail("expected value", builder.offset());
  // A recorded error fails the parse even if sax_parse returned true.
  return ok && !builder.failed();
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  JsonBuilder builder(text);
  if (!run_parse(text, builder)) {
    // Line starts are computed only on failure here, since a free value keeps no positions.
    return Error{builder.error_description() + where_in(line_starts_of(text), builder.error_offset())};
  }
  return builder.take_root();
}

Result<SourceDocument> parse_source(std::string_view text) {
  SourceBuilder builder(text);
  // Line starts are always computed, since the document keeps them for later typed-decoding
  // errors.
  std::vector<std::size_t> starts = line_starts_of(text);
  if (!run_parse(text, builder)) {
    return Error{builder.error_description() + where_in(starts, builder.error_offset())};
  }
  SourceDocument doc;
  doc.root_ = builder.take_root();
  doc.line_starts_ = std::move(starts);
  return doc;
}

std::string SourceDocument::where(std::size_t offset) const { return where_in(line_starts_, offset); }

Error SourceDocument::error_at(std::string_view description, std::size_t offset) const {
  return Error{std::string(description) + where(offset)};
}

}  // namespace flowloom
