#include "cmd/ozn/state.h"

namespace ozn {

void NameCache::Slots::reserveOne() {
  if ((used_ + 1) * 2 <= slots_.size()) return;
  std::vector<Slot> grown(slots_.empty() ? 64 : slots_.size() * 2);
  const size_t mask = grown.size() - 1;
  for (const Slot& s : slots_) {
    if (!s.rec) continue;
    size_t i = s.hash & mask;
    while (grown[i].rec)
      i = (i + 1) & mask;
    grown[i] = s;
  }
  slots_ = std::move(grown);
  mask_ = mask;
}

void NameCache::Slots::put(const NameRecord* rec) noexcept {
  const size_t h = LabelHash{}(rec->Name);
  size_t i = h & mask_;
  for (; slots_[i].rec; i = (i + 1) & mask_) {
    if (slots_[i].hash == h && slots_[i].rec->Name == rec->Name) {
      slots_[i].rec = rec;
      return;
    }
  }
  slots_[i] = Slot{h, rec};
  ++used_;
}

void NameCache::indexRecord(const NameRecord& rec) {
  try {
    for (const auto& a : rec.A)
      reverse_.emplace(std::string_view(a), &rec);
  } catch (...) {
    unindexRecord(rec);  // drops the entries made so far; the index stays as it was
    throw;
  }
}

void NameCache::unindexRecord(const NameRecord& rec) noexcept {
  // One index entry per A entry; equal texts of one record are removed one per occurrence.
  for (const auto& a : rec.A) {
    auto [it, last] = reverse_.equal_range(std::string_view(a));
    for (; it != last; ++it) {
      if (it->second == &rec) {
        reverse_.erase(it);
        break;
      }
    }
  }
}

void NameCache::storeLocked(RecordPtr rec) {
  // The new record is indexed first, so a failure leaves both the entries and the index as they
  // were; the old record's entries leave the index before it can be released.
  const NameRecord& fresh = *rec;
  auto it = cache_.find(std::string_view(fresh.Name));
  if (it != cache_.end() && it->second.get() == &fresh) return;  // stored already
  if (it == cache_.end()) slots_.reserveOne();
  indexRecord(fresh);
  if (it != cache_.end()) {
    unindexRecord(*it->second);
    slots_.put(&fresh);
    it->second = std::move(rec);
    return;
  }
  try {
    std::string key = fresh.Name;
    cache_.emplace(std::move(key), std::move(rec));
  } catch (...) {
    unindexRecord(fresh);
    throw;
  }
  slots_.put(&fresh);
}

}  // namespace ozn
