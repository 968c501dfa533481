// A doubly linked list threaded through two pointer members of its elements,
// so that linking and unlinking allocate nothing and never fail: the kernel
// emulation's objects and the process table's entries are listed this way.
// The list owns none of its elements. Portable.
//
// Broken links corrupt whatever they point at, silently and later: where
// assertions are on, every change checks the links it relies on first.
#pragma once

#include <cstddef>

#include "base/assert.h"

namespace tavrel {

template <typename T, T* T::*Previous, T* T::*Next>
class IntrusiveList {
 public:
  constexpr IntrusiveList() = default;
  IntrusiveList(const IntrusiveList&) = delete;
  IntrusiveList& operator=(const IntrusiveList&) = delete;

  T* front() const { return front_; }
  T* back() const { return back_; }
  size_t size() const { return size_; }
  bool empty() const { return front_ == nullptr; }
  static T* NextOf(const T* element) { return element->*Next; }

  // Whether `element` is in this list, given that it is in no other.
  bool Contains(const T* element) const {
    return element->*Previous != nullptr || front_ == element;
  }

  void PushFront(T* element) {
    TAVREL_ASSERT(Unlinked(element));
    element->*Previous = nullptr;
    element->*Next = front_;
    (front_ != nullptr ? front_->*Previous : back_) = element;
    front_ = element;
    ++size_;
  }

  void PushBack(T* element) {
    TAVREL_ASSERT(Unlinked(element));
    element->*Previous = back_;
    element->*Next = nullptr;
    (back_ != nullptr ? back_->*Next : front_) = element;
    back_ = element;
    ++size_;
  }

  // Appends every element of `other`, in its order; `other` is left empty.
  void Splice(IntrusiveList& other) {
    TAVREL_ASSERT(&other != this);
    if (other.front_ == nullptr) return;
    other.front_->*Previous = back_;
    (back_ != nullptr ? back_->*Next : front_) = other.front_;
    back_ = other.back_;
    size_ += other.size_;
    other.Forget();
  }

  // Takes `element` out and returns the one that followed it; its links are
  // cleared.
  T* Remove(T* element) {
    TAVREL_ASSERT(Linked(element));
    T* const previous = element->*Previous;
    T* const next = element->*Next;
    (previous != nullptr ? previous->*Next : front_) = next;
    (next != nullptr ? next->*Previous : back_) = previous;
    element->*Previous = element->*Next = nullptr;
    --size_;
    return next;
  }

  // `fresh`, in no list, takes the place of `element`, whose links are
  // cleared.
  void Replace(T* element, T* fresh) {
    TAVREL_ASSERT(Linked(element) && Unlinked(fresh));
    T* const previous = element->*Previous;
    T* const next = element->*Next;
    fresh->*Previous = previous;
    fresh->*Next = next;
    (previous != nullptr ? previous->*Next : front_) = fresh;
    (next != nullptr ? next->*Previous : back_) = fresh;
    element->*Previous = element->*Next = nullptr;
  }

  // Lets go of every element without touching one.
  void Forget() {
    front_ = back_ = nullptr;
    size_ = 0;
  }

 private:
  // `element` is in this list, and its neighbours point back at it.
  bool Linked(const T* element) const {
    const T* const previous = element->*Previous;
    const T* const next = element->*Next;
    return size_ > 0 && (previous != nullptr ? previous->*Next : front_) == element &&
           (next != nullptr ? next->*Previous : back_) == element;
  }
  // `element` is in no list, as far as this one can tell.
  bool Unlinked(const T* element) const {
    return element->*Previous == nullptr && element->*Next == nullptr && element != front_;
  }

  T* front_ = nullptr;
  T* back_ = nullptr;
  size_t size_ = 0;
};

}  // namespace tavrel
