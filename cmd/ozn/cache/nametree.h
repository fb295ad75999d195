#pragma once
// The records in name order as a persistent tree: a copy of the tree is one reference to its
// root, and a change copies only the nodes on one path that some copy still shares (the nodes
// nobody else holds are changed in place). The /names listing reads such a copy while stores
// go on.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "cmd/ozn/cache/record.h"

namespace ozn {

class NameTree {
 public:
  static constexpr size_t kFan = 32;  // records in a leaf, children of an inner node

  struct Node {
    mutable std::atomic<uint32_t> refs{1};
    uint32_t count = 0;
    uint64_t listed = 0;  // the listedSize of every record under the node, summed
    const bool leaf;
    explicit Node(bool isLeaf) : leaf(isLeaf) {}
  };
  // Holds one reference to each record.
  struct Leaf : Node {
    Leaf() : Node(true) {}
    const Record* recs[kFan];
  };
  // Holds one reference to each child; first[i] is the first record under child i, kept alive
  // by that child.
  struct Inner : Node {
    Inner() : Node(false) {}
    const Record* first[kFan];
    Node* child[kFan];
  };

  // A shared reference to a whole tree as it was when taken.
  class Ref {
   public:
    Ref() = default;
    Ref(const Ref& o) noexcept : n_(o.n_) { retain(n_); }
    Ref(Ref&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
      std::swap(n_, o.n_);
      return *this;
    }
    ~Ref() { release(n_); }
    const Node* get() const noexcept { return n_; }

   private:
    friend class NameTree;
    explicit Ref(const Node* n) noexcept : n_(n) { retain(n_); }
    const Node* n_ = nullptr;
  };

  // Visits the records of a tree in name order, one at a time.
  class Cursor {
   public:
    explicit Cursor(const Ref& tree);
    // The next record, or null at the end.
    const Record* next() noexcept;

   private:
    std::vector<std::pair<const Node*, uint32_t>> path_;
  };

  NameTree() = default;
  NameTree(const NameTree&) = delete;
  NameTree& operator=(const NameTree&) = delete;
  ~NameTree();

  // Makes sure the next put cannot fail: the nodes it may need are allocated beforehand.
  void reserve();
  // Puts rec in name order, in place of the record of the same name if there is one. Returns
  // the current tree's reference to the replaced record (null when rec was new); a copy taken
  // earlier keeps its own. Needs reserve first.
  RecordPtr put(RecordPtr rec) noexcept;

  size_t size() const noexcept { return size_; }
  Ref share() const noexcept { return Ref(root_); }
  // The listedSize of every record of a tree, summed.
  static uint64_t listedBytes(const Ref& tree) noexcept {
    return tree.get() ? tree.get()->listed : 0;
  }

  static void retain(const Node* n) noexcept {
    if (n) n->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void release(const Node* n) noexcept;

  // The bytes of nodes that puts have let go of while copies of the tree still held them, since
  // the last call.
  uint64_t takeRetired() noexcept { return std::exchange(retired_, 0); }

 private:
  struct Grown {
    Node* right = nullptr;  // a new right sibling to insert after the node, or null
  };
  Grown putInto(Node*& slot, RecordPtr& rec, uint64_t listed, RecordPtr& dropped) noexcept;
  Node* own(Node*& slot) noexcept;
  Leaf* takeLeaf() noexcept;
  Inner* takeInner() noexcept;

  // Frees n, its last reference gone: its children or records lose one.
  static void destroy(const Node* n) noexcept;

  Node* root_ = nullptr;
  uint64_t retired_ = 0;
  size_t size_ = 0;
  size_t height_ = 0;  // levels of inner nodes above the leaves
  std::vector<std::unique_ptr<Leaf>> spareLeaves_;
  std::vector<std::unique_ptr<Inner>> spareInners_;
};

}  // namespace ozn
