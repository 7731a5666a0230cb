// The order of places in a walk.
#include "walk/walk_place.hpp"

#include "walk/walk_tree.hpp"

bool before(walkPlace a, walkPlace b) {
  if (a.node == b.node) return a.ordinal < b.ordinal;
  // Bring both places up to their common directory; a place below one of its entries stands
  // at that entry, after the entry itself.
  const dirNode *x = a.node, *y = b.node;
  uint64_t xAt = a.ordinal, yAt = b.ordinal;
  bool xBelow = false, yBelow = false;
  while (x->depth > y->depth) {
    xAt = x->ordinal;
    x = x->parent;
    xBelow = true;
  }
  while (y->depth > x->depth) {
    yAt = y->ordinal;
    y = y->parent;
    yBelow = true;
  }
  while (x != y) {
    xAt = x->ordinal;
    x = x->parent;
    yAt = y->ordinal;
    y = y->parent;
    xBelow = yBelow = true;
  }
  if (xAt != yAt) return xAt < yAt;
  return !xBelow && yBelow;  // a directory's entry comes before its contents
}
