#pragma once
// The one JSON writer behind every body the service writes: compact, with our escapes, and the
// keys of every object in ascending byte order whatever order the caller gave them in.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ozn::jsonwrite {

// Appends s as a JSON string literal: \" \\ \b \f \n \r \t, other controls as \u00xx,
// < > & as \u003c \u003e \u0026, U+2028/U+2029 escaped, and \ufffd for each byte that is not
// part of a valid UTF-8 sequence.
void appendString(std::string& out, std::string_view s);
// The bytes appendString writes for s (its quotes included), counted without writing them.
uint64_t stringLength(std::string_view s);
// The escaped characters of s (without the quotes) from byte at on, written into out: whole
// characters only, as many as fit. Returns the bytes written and moves at past the characters
// they came from. Over a whole text, between quotes, the bytes are appendString's; so a text of
// any size can be written a piece at a time.
size_t escapeInto(std::string_view s, size_t& at, std::span<char> out);

// A borrowed range of texts: a copy of a small view (a cached record's packed list, say) whose
// elements are texts. The texts it views must outlive it; the writer knows nothing else of it.
class TextRange {
 public:
  TextRange() = default;
  template <class R>
  requires std::is_trivially_copyable_v<R> &&
      std::convertible_to<decltype(*std::declval<const R&>().begin()), std::string_view>
      // NOLINTNEXTLINE: converts as the view it copies would
      TextRange(const R& r)
  noexcept : empty_(r.begin() == r.end()) {
    static_assert(sizeof(R) <= kStore, "a text range views, it does not hold");
    std::memcpy(store_, &r, sizeof(R));
    walk_ = [](const unsigned char* store, void (*f)(void*, std::string_view), void* ctx) {
      R view;
      std::memcpy(static_cast<void*>(&view), store, sizeof(R));
      for (const std::string_view s : view)
        f(ctx, s);
    };
  }
  bool empty() const noexcept { return empty_; }
  // Calls f(s) for every text in order.
  template <class F>
  void forEach(F&& f) const {
    if (!walk_) return;
    walk_(
        store_, [](void* ctx, std::string_view s) { (*static_cast<F*>(ctx))(s); }, &f);
  }

 private:
  static constexpr size_t kStore = 24;
  alignas(std::max_align_t) unsigned char store_[kStore] = {};
  void (*walk_)(const unsigned char*, void (*)(void*, std::string_view), void*) = nullptr;
  bool empty_ = true;
};

struct Member;

// A JSON value that borrows what it shows: texts, lists, members and items must outlive every
// write of the value. Cheap to copy; building one allocates nothing.
class Value {
 public:
  enum class Kind { Null, Bool, Int, Uint, Text, List, Texts, Array, Object };

  Value() = default;  // null
  static Value null() { return Value(); }
  static Value boolean(bool b);
  static Value integer(int64_t n);
  static Value count(uint64_t n);
  static Value text(std::string_view s);
  // A list of texts as an array of strings in stored order; an empty list is written as null.
  static Value list(const std::vector<std::string>& texts);
  // The same for any other small view of texts (see TextRange).
  static Value list(TextRange texts);
  template <class R>
  requires(!std::same_as<R, std::vector<std::string>> && !std::same_as<R, TextRange>) static Value
      list(const R& texts) {
    return list(TextRange(texts));
  }
  // An array of values; an empty span is written as [].
  static Value array(std::span<const Value> items);
  // An object; its members are written sorted by key (byte order), stable for equal keys.
  static Value object(std::span<const Member> members);

  Kind kind() const { return kind_; }

 private:
  friend void appendValue(std::string& out, const Value& v);
  friend uint64_t valueLength(const Value& v);
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  std::string_view text_;
  const std::vector<std::string>* list_ = nullptr;
  TextRange texts_;
  std::span<const Value> items_;
  std::span<const Member> members_;
};

struct Member {
  std::string_view key;
  Value value;
};

// Appends texts as a list value: an array of strings in order, null when empty.
void appendList(std::string& out, const TextRange& texts);
// The bytes appendList writes for texts, counted without writing them.
uint64_t listLength(const TextRange& texts);

// Appends v compactly (no spaces or line breaks).
void appendValue(std::string& out, const Value& v);

// The bytes appendValue writes for v, counted without writing them.
uint64_t valueLength(const Value& v);

// The compact text of v followed by one line feed: the body of a JSON reply, in a string of
// exactly its size (counted first, so it never grows by doubling past what it needs).
std::string encodeLine(const Value& v);

}  // namespace ozn::jsonwrite
