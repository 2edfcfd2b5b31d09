// Strict JSON parsing through nlohmann's SAX interface with our own tree
// builders: depth limit, byte offsets for every event, positioned errors.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "engine/json.h"

namespace flowloom {
namespace {

// Containers may nest at most this deep: open() refuses a new array or object once 127 frames are
// already open, so the 128th nested opening bracket fails with "recursion limit exceeded".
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
  // Each step forward stores the new position through `cursor`, so the shared slot always points
  // just past the last byte the lexer has read. The end iterator is built with a null cursor and
  // never writes.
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
  // Only the position is compared, which is how the lexer tells that it has reached the end
  // iterator.
  bool operator==(const CountingIterator& other) const { return p_ == other.p_; }
  bool operator!=(const CountingIterator& other) const { return p_ != other.p_; }

 private:
  const char* p_ = nullptr;
  const char** cursor_ = nullptr;
};

// These are the only four blanks JSON allows between tokens; next_non_space skips exactly these.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// What the parser was doing, for describing syntax errors.
enum class Frame : uint8_t { kArray, kObject };

// Shared part of both builders: offsets, depth, and error descriptions.
// Not thread-safe; one parse at a time.
class SaxBase {
 public:
  explicit SaxBase(std::string_view text) : text_(text), cursor_(text.data()) {}

  const char** cursor_slot() { return &cursor_; }
  // Byte count the lexer has consumed so far, read from the slot CountingIterator updates.
  std::size_t offset() const { return static_cast<std::size_t>(cursor_ - text_.data()); }
  // Numbers are recognised one character late; valid numbers end in a digit.
  std::size_t number_end() const {
    std::size_t end = offset();
    // The lexer only knows that a number has ended after reading the byte that follows it. For
    // "[12]", offset() is 4 once ']' is read; text_[3] is not a digit, so the end becomes 3. At
    // the end of input, "12" gives offset 2 and text_[1] is a digit, so 2 is kept.
    if (end > 0 && (text_[end - 1] < '0' || text_[end - 1] > '9')) --end;
    return end;
  }

  bool failed() const { return error_set_; }
  std::size_t error_offset() const { return error_offset_; }
  const std::string& error_description() const { return error_; }

  // Only the first failure is recorded; later calls keep it. Returning false lets SAX callbacks
  // return this directly to stop the parse.
  bool fail(std::string description, std::size_t at) {
    if (!error_set_) {
      error_set_ = true;
      error_ = std::move(description);
      error_offset_ = at;
    }
    return false;
  }

  // The depth check comes before the push, so frames_ never grows beyond kMaxDepth.
  bool open(Frame frame) {
    if (static_cast<int>(frames_.size()) >= kMaxDepth) return fail("recursion limit exceeded", offset());
    frames_.push_back(frame);
    after_value_ = false;
    return true;
  }
  // The closing bracket has already been consumed, so the container ends at the current offset.
  void close() {
    frames_.pop_back();
    value_done(offset());
  }
  // With no frame open, the finished value is the root, and describe() reports any later error as
  // "trailing characters".
  void value_done(std::size_t end) {
    after_value_ = true;
    last_end_ = end;
    if (frames_.empty()) root_done_ = true;
  }
  // last_end_ becomes the offset just after the key string; describe() looks from there for the
  // `:`.
  void key_done() {
    after_value_ = false;
    last_end_ = offset();
    after_key_ = true;
  }
  void value_started() { after_key_ = false; }

  // An overflowing float literal such as 1e400 arrives as infinity. It is rejected at the end of
  // the number rather than accepted.
  bool check_finite(double value) {
    if (std::isfinite(value)) return true;
    return fail("number out of range", number_end());
  }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    // The reported position is clamped to the text length before it is used to index text_.
    const std::size_t at = std::min(position, text_.size());
    return fail(describe(at, last_token, ex.what()), at);
  }

 private:
  // Returns '\0' when only blanks remain after `from`.
  char next_non_space(std::size_t from) const {
    while (from < text_.size() && is_json_space(text_[from])) ++from;
    return from < text_.size() ? text_[from] : '\0';
  }

  // Maps substrings of the lexer's messages to the engine's own wording. An empty result means the
  // failure is grammatical, and describe() then works it out from the builder state.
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

  // The checks run in a fixed order: content after a finished root, then lexer errors, then an
  // early end of input, then the grammar state. For "[1,]", the first non-blank after the value 1
  // is ',', so an error just after ']' reads "trailing comma".
  std::string describe(std::size_t at, const std::string& last_token, std::string_view what) const {
    if (root_done_) return "trailing characters";
    if (std::string lexer = lexer_description(what); !lexer.empty()) return lexer;
    // A last token that starts with a quotation mark means the lexer stopped inside a string.
    const bool in_string = !last_token.empty() && last_token.front() == '"';
    if (at >= text_.size() && (what.find("unexpected end of input") != std::string_view::npos || in_string ||
                               what.find("end of input") != std::string_view::npos)) {
      if (in_string) return "EOF while parsing a string";
      if (frames_.empty()) return "EOF while parsing a value";
      return frames_.back() == Frame::kArray ? "EOF while parsing a list" : "EOF while parsing an object";
    }
    if (frames_.empty()) return "expected value";
    const char offending = at > 0 ? text_[at - 1] : '\0';
    const bool in_array = frames_.back() == Frame::kArray;
    // After a key, a `:` that is present means the value after it is missing; otherwise the colon
    // itself is missing.
    if (after_key_) return next_non_space(last_end_) == ':' ? "expected value" : "expected `:`";
    if (after_value_) {
      if (next_non_space(last_end_) != ',') return in_array ? "expected `,` or `]`" : "expected `,` or `}`";
      if (offending == ']' || offending == '}') return "trailing comma";
      return in_array ? "expected value" : "key must be a string";
    }
    // Just after an opening bracket.
    return in_array ? "expected value" : "key must be a string";
  }

  std::string_view text_;
  const char* cursor_;
  // Stack of open containers, innermost last. Its size is the current depth.
  std::vector<Frame> frames_;
  // True between a completed value and the next key or opening bracket, and cleared by open() and
  // key_done().
  bool after_value_ = false;
  bool after_key_ = false;
  bool root_done_ = false;
  std::size_t last_end_ = 0;
  bool error_set_ = false;
  std::string error_;
  std::size_t error_offset_ = 0;
};

// Builds a free Json value directly (a repeated key keeps its last value).
class JsonBuilder : public SaxBase {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  using SaxBase::SaxBase;
  Json take_root() { return std::move(root_); }

  // Literals and strings end exactly at offset(), because their last byte is consumed without
  // lookahead. Numbers use number_end() instead.
  bool null() { return put(nullptr, offset()); }
  bool boolean(bool v) { return put(v, offset()); }
  bool number_integer(number_integer_t v) { return put(v, number_end()); }
  bool number_unsigned(number_unsigned_t v) { return put(v, number_end()); }
  bool number_float(number_float_t v, const string_t&) { return check_finite(v) && put(v, number_end()); }
  bool string(string_t& v) { return put(std::move(v), offset()); }
  // JSON text never yields binary values, so this event is reported as a missing value.
  bool binary(binary_t&) { return fail("expected value", offset()); }
  bool start_object(std::size_t) { return open(Frame::kObject) && push(Json::object()); }
  bool start_array(std::size_t) { return open(Frame::kArray) && push(Json::array()); }
  // The key is held until the next value is placed into the innermost object.
  bool key(string_t& k) {
    pending_key_ = std::move(k);
    key_done();
    return true;
  }
  bool end_object() { return pop(); }
  bool end_array() { return pop(); }

 private:
  // Stores the value in the innermost open container, or as the root when none is open, and
  // returns where it now lives. Pointers kept in stack_ remain usable because only the top
  // container receives new children while it is open. Assigning through operator[] overwrites an
  // earlier member with the same key.
  Json* place(Json value) {
    value_started();
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.get_ref<Json::array_t&>().push_back(std::move(value));
      return &parent.get_ref<Json::array_t&>().back();
    }
    Json& slot = parent.get_ref<Json::object_t&>()[pending_key_];
    slot = std::move(value);
    return &slot;
  }
  // The tree is updated before the parse state, so value_done() sees whether this value completed
  // the root.
  bool put(Json value, std::size_t end) {
    place(std::move(value));
    value_done(end);
    return true;
  }
  bool push(Json container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  // The container is popped before close(), which marks it finished in the enclosing frame.
  bool pop() {
    stack_.pop_back();
    close();
    return true;
  }

  Json root_;
  std::vector<Json*> stack_;
  std::string pending_key_;
};

// Builds a positioned SourceValue tree (members in source order).
class SourceBuilder : public SaxBase {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;
  using Kind = SourceValue::Kind;

  using SaxBase::SaxBase;
  SourceValue take_root() { return std::move(root_); }

  bool null() { return put(leaf(Kind::kNull), offset()); }
  bool boolean(bool v) {
    SourceValue s = leaf(Kind::kBool);
    s.boolean = v;
    return put(std::move(s), offset());
  }
  bool number_integer(number_integer_t v) {
    SourceValue s = leaf(Kind::kSigned);
    s.signed_value = v;
    return put(std::move(s), number_end());
  }
  bool number_unsigned(number_unsigned_t v) {
    SourceValue s = leaf(Kind::kUnsigned);
    s.unsigned_value = v;
    return put(std::move(s), number_end());
  }
  bool number_float(number_float_t v, const string_t&) {
    if (!check_finite(v)) return false;
    SourceValue s = leaf(Kind::kDouble);
    s.double_value = v;
    return put(std::move(s), number_end());
  }
  bool string(string_t& v) {
    SourceValue s = leaf(Kind::kString);
    s.string = std::move(v);
    return put(std::move(s), offset());
  }
  bool binary(binary_t&) { return fail("expected value", offset()); }
  bool start_object(std::size_t) { return open(Frame::kObject) && push(leaf(Kind::kObject)); }
  bool start_array(std::size_t) { return open(Frame::kArray) && push(leaf(Kind::kArray)); }
  bool key(string_t& k) {
    pending_key_ = std::move(k);
    key_done();
    return true;
  }
  bool end_object() { return pop(); }
  bool end_array() { return pop(); }

 private:
  // Returns a SourceValue with only its kind set; callers fill in the payload for that kind.
  static SourceValue leaf(Kind kind) {
    SourceValue s;
    s.kind = kind;
    return s;
  }
  // Members are appended rather than looked up, so repeated keys all stay, in source order.
  // pending_key_ is moved out for each member.
  SourceValue* place(SourceValue value) {
    value_started();
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    SourceValue& parent = *stack_.back();
    if (parent.kind == Kind::kArray) {
      parent.items.push_back(std::move(value));
      return &parent.items.back();
    }
    parent.members.push_back(SourceMember{std::move(pending_key_), std::move(value)});
    return &parent.members.back().value;
  }
  bool put(SourceValue value, std::size_t end) {
    // Scalars carry their end offset; containers get theirs in pop().
    value.end = end;
    place(std::move(value));
    value_done(end);
    return true;
  }
  bool push(SourceValue container) {
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool pop() {
    // The container's end is set to the offset after its closing bracket before it leaves the
    // stack.
    stack_.back()->end = offset();
    stack_.pop_back();
    close();
    return true;
  }

  SourceValue root_;
  std::vector<SourceValue*> stack_;
  std::string pending_key_;
};

// Returns the byte offset at which each line starts, always beginning with 0. For "a\nb" it
// returns {0, 2}; a trailing newline adds a start equal to the text size.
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
  // Text starting with a byte order mark is rejected before parsing, at offset 1.
  if (has_byte_order_mark(text)) return builder.fail("expected value", 1);
  CountingIterator first(text.data(), builder.cursor_slot());
  // The end iterator has no cursor, so comparisons against it never move the recorded offset.
  CountingIterator last(text.data() + text.size(), nullptr);
  bool ok = false;
  try {
    // In strict mode, content after the root value is also a parse error.
    ok = Json::sax_parse(first, last, &builder, Json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    // nlohmann only throws for conditions the builders never create; report
    // them as a parse failure rather than letting them escape.
    builder.fail(std::string("invalid JSON: ") + e.what(), builder.offset());
    return false;
  }
  // Ensures that every failed parse carries a description and offset, even if no callback recorded
  // one.
  if (!ok && !builder.failed()) builder.fail("expected value", builder.offset());
  return ok && !builder.failed();
}

}  // namespace

Result<Json> parse_json(std::string_view text) {
  JsonBuilder builder(text);
  if (!run_parse(text, builder)) {
    // Line starts are computed only on this failure path.
    return Error{builder.error_description() + where_in(line_starts_of(text), builder.error_offset())};
  }
  return builder.take_root();
}

Result<SourceDocument> parse_source(std::string_view text) {
  SourceBuilder builder(text);
  // Computed up front because the returned document keeps them for later where() calls.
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
