// Room made in a vector before an element is made, so that adding it cannot throw.
#pragma once

#include <algorithm>
#include <cstddef>

// Makes room for `more` elements before they are made, so that adding them cannot throw; the
// capacity grows geometrically (reserve(size() + 1) alone would copy the vector every time).
template <class V>
void makeRoom(V &v, size_t more = 1) {
  if (v.capacity() - v.size() >= more) return;
  v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}
