#pragma once
// A name's record as the sources give it (NameRecord), and the form the cache keeps it in: one
// immutable block holding the label, the four lists and the A answers ready to copy (Record),
// shared through an intrusive count (RecordPtr).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/ozn/cache/textlist.h"

namespace ozn {

// One second-level name's data, as the sources gave it.
struct NameRecord {
  std::string Name;  // the bare label, equal to its cache key
  std::vector<std::string> A;
  std::vector<std::string> AAAA;
  std::vector<std::string> TXT;
  std::vector<std::string> NS;
};

class RecordPtr;

// One stored record in one allocation, never changed once made. After the reference count come
// the label, the 4-byte forms of the A entries that answer an A question (IPv4 texts and
// IPv4-mapped IPv6 ones, in list order), the four list lengths and byte sizes, and the four
// lists as packed texts (textlist.h).
class Record {
 public:
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  std::string_view name() const noexcept {
    const uint8_t* p = bytes();
    return packed::readText(p);
  }
  // The A answers, 4 bytes each.
  std::span<const uint8_t> v4() const noexcept {
    const uint8_t* p = afterName();
    const size_t n = packed::readLength(p);
    return {p, n * 4};
  }
  TextList A() const noexcept { return list(0); }
  TextList AAAA() const noexcept { return list(1); }
  TextList TXT() const noexcept { return list(2); }
  TextList NS() const noexcept { return list(3); }
  // The length of the record's entry in the name listing, given when the block is made (see
  // ListedSize), so that a listing's length is known before any of it is written.
  uint32_t listedSize() const noexcept { return listed_; }

  // The block's own bytes, for indexes that point at a text inside it (see textAt).
  const uint8_t* base() const noexcept { return reinterpret_cast<const uint8_t*>(this); }
  // The text whose length prefix starts at offset from base().
  std::string_view textAt(uint32_t offset) const noexcept {
    const uint8_t* p = base() + offset;
    return packed::readText(p);
  }

 private:
  friend class RecordPtr;
  friend RecordPtr makeRecord(const NameRecord& rec, uint64_t (*listedSize)(const Record&));
  Record() = default;

  const uint8_t* bytes() const noexcept { return base() + sizeof(Record); }
  const uint8_t* afterName() const noexcept {
    const uint8_t* p = bytes();
    (void)packed::readText(p);
    return p;
  }
  TextList list(int which) const noexcept;

  mutable std::atomic<uint32_t> refs_{1};
  uint32_t listed_ = 0;
};

// Shared ownership of a Record: copies count, the last one frees the block.
class RecordPtr {
 public:
  RecordPtr() = default;
  RecordPtr(std::nullptr_t) noexcept {}  // NOLINT: as a null shared pointer converts
  RecordPtr(const RecordPtr& o) noexcept : r_(o.r_) { retain(r_); }
  RecordPtr(RecordPtr&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  RecordPtr& operator=(RecordPtr o) noexcept {
    std::swap(r_, o.r_);
    return *this;
  }
  ~RecordPtr() { release(r_); }

  // A new reference to a record that something else keeps alive meanwhile.
  static RecordPtr share(const Record* r) noexcept {
    retain(r);
    return RecordPtr(r);
  }
  // Takes over one reference that the caller owned; release() gives it back.
  static RecordPtr adopt(const Record* r) noexcept { return RecordPtr(r); }
  const Record* release() noexcept { return std::exchange(r_, nullptr); }

  const Record* get() const noexcept { return r_; }
  const Record& operator*() const noexcept { return *r_; }
  const Record* operator->() const noexcept { return r_; }
  explicit operator bool() const noexcept { return r_ != nullptr; }
  friend bool operator==(const RecordPtr& a, const RecordPtr& b) noexcept { return a.r_ == b.r_; }
  friend bool operator==(const RecordPtr& a, std::nullptr_t) noexcept { return a.r_ == nullptr; }

  static void retain(const Record* r) noexcept {
    if (r) r->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(const Record* r) noexcept;
  // release() for the cache's own reference to a record it replaces: the record's bytes when
  // others still hold it (from now on theirs), 0 when this freed it.
  static size_t retire(const Record* r) noexcept;

 private:
  explicit RecordPtr(const Record* r) noexcept : r_(r) {}
  const Record* r_ = nullptr;
};

// The length of a record's entry in the name listing, worked out by the code that writes the
// listing; the cache only keeps and sums it.
using ListedSize = uint64_t (*)(const Record& rec);

// Builds the block of rec, its listed size from listedSize (0 without one). Fails only as an
// allocation does, or with length_error for a block or listed size past 4 GiB.
RecordPtr makeRecord(const NameRecord& rec, ListedSize listedSize = nullptr);

}  // namespace ozn
