#include "cmd/ozn/cache/cache.h"

#include <algorithm>
#include <array>
#include <memory>
#include <new>
#include <optional>

#include "dns/name.h"

namespace ozn {

namespace {

bool isUpperASCII(char c) noexcept {
  return c >= 'A' && c <= 'Z';
}

size_t memberHome(const Record* r, size_t mask) noexcept {
  return static_cast<size_t>((reinterpret_cast<uintptr_t>(r) >> 4) * 0x9E3779B97F4A7C15ull >> 20) &
         mask;
}

// Backward-shift deletion in a linear-probing run: the entries after the freed slot move up
// unless they already sit between their home and it. home(j) gives entry j's home slot.
template <class Home, class Move>
size_t shiftBack(size_t i, size_t mask, Home home, Move move) {
  for (size_t j = (i + 1) & mask;; j = (j + 1) & mask) {
    const auto h = home(j);
    if (!h) return i;
    const bool stays = i <= j ? (i < *h && *h <= j) : (i < *h || *h <= j);
    if (stays) continue;
    move(i, j);
    i = j;
  }
}

}  // namespace

size_t AddressIndex::HolderSet::find(const Record* r) const noexcept {
  const size_t mask = members.size() - 1;
  for (size_t i = memberHome(r, mask);; i = (i + 1) & mask) {
    if (members[i] == r) return i;
    if (!members[i]) return kNone;
  }
}

void AddressIndex::HolderSet::insert(const Record* r) {
  if (find(r) != kNone) return;
  if ((used + 1) * 2 > members.size()) {
    std::vector<const Record*> grown(members.size() * 2, nullptr);
    const size_t mask = grown.size() - 1;
    for (const Record* m : members) {
      if (!m) continue;
      size_t i = memberHome(m, mask);
      while (grown[i])
        i = (i + 1) & mask;
      grown[i] = m;
    }
    members = std::move(grown);
  }
  const size_t mask = members.size() - 1;
  size_t i = memberHome(r, mask);
  while (members[i])
    i = (i + 1) & mask;
  members[i] = r;
  ++used;
}

bool AddressIndex::HolderSet::erase(const Record* r) noexcept {
  const size_t at = find(r);
  if (at == kNone) return false;
  const size_t mask = members.size() - 1;
  const size_t last = shiftBack(
      at, mask,
      [&](size_t j) -> std::optional<size_t> {
        if (!members[j]) return std::nullopt;
        return memberHome(members[j], mask);
      },
      [&](size_t to, size_t from) { members[to] = members[from]; });
  members[last] = nullptr;
  --used;
  return true;
}

const Record* AddressIndex::HolderSet::any() const noexcept {
  for (const Record* m : members)
    if (m) return m;
  return nullptr;
}

AddressIndex::~AddressIndex() {
  for (const Slot& s : slots_)
    if (s.word & kSetBit) std::unique_ptr<HolderSet>(setOf(s.word)).reset();
}

std::string_view AddressIndex::keyOf(const Slot& s) const noexcept {
  if (s.word & kSetBit) return setOf(s.word)->key;
  return recordOf(s.word)->textAt(s.offset);
}

size_t AddressIndex::findSlot(std::string_view text, uint32_t hash) const noexcept {
  if (slots_.empty()) return kNone;
  for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
    const Slot& s = slots_[i];
    if (s.word == 0) return kNone;
    if (s.hash == hash && keyOf(s) == text) return i;
  }
}

void AddressIndex::reserve(size_t texts) {
  if ((used_ + texts) * 2 <= slots_.size()) return;
  size_t size = slots_.empty() ? 64 : slots_.size();
  while ((used_ + texts) * 2 > size)
    size *= 2;
  std::vector<Slot> grown(size);
  const size_t mask = size - 1;
  for (const Slot& s : slots_) {
    if (s.word == 0) continue;
    size_t i = s.hash & mask;
    while (grown[i].word != 0)
      i = (i + 1) & mask;
    grown[i] = s;
  }
  slots_ = std::move(grown);
  mask_ = mask;
}

void AddressIndex::link(const Record& rec, const Record* old) noexcept {
  const TextList a = rec.A();
  for (auto it = a.begin(); it != a.end(); ++it)
    linkOne(*it, static_cast<uint32_t>(it.position() - rec.base()), rec, old);
}

void AddressIndex::unlink(const Record& rec) noexcept {
  for (const std::string_view text : rec.A())
    unlinkOne(text, rec);
}

// Runs with room reserved for every new text, so the table never grows here. Turning a single
// holder into a set allocates: should that fail with the index half updated, the process ends
// rather than answer from an index that disagrees with the records (hence noexcept).
void AddressIndex::linkOne(std::string_view text, uint32_t offset, const Record& rec,
                           const Record* old) noexcept {
  const uint32_t hash = hashOf(text);
  size_t i = findSlot(text, hash);
  if (i == kNone) {
    for (i = hash & mask_; slots_[i].word != 0; i = (i + 1) & mask_) {
    }
    slots_[i] = Slot{reinterpret_cast<uintptr_t>(&rec), hash, offset};
    ++used_;
    return;
  }
  Slot& s = slots_[i];
  if (s.word & kSetBit) {
    HolderSet* set = setOf(s.word);
    if (old) set->erase(old);
    set->insert(&rec);
    return;
  }
  const Record* holder = recordOf(s.word);
  if (holder == &rec) return;  // listed twice
  if (holder == old) {
    s.word = reinterpret_cast<uintptr_t>(&rec);
    s.offset = offset;
    return;
  }
  auto set = std::make_unique<HolderSet>();
  set->key = std::string(text);
  set->members.assign(4, nullptr);
  set->insert(holder);
  set->insert(&rec);
  s.word = reinterpret_cast<uintptr_t>(set.release()) | kSetBit;
}

void AddressIndex::unlinkOne(std::string_view text, const Record& rec) noexcept {
  const uint32_t hash = hashOf(text);
  const size_t i = findSlot(text, hash);
  if (i == kNone) return;
  Slot& s = slots_[i];
  if (!(s.word & kSetBit)) {
    if (recordOf(s.word) == &rec) eraseSlot(i);
    return;
  }
  HolderSet* set = setOf(s.word);
  if (!set->erase(&rec) || set->used > 1) return;
  // One holder left: back to a single slot, pointing at the text inside its block.
  const Record* last = set->any();
  const TextList a = last->A();
  for (auto it = a.begin(); it != a.end(); ++it) {
    if (*it != text) continue;
    s.word = reinterpret_cast<uintptr_t>(last);
    s.offset = static_cast<uint32_t>(it.position() - last->base());
    break;
  }
  std::unique_ptr<HolderSet>(set).reset();
}

void AddressIndex::eraseSlot(size_t i) noexcept {
  const size_t last = shiftBack(
      i, mask_,
      [&](size_t j) -> std::optional<size_t> {
        if (slots_[j].word == 0) return std::nullopt;
        return slots_[j].hash & mask_;
      },
      [&](size_t to, size_t from) { slots_[to] = slots_[from]; });
  slots_[last] = Slot{};
  --used_;
}

const Record* NameCache::findFolded(std::string_view label) const noexcept {
  std::array<char, dns::kMaxNameText> buf;
  if (label.size() > buf.size()) return nullptr;
  bool changed = false;
  for (size_t i = 0; i < label.size(); ++i) {
    buf[i] = zolt::LowerASCII(label[i]);
    changed |= buf[i] != label[i];
  }
  const bool variants = folds_.size() != 0;
  if (!changed && !variants) return nullptr;  // lower case already, and every label is too
  const std::string_view folded(buf.data(), label.size());
  const size_t hash = labelHash(folded);
  // A label with an upper-case letter comes before the lower-case one in byte order: where two
  // labels equal without regard to case first differ, the upper-case letter is the smaller byte.
  if (variants)
    if (const Record* r = folds_.find(folded, hash)) return r;
  return changed ? labels_.find(folded, hash) : nullptr;
}

void NameCache::storeLocked(RecordPtr rec) {
  const Record& fresh = *rec;
  const size_t hash = labelHash(fresh.name());
  const Record* current = labels_.find(fresh.name(), hash);
  if (current == &fresh) return;  // stored already
  // Every step that can fail comes before the first change.
  if ((reinterpret_cast<uintptr_t>(&fresh) >> 48) != 0) throw std::bad_alloc();
  if (!current) labels_.reserveOne();
  // A label with an upper-case letter takes its folded key when no label there comes first.
  bool foldKey = false;
  size_t foldHash = 0;
  if (std::any_of(fresh.name().begin(), fresh.name().end(), isUpperASCII)) {
    foldHash = FoldedLabelKey::hash(fresh.name());
    const Record* first = folds_.find(zolt::LowerASCII(fresh.name()), foldHash);
    foldKey = !first || first == current || fresh.name() < first->name();
    if (!first) folds_.reserveOne();
  }
  reverse_.reserve(fresh.A().size());
  tree_.reserve();
  reverse_.link(fresh, current);
  labels_.put(&fresh, hash);
  if (foldKey) folds_.put(&fresh, foldHash);
  // While views keep states of the tree, what the store lets go of and they still hold is
  // charged to them, under the states' lock so that none goes meanwhile.
  std::unique_lock<std::mutex> charging;
  if (states_->live()) charging = states_->lock();
  ++version_;
  RecordPtr replaced = tree_.put(std::move(rec));
  if (current) reverse_.unlink(*current);
  // The tree's reference to the replaced record goes here, after the index has let go of it;
  // a view taken earlier keeps the record through its own.
  const uint64_t nodes = tree_.takeRetired();
  if (charging) {
    states_->chargeLocked(static_cast<int64_t>(nodes + RecordPtr::retire(replaced.release())));
  }
}

}  // namespace ozn
