/*
 * Keeps records sorted by name in a reference-counted B-tree whose versions share nodes. A put
 * goes down from the root through putInto, which has own copy each shared node before it is
 * written, and splits travel back up until put adds a new root. Giving up a tree runs the other
 * way: release drops one count, and only a node that reaches zero is destroyed and lets go of what
 * it holds. The descent cannot report failure, so it relies on the spare nodes that reserve has
 * stocked.
 */
#include "cmd/ozn/cache/nametree.h"

#include <algorithm>
#include <string_view>

#include "cmd/ozn/cache/pinned.h"

namespace ozn {

namespace {

// Reads entry 0, so the node must not be empty. An inner node keeps the pointer itself, which
// saves a descent to its leftmost leaf.
const Record* firstOf(const NameTree::Node* n) noexcept {
  return n->leaf ? static_cast<const NameTree::Leaf*>(n)->recs[0]
                 : static_cast<const NameTree::Inner*>(n)->first[0];
}

uint64_t sumListed(const NameTree::Leaf& l) noexcept {
  uint64_t n = 0;
  for (uint32_t i = 0; i < l.count; ++i)
    n += l.recs[i]->listedSize();
  return n;
}

uint64_t sumListed(const NameTree::Inner& in) noexcept {
  uint64_t n = 0;
  for (uint32_t i = 0; i < in.count; ++i)
    n += in.child[i]->listed;
  return n;
}

// Opens a gap at pos in the first count entries of each array.
template <class... Arrays>
void openGap(size_t pos, size_t count, Arrays*... arrays) noexcept {
  (std::move_backward(arrays + pos, arrays + count, arrays + count + 1), ...);
}

}  // namespace

// The path holds plain pointers and takes no reference, so a Ref must keep the tree alive for as
// long as the cursor is used.
NameTree::Cursor::Cursor(const Ref& tree) {
  if (tree.get()) path_.emplace_back(tree.get(), 0);
}

const Record* NameTree::Cursor::next() noexcept {
  while (!path_.empty()) {
    auto& [node, i] = path_.back();
    if (i >= node->count) {
      path_.pop_back();
      continue;
    }
    if (node->leaf) return static_cast<const Leaf*>(node)->recs[i++];
    // The index moves on before the push, because emplace_back may reallocate path_ and leave node
    // and i dangling.
    const Node* child = static_cast<const Inner*>(node)->child[i++];
    path_.emplace_back(child, 0);
  }
  return nullptr;
}

NameTree::~NameTree() {
  release(root_);
}

void NameTree::release(const Node* n) noexcept {
  // Acquire and release together make every other holder's use of the node happen before the last
  // holder frees it.
  if (!n || n->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  destroy(n);
}

void NameTree::destroy(const Node* n) noexcept {
  CountFrees::freeing(n);
  if (n->leaf) {
    const auto* l = static_cast<const Leaf*>(n);
    for (uint32_t i = 0; i < l->count; ++i)
      RecordPtr::release(l->recs[i]);
    // Node has no virtual destructor, so the block must be deleted as its concrete type.
    std::unique_ptr<const Leaf>(l).reset();
    return;
  }
  const auto* in = static_cast<const Inner*>(n);
  for (uint32_t i = 0; i < in->count; ++i)
    release(in->child[i]);
  std::unique_ptr<const Inner>(in).reset();
}

void NameTree::reserve() {
  // A put copies at most one node per level and splits at most one per level, plus a new root.
  while (spareLeaves_.size() < 2)
    spareLeaves_.push_back(std::make_unique<Leaf>());
  // With height_ 1 a put can need one copy, one split and a new root, three inner nodes in all;
  // the formula keeps four. Unused spares stay for the next put.
  while (spareInners_.size() < 2 * height_ + 2)
    spareInners_.push_back(std::make_unique<Inner>());
}

NameTree::Leaf* NameTree::takeLeaf() noexcept {
  Leaf* l = spareLeaves_.back().release();
  spareLeaves_.pop_back();
  return l;
}

NameTree::Inner* NameTree::takeInner() noexcept {
  Inner* in = spareInners_.back().release();
  spareInners_.pop_back();
  return in;
}

// Must be applied from the root downward. A node with a count of 1 can still hang under a shared
// parent; copying that parent first retains its children, which raises the count here to 2 and
// forces the copy.
NameTree::Node* NameTree::own(Node*& slot) noexcept {
  Node* n = slot;
  // Only this tree holds it (and so only this tree can reach it): change it in place.
  if (n->refs.load(std::memory_order_acquire) == 1) return n;
  Node* copy;
  if (n->leaf) {
    const auto* from = static_cast<const Leaf*>(n);
    Leaf* l = takeLeaf();
    l->count = from->count;
    l->listed = from->listed;
    for (uint32_t i = 0; i < from->count; ++i) {
      l->recs[i] = from->recs[i];
      RecordPtr::retain(l->recs[i]);
    }
    copy = l;
  } else {
    const auto* from = static_cast<const Inner*>(n);
    Inner* in = takeInner();
    in->count = from->count;
    in->listed = from->listed;
    for (uint32_t i = 0; i < from->count; ++i) {
      in->first[i] = from->first[i];
      in->child[i] = from->child[i];
      retain(in->child[i]);
    }
    copy = in;
  }
  // The copy now holds what n held for this tree. Whoever still holds n keeps it alive: its
  // bytes are theirs from now on.
  if (n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // Other holders may have let go since the load above, so this can turn out to be the last
    // reference after all.
    destroy(n);
  } else {
    retired_ += blockBytes(n);
  }
  slot = copy;
  return copy;
}

// Returns the new right sibling when the node at slot has split, and the caller must link it in.
// listed travels as its own argument because rec is already null when the inner nodes update their
// sums on the way back.
NameTree::Grown NameTree::putInto(Node*& slot, RecordPtr& rec, uint64_t listed,
                                  RecordPtr& dropped) noexcept {
  Node* n = own(slot);
  const std::string_view name = rec->name();
  constexpr uint32_t kHalf = kFan / 2;
  if (n->leaf) {
    auto* l = static_cast<Leaf*>(n);
    const auto at =
        std::lower_bound(l->recs, l->recs + l->count, name,
                         [](const Record* r, std::string_view k) { return r->name() < k; });
    auto pos = static_cast<uint32_t>(at - l->recs);
    if (pos < l->count && l->recs[pos]->name() == name) {
      // The leaf's reference passes to dropped and rec's passes to the leaf, so no count changes.
      // The size of the tree stays the same too.
      dropped = RecordPtr::adopt(l->recs[pos]);
      l->recs[pos] = rec.release();
      l->listed = l->listed - dropped->listedSize() + listed;
      return {};
    }
    ++size_;
    if (l->count < kFan) {
      openGap(pos, l->count, l->recs);
      l->recs[pos] = rec.release();
      ++l->count;
      l->listed += listed;
      return {};
    }
    Leaf* right = takeLeaf();
    if (pos == kFan) {  // appending, as a pass in name order does: the left leaf stays full
      right->recs[0] = rec.release();
      right->count = 1;
      right->listed = listed;
      return {right};
    }
    std::copy(l->recs + kHalf, l->recs + kFan, right->recs);
    right->count = kFan - kHalf;
    l->count = kHalf;
    // With a fan of 32, pos 16 goes to the end of the left leaf, leaving 17 and 16 records; pos 20
    // becomes 4 in the right leaf, leaving 16 and 17.
    Leaf* into = pos <= kHalf ? l : right;
    if (into == right) pos -= kHalf;
    openGap(pos, into->count, into->recs);
    into->recs[pos] = rec.release();
    ++into->count;
    l->listed = sumListed(*l);
    right->listed = sumListed(*right);
    return {right};
  }

  auto* in = static_cast<Inner*>(n);
  const auto above =
      std::upper_bound(in->first, in->first + in->count, name,
                       [](std::string_view k, const Record* r) { return k < r->name(); });
  // Picks the last child whose first record is not after name. With firsts b, f and k, the name g
  // goes to child 1; a sorts before them all and goes to child 0.
  const auto i = static_cast<uint32_t>(above == in->first ? 0 : above - in->first - 1);
  const Grown g = putInto(in->child[i], rec, listed, dropped);
  // The put may have given the child a new first record or replaced the old one, whose pointer
  // would dangle here once dropped is released.
  in->first[i] = firstOf(in->child[i]);
  // Whatever split below, the node now holds the new record in place of the dropped one.
  in->listed = in->listed - (dropped ? dropped->listedSize() : 0) + listed;
  if (!g.right) return {};
  uint32_t pos = i + 1;
  if (in->count < kFan) {
    openGap(pos, in->count, in->first, in->child);
    in->child[pos] = g.right;
    in->first[pos] = firstOf(g.right);
    ++in->count;
    return {};
  }
  Inner* right = takeInner();
  if (pos == kFan) {
    right->child[0] = g.right;
    right->first[0] = firstOf(g.right);
    right->count = 1;
    right->listed = g.right->listed;
    // The sum above already covers g.right, which was split off the last child, so its share is
    // moved out of this node.
    in->listed -= right->listed;
    return {right};
  }
  std::copy(in->first + kHalf, in->first + kFan, right->first);
  std::copy(in->child + kHalf, in->child + kFan, right->child);
  right->count = kFan - kHalf;
  in->count = kHalf;
  Inner* into = pos <= kHalf ? in : right;
  if (into == right) pos -= kHalf;
  openGap(pos, into->count, into->first, into->child);
  into->child[pos] = g.right;
  into->first[pos] = firstOf(g.right);
  ++into->count;
  in->listed = sumListed(*in);
  right->listed = sumListed(*right);
  return {right};
}

RecordPtr NameTree::put(RecordPtr rec) noexcept {
  const uint64_t listed = rec->listedSize();
  if (!root_) {
    Leaf* l = takeLeaf();
    l->recs[0] = rec.release();
    l->count = 1;
    l->listed = listed;
    root_ = l;
    size_ = 1;
    return nullptr;
  }
  RecordPtr dropped;
  const Grown g = putInto(root_, rec, listed, dropped);
  if (g.right) {
    Inner* top = takeInner();
    // The tree's reference to the old root becomes top's, and g.right brings its own first count,
    // so nothing is retained.
    top->child[0] = root_;
    top->first[0] = firstOf(root_);
    top->child[1] = g.right;
    top->first[1] = firstOf(g.right);
    top->count = 2;
    top->listed = root_->listed + g.right->listed;
    root_ = top;
    ++height_;
  }
  return dropped;
}

}  // namespace ozn
