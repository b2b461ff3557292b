// An ordered map as an AVL tree. Its empty state is all zeros and its constructor is
// constexpr, so a map inside the static state record is valid in the module's initialised
// data without any constructor running. Lookups, inserts and removals are O(log n); the
// tree height stays below 1.45 log2(n + 2), so the recursion depth is bounded. An entry never
// moves while it is in the map (rebalancing relinks nodes, it never copies keys or values), so
// other records may hold a pointer to it.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "archive/src/layout.hpp"

namespace tarvik::substrate {

template <class Key, class Value>
class OrderedMap {
 public:
  struct Entry {
    Key key;
    Value value;
  };

 private:
  struct Node : Entry {
    Node* left = nullptr;
    Node* right = nullptr;
    std::int8_t height = 1;
  };

 public:
  constexpr OrderedMap() = default;
  OrderedMap(const OrderedMap&) = delete;
  OrderedMap& operator=(const OrderedMap&) = delete;

  std::uint32_t size() const { return size_; }

  Entry* find_entry(const Key& key) const {
    Node* node = root_;
    while (node != nullptr) {
      int order = compare(key, node->key);
      if (order == 0) return node;
      node = order < 0 ? node->left : node->right;
    }
    return nullptr;
  }
  Value* find(const Key& key) const {
    Entry* entry = find_entry(key);
    return entry == nullptr ? nullptr : &entry->value;
  }

  // Inserts unless the key is present; returns the stored entry, or nullptr if the key was
  // present already (the map is then unchanged).
  Entry* insert(const Key& key, Value value) {
    Node* inserted = nullptr;
    root_ = insert(root_, key, value, inserted);
    size_ += inserted != nullptr;
    return inserted;
  }

  // Removes the key's entry and moves its value out; returns whether there was one.
  bool erase(const Key& key, Value* removed = nullptr) {
    Node* taken = nullptr;
    root_ = erase(root_, key, taken);
    if (taken == nullptr) return false;
    if (removed != nullptr) *removed = std::move(taken->value);
    delete taken;
    --size_;
    return true;
  }

  // Checks the whole tree: keys strictly ascending in order, every stored height right, every
  // node balanced, and as many nodes as size(). Returns the height, or -1 if any of it is
  // broken. For the map's own tests; the module never calls it.
  int verify() const {
    const Key* last = nullptr;
    std::uint32_t count = 0;
    bool sound = true;
    int h = verify(root_, last, count, sound);
    return sound && count == size_ ? h : -1;
  }

  // In-order traversal over the entries, keys ascending.
  class Iterator {
   public:
    std::pair<const Key&, Value&> operator*() const { return {stack_[depth_ - 1]->key, stack_[depth_ - 1]->value}; }
    Iterator& operator++() {
      Node* node = stack_[--depth_]->right;
      descend(node);
      return *this;
    }
    bool operator!=(const Iterator& other) const {
      return depth_ != other.depth_ || (depth_ != 0 && top() != other.top());
    }

   private:
    friend class OrderedMap;
    Node* top() const { return stack_[depth_ - 1]; }
    void descend(Node* node) {
      for (; node != nullptr; node = node->left) stack_[depth_++] = node;
    }
    Node* stack_[64];
    int depth_ = 0;
  };

  Iterator begin() const {
    Iterator it;
    it.descend(root_);
    return it;
  }
  Iterator end() const { return Iterator{}; }

 private:
  static std::int8_t height(const Node* n) { return n == nullptr ? 0 : n->height; }
  static void update(Node* n) {
    std::int8_t l = height(n->left), r = height(n->right);
    n->height = static_cast<std::int8_t>((l > r ? l : r) + 1);
  }
  static Node* rotate_right(Node* n) {
    Node* l = n->left;
    n->left = l->right;
    l->right = n;
    update(n);
    update(l);
    return l;
  }
  static Node* rotate_left(Node* n) {
    Node* r = n->right;
    n->right = r->left;
    r->left = n;
    update(n);
    update(r);
    return r;
  }
  static Node* balance(Node* n) {
    update(n);
    int skew = height(n->left) - height(n->right);
    if (skew > 1) {
      if (height(n->left->left) < height(n->left->right)) n->left = rotate_left(n->left);
      return rotate_right(n);
    }
    if (skew < -1) {
      if (height(n->right->right) < height(n->right->left)) n->right = rotate_right(n->right);
      return rotate_left(n);
    }
    return n;
  }
  static Node* insert(Node* n, const Key& key, Value& value, Node*& inserted) {
    if (n == nullptr) {
      inserted = new Node{{key, std::move(value)}};
      return inserted;
    }
    int order = compare(key, n->key);
    if (order == 0) return n;
    if (order < 0)
      n->left = insert(n->left, key, value, inserted);
    else
      n->right = insert(n->right, key, value, inserted);
    return inserted != nullptr ? balance(n) : n;
  }
  // Unlinks the smallest node of a non-empty subtree into `smallest`.
  static Node* unlink_min(Node* n, Node*& smallest) {
    if (n->left == nullptr) {
      smallest = n;
      return n->right;
    }
    n->left = unlink_min(n->left, smallest);
    return balance(n);
  }
  static Node* erase(Node* n, const Key& key, Node*& taken) {
    if (n == nullptr) return nullptr;
    int order = compare(key, n->key);
    if (order < 0) {
      n->left = erase(n->left, key, taken);
    } else if (order > 0) {
      n->right = erase(n->right, key, taken);
    } else {
      taken = n;
      if (n->right == nullptr) return n->left;
      Node* successor = nullptr;
      Node* rest = unlink_min(n->right, successor);
      successor->left = n->left;
      successor->right = rest;
      return balance(successor);
    }
    return taken != nullptr ? balance(n) : n;
  }

  static int verify(const Node* n, const Key*& last, std::uint32_t& count, bool& sound) {
    if (n == nullptr) return 0;
    int l = verify(n->left, last, count, sound);
    if (last != nullptr && compare(*last, n->key) >= 0) sound = false;
    last = &n->key;
    ++count;
    int r = verify(n->right, last, count, sound);
    int h = (l > r ? l : r) + 1;
    if (n->height != h || l - r > 1 || r - l > 1) sound = false;
    return h;
  }

  Node* root_ = nullptr;
  std::uint32_t size_ = 0;
};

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
  explicit EntryKeys(const std::vector<Entry*>& list) : list_(&list) {}
  EntryKeys() = default;
  std::uint32_t size() const { return list_ == nullptr ? 0 : static_cast<std::uint32_t>(list_->size()); }
  Iterator begin() const { return {list_->data()}; }
  Iterator end() const { return {list_->data() + list_->size()}; }

 private:
  const std::vector<Entry*>* list_ = nullptr;
};

}  // namespace tarvik::substrate

namespace tarvik::archive {
template <class Entry>
struct Layout<substrate::EntryKeys<Entry>> : ListLayout<substrate::EntryKeys<Entry>, decltype(Entry::key)> {};
template <class Key, class Value>
struct Layout<substrate::KeyRange<Key, Value>> : ListLayout<substrate::KeyRange<Key, Value>, Key> {};
}  // namespace tarvik::archive
