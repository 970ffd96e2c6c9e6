/*
 * Threads each waiter through an intrusive list of all waiters and, when it waits on a loop, a
 * second one for that loop, both in arrival order, so the longest waiter of either is its head and
 * removal needs no search. push links an entry in, and erase and the two pops share unlink to take
 * it out. The bound that popForRelease applies follows the hold times given to held.
 */
#include "base/hand_off.h"

namespace base {

void HandOffBound::held(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  if (!any_) {
    average_ = d;
    any_ = true;
    return;
  }
  // Each hold moves the average a sixteenth of the way: from 2 ms, one hold of 18 ms gives 3 ms.
  average_ += (d - average_) / 16;
}

std::chrono::nanoseconds HandOffBound::value() const {
  // Capped before multiplying, so the product cannot overflow: with most_ at 500 ms, an average of
  // 2 ms gives 24 ms and one of 50 ms gives 500 ms.
  if (!any_ || average_ >= most_ / kHolds) return most_;
  return average_ * kHolds;
}

void HandOffQueue::push(Entry& e, int loop) {
  e.loop = loop;
  e.since = clock_->Now();
  e.prev = tail_;
  e.next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = &e;
  } else {
    head_ = &e;
  }
  tail_ = &e;
  e.loopPrev = e.loopNext = nullptr;
  if (e.loop >= 0) {
    if (static_cast<size_t>(e.loop) >= loops_.size()) loops_.resize(static_cast<size_t>(e.loop) + 1);
    LoopList& l = loops_[static_cast<size_t>(e.loop)];
    e.loopPrev = l.tail;
    if (l.tail != nullptr) {
      l.tail->loopNext = &e;
    } else {
      l.head = &e;
    }
    l.tail = &e;
  }
  e.queued = true;
  ++size_;
}

void HandOffQueue::unlink(Entry& e) {
  (e.prev != nullptr ? e.prev->next : head_) = e.next;
  (e.next != nullptr ? e.next->prev : tail_) = e.prev;
  if (e.loop >= 0) {
    LoopList& l = loops_[static_cast<size_t>(e.loop)];
    (e.loopPrev != nullptr ? e.loopPrev->loopNext : l.head) = e.loopNext;
    (e.loopNext != nullptr ? e.loopNext->loopPrev : l.tail) = e.loopPrev;
  }
  e.prev = e.next = e.loopPrev = e.loopNext = nullptr;
  e.queued = false;
  --size_;
}

void HandOffQueue::erase(Entry& e) {
  // An entry already popped has queued false, so a late erase leaves the lists and size_ alone.
  if (e.queued) unlink(e);
}

HandOffQueue::Entry* HandOffQueue::popLongest() {
  Entry* e = head_;
  if (e != nullptr) unlink(*e);
  return e;
}

HandOffQueue::Entry* HandOffQueue::popForRelease(int loop) {
  if (head_ == nullptr) return nullptr;
  Entry* own = nullptr;
  if (loop >= 0 && static_cast<size_t>(loop) < loops_.size()) own = loops_[static_cast<size_t>(loop)].head;
  // The longest waiter overall is the one a bound passed first; if it has not, none has.
  Entry* e = (own == nullptr || own == head_ || clock_->Now() - head_->since > bound_.value()) ? head_ : own;
  unlink(*e);
  return e;
}

}  // namespace base
