// OPtrArray: a list of pointers it does not own. Removal leaves a null slot
// that a later add may reuse, so indices of other items never move.
#ifndef TOV_CORELIB_OPTRARRAY_H
#define TOV_CORELIB_OPTRARRAY_H

#include <cstdint>
#include <vector>

class OPtrArray {
 public:
  // Returns the slot used: the first null slot when reuse is set, else a new one.
  unsigned add(void* item, bool reuse);
  void* get(unsigned index) const { return index < items_.size() ? items_[index] : nullptr; }
  template <typename T>
  T* getAs(unsigned index) const { return static_cast<T*>(get(index)); }
  unsigned count() const { return static_cast<unsigned>(items_.size()); }
  void clearItem(void* item);
  void moveToFront(void* item);
  void clear() { items_.clear(); items_.shrink_to_fit(); }

 private:
  std::vector<void*> items_;
};

#endif  // TOV_CORELIB_OPTRARRAY_H
