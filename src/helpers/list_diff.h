#pragma once
// Comparison of an old and a new list of records, to turn an edited list into inserts and
// deletes. Every element of one list is compared with every element of the other, which suits
// the short lists these are used on. Inputs are left unchanged.
#include <concepts>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace helpers {

// Results of GetDiffsByID and GetDiffsByConst, in this order.
template <class T>
struct ListDiffs {
  std::vector<T> added;      // in the new list's order
  std::vector<T> removed;    // in the old list's order
  std::vector<T> unchanged;  // the new list's elements, in its order
};

// Results of IdentifyArrayChangesS and identifyChanges, in this order (removed first).
template <class T>
struct ArrayChanges {
  std::vector<T> removed;  // in the old list's order
  std::vector<T> added;    // in the new list's order
  std::vector<T> kept;     // the old list's elements, in its order
};

template <class T>
concept HasIntegerID = requires(const T& t) {
  { t.GetID() } -> std::convertible_to<int64_t>;
};

template <class T>
concept HasStringId = requires(const T& t) {
  { t.GetId() } -> std::convertible_to<std::string>;
};

namespace detail {

template <class T, class Id>
ListDiffs<T> diffsBy(const std::vector<T>& oldList, const std::vector<T>& newList, Id id) {
  auto occursIn = [&id](const T& e, const std::vector<T>& list) {
    for (const T& other : list) {
      if (id(other) == id(e)) return true;
    }
    return false;
  };
  ListDiffs<T> out;
  for (const T& n : newList) (occursIn(n, oldList) ? out.unchanged : out.added).push_back(n);
  for (const T& o : oldList) {
    if (!occursIn(o, newList)) out.removed.push_back(o);
  }
  return out;
}

}  // namespace detail

// Identity: the element's GetID().
template <HasIntegerID T>
ListDiffs<T> GetDiffsByID(const std::vector<T>& oldList, const std::vector<T>& newList) {
  return detail::diffsBy(oldList, newList, [](const T& e) { return static_cast<int64_t>(e.GetID()); });
}

// Identity: the element's own value.
template <std::equality_comparable T>
ListDiffs<T> GetDiffsByConst(const std::vector<T>& oldList, const std::vector<T>& newList) {
  return detail::diffsBy(oldList, newList, [](const T& e) -> const T& { return e; });
}

// Every occurrence of a value yields an entry.
template <std::equality_comparable T>
ArrayChanges<T> identifyChanges(const std::vector<T>& oldList, const std::vector<T>& newList) {
  auto occursIn = [](const T& v, const std::vector<T>& list) {
    for (const T& other : list) {
      if (other == v) return true;
    }
    return false;
  };
  ArrayChanges<T> out;
  for (const T& o : oldList) (occursIn(o, newList) ? out.kept : out.removed).push_back(o);
  for (const T& n : newList) {
    if (!occursIn(n, oldList)) out.added.push_back(n);
  }
  return out;
}

// Identity: the element's GetId(). The identities are compared with identifyChanges; each
// resulting identity stands for the last element of its list that has it.
template <HasStringId T>
ArrayChanges<T> IdentifyArrayChangesS(const std::vector<T>& oldList, const std::vector<T>& newList) {
  auto index = [](const std::vector<T>& list, std::vector<std::string>& ids,
                  std::unordered_map<std::string, const T*>& last) {
    ids.reserve(list.size());
    for (const T& e : list) {
      ids.push_back(std::string(e.GetId()));
      last[ids.back()] = &e;
    }
  };
  std::vector<std::string> oldIDs, newIDs;
  std::unordered_map<std::string, const T*> lastOld, lastNew;
  index(oldList, oldIDs, lastOld);
  index(newList, newIDs, lastNew);

  ArrayChanges<std::string> ids = identifyChanges(oldIDs, newIDs);
  auto elements = [](const std::vector<std::string>& idList,
                     const std::unordered_map<std::string, const T*>& last) {
    std::vector<T> out;
    out.reserve(idList.size());
    for (const std::string& id : idList) out.push_back(*last.at(id));
    return out;
  };
  return ArrayChanges<T>{elements(ids.removed, lastOld), elements(ids.added, lastNew),
                         elements(ids.kept, lastOld)};
}

}  // namespace helpers
