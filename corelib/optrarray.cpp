/*
 * Slots hold pointers by index: add fills the first null slot only when asked, clearItem nulls the
 * first matching slot, and moveToFront brings an item to index 0.
 */
#include "corelib/optrarray.h"

#include <algorithm>

unsigned OPtrArray::add(void* item, bool reuse) {
  if (reuse) {
    for (size_t i = 0; i < items_.size(); ++i) {
      if (items_[i] == nullptr) {
        items_[i] = item;
        return static_cast<unsigned>(i);
      }
    }
  }
  items_.push_back(item);
  return static_cast<unsigned>(items_.size() - 1);
}

void OPtrArray::clearItem(void* item) {
  auto it = std::find(items_.begin(), items_.end(), item);
  if (it != items_.end()) *it = nullptr;
}

void OPtrArray::moveToFront(void* item) {
  auto it = std::find(items_.begin(), items_.end(), item);
  if (it == items_.end()) return;
  // When slot 0 is taken, rotate shifts every item before this one up a slot; when it is null, the
  // item moves into it and leaves its old slot null.
  if (items_[0] != nullptr) {
    std::rotate(items_.begin(), it, it + 1);
  } else {
    *it = nullptr;
    items_[0] = item;
  }
}
