#pragma once
// A list of texts packed one after another in borrowed bytes, each as its length (LEB128, seven
// bits a byte, low bits first) followed by its bytes: how a cached record keeps its lists.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace ozn {

namespace packed {

// Reads a length at p and moves p past it.
inline size_t readLength(const uint8_t*& p) noexcept {
  size_t n = 0;
  for (unsigned shift = 0;; shift += 7) {
    const uint8_t b = *p++;
    n |= static_cast<size_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) return n;
  }
}

// Bytes that writeLength uses for n.
inline size_t lengthSize(size_t n) noexcept {
  size_t bytes = 1;
  for (; n >= 0x80; n >>= 7)
    ++bytes;
  return bytes;
}

// Writes n at p; returns the byte after it.
inline uint8_t* writeLength(uint8_t* p, size_t n) noexcept {
  for (; n >= 0x80; n >>= 7)
    *p++ = static_cast<uint8_t>(n | 0x80);
  *p++ = static_cast<uint8_t>(n);
  return p;
}

// The text at p (a length and its bytes); p moves past it.
inline std::string_view readText(const uint8_t*& p) noexcept {
  const size_t n = readLength(p);
  const std::string_view s(reinterpret_cast<const char*>(p), n);
  p += n;
  return s;
}

}  // namespace packed

// A view of count packed texts; cheap to copy, valid while the bytes are.
class TextList {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    iterator() = default;
    iterator(const uint8_t* p, size_t left) noexcept : p_(p), left_(left) {}
    std::string_view operator*() const noexcept {
      const uint8_t* p = p_;
      return packed::readText(p);
    }
    iterator& operator++() noexcept {
      (void)packed::readText(p_);
      --left_;
      return *this;
    }
    iterator operator++(int) noexcept {
      iterator old = *this;
      ++*this;
      return old;
    }
    // The bytes of the current text's length prefix (for indexes that point back into a list).
    const uint8_t* position() const noexcept { return p_; }
    bool operator==(const iterator& o) const noexcept { return left_ == o.left_; }

   private:
    const uint8_t* p_ = nullptr;
    size_t left_ = 0;
  };

  TextList() = default;
  TextList(const uint8_t* data, size_t count) noexcept : data_(data), count_(count) {}

  size_t size() const noexcept { return count_; }
  bool empty() const noexcept { return count_ == 0; }
  iterator begin() const noexcept { return iterator(data_, count_); }
  iterator end() const noexcept { return iterator(nullptr, 0); }

  std::vector<std::string> strings() const {
    std::vector<std::string> out;
    out.reserve(count_);
    for (const std::string_view s : *this)
      out.emplace_back(s);
    return out;
  }

 private:
  const uint8_t* data_ = nullptr;
  size_t count_ = 0;
};

}  // namespace ozn
