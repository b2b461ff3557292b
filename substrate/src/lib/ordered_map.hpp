// Maps over fixed-size byte keys (provisioner keys, accounts), held in AVL trees. One tree
// serves every key and value type: the typed map below only lays out its nodes and allocates
// them, the tree itself (ordered_map.cpp) is compiled once. A map of one tree is ordered as byte
// strings and walked in key order (`OrderedMap`); a map spread over many trees by a hash is
// only searched. A key type's `==` is its cheapest equality test.
//
// Its empty state is all zeros and its constructor is constexpr, so a map inside the static
// state record is valid in the module's initialised data without any constructor running.
// Lookups, inserts and removals are O(log n) and iterative: a change retraces its path only
// as far as a height changes. An entry never moves while it is in the map (rebalancing relinks
// nodes, it never copies keys or values), so other records may hold a pointer to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "archive/src/shapes.hpp"
#include "core/src/bytes.hpp"
#include "substrate/src/lib/pointer_list.hpp"

namespace tarvik::substrate {

// The links of a tree node; the key's bytes follow it directly. `order` holds the key's order
// word (its first eight bytes as a number, see `TreeMap::order_of`), so most steps of a search
// compare one word; only where two order words are equal are the rest of the keys compared.
struct TreeLinks {
  TreeLinks* child[2];  // smaller, larger
  std::uint64_t order;
  std::int8_t height;
};

// What the tree knows of a key type: its size and its equality test.
struct KeyKind {
  std::uint32_t size;
  bool (*equal)(const std::uint8_t* a, const std::uint8_t* b);
};

class Tree {
 public:
  // Deep enough for any tree the module can hold: the height stays below 1.45 log2(n + 2).
  static constexpr int kMaxHeight = 48;

  constexpr Tree() = default;
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  TreeLinks* root() const { return root_; }

  static const std::uint8_t* key_of(const TreeLinks* node) { return reinterpret_cast<const std::uint8_t*>(node + 1); }

  // The links followed from the root by a search, the last one holding the node searched for
  // (or empty where it would be).
  struct Path {
    TreeLinks** link[kMaxHeight + 1];
    TreeLinks*** end;
    std::uint64_t order;  // of the key searched for
  };

  // The node holding `key`, whose order word is `order`, or nullptr.
  TreeLinks* find(const std::uint8_t* key, std::uint64_t order, const KeyKind& kind) const;
  // The same, recording the path for `link` or `unlink`. `known`, if given, is the node that
  // holds the key, which then ends the search without comparing the rest of the key.
  TreeLinks* find(const std::uint8_t* key, std::uint64_t order, const KeyKind& kind, Path& path,
                  const TreeLinks* known = nullptr);
  // Links `node` where `path` (of a search for its key that did not find it) ends.
  void link(TreeLinks* node, Path& path);
  // Unlinks the node where `path` (of a search that found it) ends.
  void unlink(Path& path);

 private:
  TreeLinks* root_ = nullptr;
};

// In-order traversal of a tree's nodes.
class TreeWalk {
 public:
  explicit TreeWalk(const TreeLinks* root) { descend(root); }
  TreeWalk() = default;
  const TreeLinks* node() const { return stack_[depth_ - 1]; }
  void next() { descend(stack_[--depth_]->child[1]); }
  bool done() const { return depth_ == 0; }
  bool operator!=(const TreeWalk& other) const {
    return depth_ != other.depth_ || (depth_ != 0 && node() != other.node());
  }

 private:
  void descend(const TreeLinks* node);
  const TreeLinks* stack_[Tree::kMaxHeight];
  int depth_ = 0;
};

// A map of byte keys held in 2^kBucketBits trees. With one tree (no bucket bits) it is ordered
// and can be walked in key order. With more, a key's tree is chosen by a hash of its first bytes:
// a search then descends a tree of n / 2^kBucketBits nodes on average, and keys made to share
// a tree make it no worse than one tree of them all; such a map is not walked.
template <class Key, class Value, unsigned kBucketBits = 0>
class TreeMap {
  static_assert(alignof(Key) == 1 && sizeof(Key) >= 8 && std::is_trivially_copyable_v<Key>,
                "keys are byte strings of at least eight bytes");

 public:
  struct Entry {
    Key key;
    Value value;
  };

 private:
  struct Node {
    TreeLinks links;
    Entry entry;
  };
  static_assert(offsetof(Node, entry) == sizeof(TreeLinks), "the key follows the links");
  static const std::uint8_t* bytes(const Key& key) { return reinterpret_cast<const std::uint8_t*>(&key); }
  static bool equal(const std::uint8_t* a, const std::uint8_t* b) {
    return *reinterpret_cast<const Key*>(a) == *reinterpret_cast<const Key*>(b);
  }
  static constexpr KeyKind kKind{sizeof(Key), &equal};
  static Node* node_of(TreeLinks* links) { return reinterpret_cast<Node*>(links); }
  static constexpr std::uint32_t kTrees = std::uint32_t{1} << kBucketBits;

 public:
  static constexpr bool kWalked = kBucketBits == 0;  // walked in key order (one tree)

  // A key's order word: its first eight bytes read big-endian where the map is walked, so the
  // words order the keys as byte strings; as they lie (little-endian) where it is not, which
  // orders the keys of each tree just as well and saves the byte swap wasm lacks.
  static std::uint64_t order_of(const Key& key) {
    return kWalked ? load_big_endian_word(bytes(key)) : load_word(bytes(key));
  }

 private:
  // The tree of a key: the leading bits of its first eight bytes times a large odd constant.
  static std::uint32_t tree_index(std::uint64_t order) {
    if constexpr (kBucketBits == 0) {
      return 0;
    } else {
      return static_cast<std::uint32_t>((order * 0x9E3779B97F4A7C15u) >> (64 - kBucketBits));
    }
  }
  Tree& tree_of(std::uint64_t order) { return trees_[tree_index(order)]; }
  const Tree& tree_of(std::uint64_t order) const { return trees_[tree_index(order)]; }
  static Node* node_of(Entry* entry) {
    return reinterpret_cast<Node*>(reinterpret_cast<unsigned char*>(entry) - sizeof(TreeLinks));
  }

 public:
  constexpr TreeMap() = default;
  TreeMap(const TreeMap&) = delete;
  TreeMap& operator=(const TreeMap&) = delete;

  std::uint32_t size() const { return size_; }

  Entry* find_entry(const Key& key) const {
    std::uint64_t order = order_of(key);
    TreeLinks* found = tree_of(order).find(bytes(key), order, kKind);
    return found == nullptr ? nullptr : &node_of(found)->entry;
  }
  Value* find(const Key& key) const {
    Entry* entry = find_entry(key);
    return entry == nullptr ? nullptr : &entry->value;
  }

  // Inserts unless the key is present; returns the stored entry, or nullptr if the key was
  // present already (the map is then unchanged).
  Entry* insert(const Key& key, Value value) {
    std::uint64_t order = order_of(key);
    Tree& tree = tree_of(order);
    Tree::Path path;
    if (tree.find(bytes(key), order, kKind, path) != nullptr) return nullptr;
    Node* node = new Node{{}, {key, std::move(value)}};
    tree.link(&node->links, path);
    ++size_;
    return &node->entry;
  }

  // An entry found together with its place in the tree, so that removing it searches no more.
  class Located {
   public:
    Entry* entry() const { return found_ == nullptr ? nullptr : &node_of(found_)->entry; }

   private:
    friend class TreeMap;
    Tree* tree_;
    TreeLinks* found_;
    Tree::Path path_;
  };
  void locate(const Key& key, Located& located) {
    std::uint64_t order = order_of(key);
    located.tree_ = &tree_of(order);
    located.found_ = located.tree_->find(bytes(key), order, kKind, located.path_);
  }
  // Removes a located entry (one that was found) and frees it.
  void erase(Located& located) {
    located.tree_->unlink(located.path_);
    --size_;
    delete node_of(located.found_);
  }

  // Removes the key's entry and moves its value out; returns whether there was one.
  bool erase(const Key& key, Value* removed = nullptr) {
    Located located;
    locate(key, located);
    if (located.found_ == nullptr) return false;
    if (removed != nullptr) *removed = std::move(node_of(located.found_)->entry.value);
    erase(located);
    return true;
  }
  // Removes an entry of this map; its key is compared only on the way to it.
  void erase(Entry* entry) {
    Located located;
    std::uint64_t order = node_of(entry)->links.order;
    located.tree_ = &tree_of(order);
    located.found_ = located.tree_->find(bytes(entry->key), order, kKind, located.path_, &node_of(entry)->links);
    erase(located);
  }

  // Checks every tree: keys strictly ascending (by order word, then the rest of their bytes)
  // and each in its own tree, every stored order word and height right, every node balanced,
  // and as many nodes as size(). Returns the
  // greatest height, or -1 if any of it is broken. For the map's own tests; the module never calls it.
  int verify() const {
    std::uint32_t count = 0;
    bool sound = true;
    int highest = 0;
    for (const Tree& tree : trees_) {
      const TreeLinks* last = nullptr;
      int h = verify(tree, tree.root(), last, count, sound);
      highest = h > highest ? h : highest;
    }
    return sound && count == size() ? highest : -1;
  }

  // In-order traversal over the entries, keys ascending.
  class Iterator {
   public:
    std::pair<const Key&, Value&> operator*() const {
      Entry& at = *entry();
      return {at.key, at.value};
    }
    Entry* entry() const { return &node_of(const_cast<TreeLinks*>(walk_.node()))->entry; }
    Iterator& operator++() {
      walk_.next();
      return *this;
    }
    bool operator!=(const Iterator& other) const { return walk_ != other.walk_; }

   private:
    friend class TreeMap;
    explicit Iterator(TreeWalk walk) : walk_(walk) {}
    TreeWalk walk_;
  };
  Iterator begin() const {
    static_assert(kWalked, "only a map of one tree is walked in key order");
    return Iterator(TreeWalk(trees_[0].root()));
  }
  Iterator end() const { return Iterator(TreeWalk()); }

 private:
  int verify(const Tree& tree, const TreeLinks* n, const TreeLinks*& last, std::uint32_t& count, bool& sound) const {
    if (n == nullptr) return 0;
    int l = verify(tree, n->child[0], last, count, sound);
    const Key& key = *reinterpret_cast<const Key*>(Tree::key_of(n));
    if (n->order != order_of(key)) sound = false;
    if (&trees_[tree_index(n->order)] != &tree) sound = false;
    if (last != nullptr &&
        (last->order > n->order ||
         (last->order == n->order && compare_bytes(Tree::key_of(last) + 8, Tree::key_of(n) + 8, sizeof(Key) - 8) >= 0)))
      sound = false;
    last = n;
    ++count;
    int r = verify(tree, n->child[1], last, count, sound);
    int h = (l > r ? l : r) + 1;
    if (n->height != h || l - r > 1 || r - l > 1) sound = false;
    return h;
  }

  Tree trees_[kTrees];
  std::uint32_t size_ = 0;
};

template <class Key, class Value>
using OrderedMap = TreeMap<Key, Value>;

// The keys of a map as a sized range; lists of keys are archived straight from the map.
template <class Key, class Value>
class KeyRange {
 public:
  using Map = OrderedMap<Key, Value>;
  struct Iterator {
    typename Map::Iterator it;
    const Key& operator*() const { return (*it).first; }
    Iterator& operator++() {
      ++it;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return it != other.it; }
  };
  explicit KeyRange(const Map& map) : map_(&map) {}
  std::uint32_t size() const { return map_->size(); }
  Iterator begin() const { return {map_->begin()}; }
  Iterator end() const { return {map_->end()}; }

 private:
  const Map* map_;
};

// The keys of a list of entries as a sized range (an operator's provisioners, archived from
// the entries of the assignment map).
template <class Entry>
class EntryKeys {
 public:
  struct Iterator {
    Entry* const* at;
    const auto& operator*() const { return (*at)->key; }
    Iterator& operator++() {
      ++at;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return at != other.at; }
  };
  explicit EntryKeys(const PointerList<Entry>& list) : list_(&list) {}
  EntryKeys() = default;
  std::uint32_t size() const { return list_ == nullptr ? 0 : list_->size(); }
  Iterator begin() const { return {list_->begin()}; }
  Iterator end() const { return {list_->end()}; }

 private:
  const PointerList<Entry>* list_ = nullptr;
};

// The keys of a list of entries that the range owns (a ranking made for one result).
template <class Entry>
struct OwnedEntryKeys {
  PointerList<Entry> entries;
  std::uint32_t size() const { return entries.size(); }
  typename EntryKeys<Entry>::Iterator begin() const { return {entries.begin()}; }
  typename EntryKeys<Entry>::Iterator end() const { return {entries.end()}; }
};

}  // namespace tarvik::substrate

namespace tarvik::archive {
template <class Entry>
struct Layout<substrate::EntryKeys<Entry>> : ListLayout<substrate::EntryKeys<Entry>, decltype(Entry::key)> {};
template <class Entry>
struct Layout<substrate::OwnedEntryKeys<Entry>> : ListLayout<substrate::OwnedEntryKeys<Entry>, decltype(Entry::key)> {};
template <class Key, class Value>
struct Layout<substrate::KeyRange<Key, Value>> : ListLayout<substrate::KeyRange<Key, Value>, Key> {};
}  // namespace tarvik::archive
