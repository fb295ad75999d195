/*
 * Packs a name record into a single block: the Record header, the name, the binary IPv4 addresses,
 * four list counts, the byte sizes of the first three lists, then the texts. makeRecord adds up
 * the exact size, allocates once and writes in that order, and Record::list walks the same order
 * back. A change to the layout therefore has to be made in the sizing, the writing and the reading
 * alike.
 */
#include "cmd/ozn/cache/record.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

#include "cmd/ozn/cache/ipaddr.h"
#include "cmd/ozn/cache/pinned.h"

namespace ozn {

namespace {

size_t textsSize(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& s : texts)
    n += packed::lengthSize(s.size()) + s.size();
  return n;
}

uint8_t* writeText(uint8_t* p, std::string_view s) {
  p = packed::writeLength(p, s.size());
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
}

}  // namespace

// which runs from 0 to 3 for A, AAAA, TXT and NS and is not checked. For 2, the sizes of lists 0
// and 1 are skipped. No size is stored for the last list, since no list comes after it.
TextList Record::list(int which) const noexcept {
  const uint8_t* p = afterName();
  const size_t v4 = packed::readLength(p);
  p += v4 * 4;
  std::array<size_t, 4> counts{};
  for (auto& c : counts)
    c = packed::readLength(p);
  std::array<size_t, 3> sizes{};
  for (auto& s : sizes)
    s = packed::readLength(p);
  for (int i = 0; i < which; ++i)
    p += sizes[static_cast<size_t>(i)];
  return TextList(p, counts[static_cast<size_t>(which)]);
}

namespace {

void freeRecord(const Record* r) noexcept {
  CountFrees::freeing(r);
  Record* mut = const_cast<Record*>(r);
  // The record was built by placement new in a larger raw block, so it is destroyed by hand; a
  // delete expression could pass on sizeof(Record) as the size.
  mut->~Record();
  ::operator delete(static_cast<void*>(mut));
}

}  // namespace

void RecordPtr::release(const Record* r) noexcept {
  if (!r || r->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  freeRecord(r);
}

size_t RecordPtr::retire(const Record* r) noexcept {
  if (!r) return 0;
  // Measured before the reference is given up, since another holder may free the block right after
  // that.
  const size_t bytes = blockBytes(r);
  if (r->refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return bytes;
  freeRecord(r);
  return 0;
}

RecordPtr makeRecord(const NameRecord& rec, ListedSize listedSize) {
  std::vector<std::array<uint8_t, 4>> v4;
  v4.reserve(rec.A.size());
  for (const auto& text : rec.A) {
    std::array<uint8_t, 16> ip{};
    // A skipped text still goes into the A text list below, so v4 can be shorter than rec.A.
    if (!parseIP(text, ip) || !isIPv4Mapped(ip)) continue;
    v4.push_back({ip[12], ip[13], ip[14], ip[15]});
  }
  const std::array<const std::vector<std::string>*, 4> lists = {&rec.A, &rec.AAAA, &rec.TXT,
                                                                &rec.NS};
  std::array<size_t, 4> sizes{};
  size_t total = sizeof(Record) + packed::lengthSize(rec.Name.size()) + rec.Name.size() +
                 packed::lengthSize(v4.size()) + v4.size() * 4;
  for (size_t i = 0; i < lists.size(); ++i) {
    sizes[i] = textsSize(*lists[i]);
    total += packed::lengthSize(lists[i]->size()) + sizes[i];
  }
  for (size_t i = 0; i < 3; ++i)
    total += packed::lengthSize(sizes[i]);

  // Indexes point into a block with 32-bit offsets.
  if (total > UINT32_MAX) throw std::length_error("record block over 4 GiB");
  void* mem = ::operator new(total);
  Record* r = new (mem) Record();  // placement: the block's memory is owned by the RecordPtr
  uint8_t* p = reinterpret_cast<uint8_t*>(mem) + sizeof(Record);
  p = writeText(p, rec.Name);
  p = packed::writeLength(p, v4.size());
  for (const auto& ip : v4) {
    std::memcpy(p, ip.data(), 4);
    p += 4;
  }
  for (const auto* l : lists)
    p = packed::writeLength(p, l->size());
  for (size_t i = 0; i < 3; ++i)
    p = packed::writeLength(p, sizes[i]);
  for (const auto* l : lists) {
    for (const auto& s : *l)
      p = writeText(p, s);
  }
  // Owned from here on, so a throw from listedSize or the range check frees the block.
  RecordPtr out = RecordPtr::adopt(r);
  if (listedSize) {
    const uint64_t listed = listedSize(*r);
    if (listed > UINT32_MAX) throw std::length_error("listed record over 4 GiB");
    r->listed_ = static_cast<uint32_t>(listed);
  }
  return out;
}

}  // namespace ozn
