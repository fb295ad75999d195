/*
 * Writes a sequence of JSON parts into buffers of any size, picking up at the exact byte where the
 * last buffer ended. start sets the parts, then write is called until done; it drains a split
 * escape first and then moves through the parts with writePart and nextPart. The place reached is
 * held in part_, at_, the list's stage_ and item_, and carry_.
 */
#include "cmd/ozn/api/pieces.h"

#include <algorithm>

#include "cmd/ozn/json/jsonwrite.h"

namespace ozn {

uint64_t PieceWriter::length(std::span<const Part> parts) {
  uint64_t n = 0;
  for (const Part& p : parts) {
    switch (p.kind) {
      case Part::Kind::Literal:
        n += p.text.size();
        break;
      case Part::Kind::Escaped:
        n += jsonwrite::stringLength(p.text) - 2;  // without its quotes
        break;
      case Part::Kind::List:
        n += jsonwrite::listLength(p.list);
        break;
    }
  }
  return n;
}

// carry_ is left alone: it may still hold the end of an earlier escape, which write sends first.
void PieceWriter::start(std::span<const Part> parts) {
  parts_ = parts;
  part_ = 0;
  at_ = 0;
  stage_ = 0;
  itemsLeft_ = 0;
}

size_t PieceWriter::write(std::span<char> out) {
  size_t at = 0;
  while (carryAt_ < carryEnd_ && at < out.size())
    out[at++] = carry_[carryAt_++];
  // A part left unfinished has filled out.
  while (at < out.size() && part_ < parts_.size() && writePart(parts_[part_], out, at))
    nextPart();
  return at;
}

void PieceWriter::nextPart() {
  ++part_;
  at_ = 0;
  stage_ = 0;
}

bool PieceWriter::writeLiteral(std::string_view s, std::span<char> out, size_t& at) {
  const size_t n = std::min(s.size() - at_, out.size() - at);
  s.copy(out.data() + at, n, at_);
  at_ += n;
  at += n;
  return at_ == s.size();
}

// True means every character of s is consumed, not that every byte is out: with two bytes of room
// a six-byte escape puts two into out and leaves four in carry_. out is then full, so nothing can
// overtake them.
bool PieceWriter::writeEscaped(std::string_view s, std::span<char> out, size_t& at) {
  while (at_ < s.size()) {
    if (at == out.size()) return false;
    at += jsonwrite::escapeInto(s, at_, out.subspan(at));
    if (at_ == s.size() || at == out.size()) break;
    // The next character's escape is longer than the room left: it is made whole aside, and as
    // much of it as fits goes now.
    carryEnd_ = jsonwrite::escapeInto(s, at_, carry_);
    carryAt_ = 0;
    while (at < out.size() && carryAt_ < carryEnd_)
      out[at++] = carry_[carryAt_++];
  }
  return at_ == s.size();
}

bool PieceWriter::writePart(const Part& p, std::span<char> out, size_t& at) {
  if (p.kind == Part::Kind::Literal) return writeLiteral(p.text, out, at);
  if (p.kind == Part::Kind::Escaped) return writeEscaped(p.text, out, at);
  // A list: [ then each text in quotes, commas between, then ]; null when empty.
  const auto one = [&](char c) {
    if (at == out.size()) return false;
    out[at++] = c;
    return true;
  };
  // A full buffer leaves stage_ as it is, so the next call resumes there. With two texts
  // itemsLeft_ falls to 1 after the first (stage 4, the comma) and to 0 after the second (stage 5,
  // the bracket).
  for (;;) {
    switch (stage_) {
      case 0:
        if (p.list.empty()) return writeLiteral("null", out, at);
        if (!one('[')) return false;
        item_ = p.list.begin();
        itemsLeft_ = p.list.size();
        stage_ = 1;
        break;
      case 1:
        if (!one('"')) return false;
        at_ = 0;
        stage_ = 2;
        break;
      case 2:
        if (!writeEscaped(*item_, out, at)) return false;
        stage_ = 3;
        break;
      case 3:
        if (!one('"')) return false;
        ++item_;
        stage_ = --itemsLeft_ > 0 ? 4 : 5;
        break;
      case 4:
        if (!one(',')) return false;
        stage_ = 1;
        break;
      default:
        return one(']');
    }
  }
}

}  // namespace ozn
