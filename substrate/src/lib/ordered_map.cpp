// The AVL tree behind every ordered map of the registry.
#include "substrate/src/lib/ordered_map.hpp"

namespace tarvik::substrate {

namespace {

std::int8_t height(const TreeLinks* n) { return n == nullptr ? 0 : n->height; }

void update(TreeLinks* n) {
  std::int8_t l = height(n->child[0]), r = height(n->child[1]);
  n->height = static_cast<std::int8_t>((l > r ? l : r) + 1);
}

// Turns `n` over towards `side` (0: its larger child rises, 1: its smaller one) and returns the new subtree root.
TreeLinks* rotate(TreeLinks* n, int side) {
  TreeLinks* risen = n->child[1 - side];
  n->child[1 - side] = risen->child[side];
  risen->child[side] = n;
  update(n);
  update(risen);
  return risen;
}

// Restores the balance of `n`, whose children's heights `l` and `r` differ by two, and
// returns the new subtree root.
TreeLinks* rebalance(TreeLinks* n, std::int8_t l, std::int8_t r) {
  int heavy = l > r ? 0 : 1;
  TreeLinks* child = n->child[heavy];
  if (height(child->child[heavy]) < height(child->child[1 - heavy])) n->child[heavy] = rotate(child, heavy);
  return rotate(n, 1 - heavy);
}

// The order of `key` against the key held by `n`, whose order words are equal: the key's own
// equality first (the common case, a key found), byte order only where they differ.
[[gnu::noinline]] int order_of_rest(const std::uint8_t* key, const KeyKind& kind, const TreeLinks* n) {
  const std::uint8_t* held = Tree::key_of(n);
  if (kind.equal(key, held)) return 0;
  return compare_bytes(key + 8, held + 8, kind.size - 8);
}

// Rebalances the nodes above the path's last link, upwards, until one keeps its height. Each
// level reads its children's heights once: most levels only store a new height.
void retrace(Tree::Path& path) {
  for (TreeLinks*** at = path.end - 1; at-- != path.link;) {
    TreeLinks** link = *at;
    TreeLinks* n = *link;
    std::int8_t before = n->height;
    std::int8_t l = height(n->child[0]), r = height(n->child[1]);
    std::int8_t after;
    if (l - r > 1 || r - l > 1) {
      *link = rebalance(n, l, r);
      after = (*link)->height;
    } else {
      after = static_cast<std::int8_t>((l > r ? l : r) + 1);
      n->height = after;
    }
    if (after == before) return;
  }
}

}  // namespace

TreeLinks* Tree::find(const std::uint8_t* key, std::uint64_t key_order, const KeyKind& kind) const {
  TreeLinks* n = root_;
  while (n != nullptr) {
    // The inner loop is the search's hot path: one word compared a level.
    for (std::uint64_t held; (held = n->order) != key_order;) {
      n = n->child[key_order > held];
      if (n == nullptr) return nullptr;
    }
    int c = order_of_rest(key, kind, n);
    if (c == 0) return n;
    n = n->child[c > 0];
  }
  return nullptr;
}

TreeLinks* Tree::find(const std::uint8_t* key, std::uint64_t key_order, const KeyKind& kind, Path& path,
                      const TreeLinks* known) {
  path.order = key_order;
  TreeLinks** at = &root_;
  TreeLinks*** end = path.link;
  *end++ = at;
  auto finish = [&](TreeLinks* found) {
    path.end = end;
    return found;
  };
  for (TreeLinks* n = *at; n != nullptr; n = *at) {
    for (std::uint64_t held; (held = n->order) != key_order;) {
      at = &n->child[key_order > held];
      *end++ = at;
      if ((n = *at) == nullptr) return finish(nullptr);
    }
    if (n == known) return finish(n);
    int c = order_of_rest(key, kind, n);
    if (c == 0) return finish(n);
    at = &n->child[c > 0];
    *end++ = at;
  }
  return finish(nullptr);
}

void Tree::link(TreeLinks* node, Path& path) {
  node->child[0] = node->child[1] = nullptr;
  node->order = path.order;
  node->height = 1;
  *path.end[-1] = node;
  retrace(path);
}

void Tree::unlink(Path& path) {
  TreeLinks*** at = path.end - 1;
  TreeLinks* taken = **at;
  if (taken->child[1] == nullptr) {
    **at = taken->child[0];
  } else {
    // The successor (the smallest node on the larger side) takes the removed node's place.
    TreeLinks** smallest = &taken->child[1];
    *path.end++ = smallest;
    while ((*smallest)->child[0] != nullptr) {
      smallest = &(*smallest)->child[0];
      *path.end++ = smallest;
    }
    TreeLinks* successor = *smallest;
    *smallest = successor->child[1];
    successor->child[0] = taken->child[0];
    successor->child[1] = taken->child[1];
    successor->height = taken->height;
    **at = successor;
    // The path went through the removed node's larger link; it now belongs to the successor.
    at[1] = &successor->child[1];
  }
  retrace(path);
}

void TreeWalk::descend(const TreeLinks* node) {
  for (; node != nullptr; node = node->child[0]) stack_[depth_++] = node;
}

}  // namespace tarvik::substrate
