#pragma once
// A JSON text written into buffers of any size, a few bytes or many at a time, from the texts
// it shows (borrowed, never copied): so a reply holding a record far larger than a buffer is
// made piece by piece, and what making it holds is the buffer alone. The bytes are those of the
// JSON writer (jsonwrite.h).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "cmd/ozn/cache/textlist.h"

namespace ozn {

class PieceWriter {
 public:
  // One part of the text: bytes as they are, a text's escaped characters (no quotes), or a
  // list of texts as the writer writes it (an array of strings, null when empty).
  struct Part {
    enum class Kind { Literal, Escaped, List };
    Kind kind = Kind::Literal;
    std::string_view text;
    TextList list;

    static Part literal(std::string_view s) { return {Kind::Literal, s, {}}; }
    static Part escaped(std::string_view s) { return {Kind::Escaped, s, {}}; }
    static Part texts(TextList l) { return {Kind::List, {}, l}; }
  };

  // The bytes parts make, counted without making them.
  static uint64_t length(std::span<const Part> parts);

  // Writes parts next, in order, once what came before is out. parts and what they show must
  // outlive the writing.
  void start(std::span<const Part> parts);
  // The next bytes into out, as many as fit: it is filled unless the parts end first. Returns
  // how many.
  size_t write(std::span<char> out);
  // All the parts are out.
  bool done() const noexcept { return part_ >= parts_.size() && carryAt_ == carryEnd_; }

 private:
  // Each writes what its part has left into out from at, moving at; true once the part is all
  // out, false when out is full first.
  bool writePart(const Part& p, std::span<char> out, size_t& at);
  bool writeLiteral(std::string_view s, std::span<char> out, size_t& at);
  bool writeEscaped(std::string_view s, std::span<char> out, size_t& at);
  void nextPart();

  std::span<const Part> parts_;
  size_t part_ = 0;
  size_t at_ = 0;  // bytes of a literal out, or of a text consumed
  // A list: the next text, and where in its own parts (opening quote, characters, closing
  // quote and the separator after it) the writing is.
  TextList::iterator item_;
  size_t itemsLeft_ = 0;
  int stage_ = 0;
  // One escape that did not fit whole: carry_[carryAt_, carryEnd_) goes out first.
  std::array<char, 6> carry_{};
  size_t carryAt_ = 0;
  size_t carryEnd_ = 0;
};

}  // namespace ozn
