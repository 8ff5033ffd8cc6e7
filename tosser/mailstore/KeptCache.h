// A bounded cache of values by key that holds up under traffic that goes
// round in a circle. The toss's caches (open message areas, dupe rings) see
// the areas of a packet in turn, message by message: over more areas than a
// cache holds, plain least-recently-used order drops every area just before
// it comes round again, and nothing is ever found in the cache.
//
// Here most of the cache is a kept part, whose entries stay while they are
// used at all; keys that miss when the cache is full go through a small
// rotating part (a sixteenth of the capacity, at least one entry), the least
// recently used of it dropped first. Over N keys in turn with a cache of C,
// the kept part then serves about C - C/16 of every N uses instead of none.
// An entry of the rotating part used again (after another key) moves into
// the kept part, whose least recently used entry moves back to the rotating
// part. A kept entry
// not used for four times the capacity's number of uses is stale: the next
// miss takes its place, so a new set of keys replaces an old one.
//
// Values stay where they are (list nodes) until dropped: pointers to them
// stay good across other keys' finds and inserts, but not across an insert
// that drops them. One thread.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

namespace tosser::mailstore {

template <class Key, class Value, class Hash = std::hash<Key>>
class KeptCache {
 public:
  // Called with each value the cache drops to make room (not by Erase or Clear).
  using Dropping = std::function<void(const Key&, Value&)>;

  explicit KeptCache(size_t capacity, Dropping dropping = {})
      : capacity_(capacity < 1 ? 1 : capacity), dropping_(std::move(dropping)) {}
  KeptCache(const KeptCache&) = delete;
  KeptCache& operator=(const KeptCache&) = delete;

  // The value of the key, counted as a use; null when it is not in the cache.
  Value* Find(const Key& key) {
    const auto found = where_.find(key);
    if (found == where_.end()) return nullptr;
    const auto node = found->second;
    // Asked for again straight after its last use (no other key between):
    // the same use, not a second one.
    const bool afterAnother = node->lastUse != clock_;
    node->lastUse = ++clock_;
    if (node->kept) {
      kept_.splice(kept_.begin(), kept_, node);
    } else if (!afterAnother) {
      rotating_.splice(rotating_.begin(), rotating_, node);
    } else {
      // Used again while rotating: it belongs to the kept part.
      node->kept = true;
      kept_.splice(kept_.begin(), rotating_, node);
      if (kept_.size() > KeptCapacity()) {
        const auto last = std::prev(kept_.end());
        last->kept = false;
        rotating_.splice(rotating_.end(), kept_, last);
      }
    }
    return &node->value;
  }

  // Puts in the value of a key that is not in the cache (counted as a use),
  // first dropping one entry when the cache is full. The stored value.
  Value& Insert(const Key& key, Value value) {
    ++clock_;
    bool intoKept = kept_.size() < KeptCapacity();
    if (Size() >= capacity_) {
      const bool staleKept = !kept_.empty() && clock_ - kept_.back().lastUse > 4 * uint64_t{capacity_};
      if (staleKept || rotating_.empty()) {
        Drop(kept_, std::prev(kept_.end()));
        intoKept = true;
      } else {
        Drop(rotating_, std::prev(rotating_.end()));
        intoKept = false;
      }
    }
    std::list<Node>& into = intoKept ? kept_ : rotating_;
    into.push_front(Node{key, std::move(value), clock_, intoKept});
    where_[key] = into.begin();
    return into.front().value;
  }

  // Takes the key out without calling Dropping.
  void Erase(const Key& key) {
    const auto found = where_.find(key);
    if (found == where_.end()) return;
    (found->second->kept ? kept_ : rotating_).erase(found->second);
    where_.erase(found);
  }

  // A new bound; entries beyond it are dropped (rotating ones first).
  void SetCapacity(size_t capacity) {
    capacity_ = capacity < 1 ? 1 : capacity;
    while (Size() > capacity_) {
      if (!rotating_.empty())
        Drop(rotating_, std::prev(rotating_.end()));
      else
        Drop(kept_, std::prev(kept_.end()));
    }
    while (kept_.size() > KeptCapacity()) {
      const auto last = std::prev(kept_.end());
      last->kept = false;
      rotating_.splice(rotating_.begin(), kept_, last);
    }
  }

  // Takes every entry out without calling Dropping.
  void Clear() {
    where_.clear();
    kept_.clear();
    rotating_.clear();
  }

  // Calls fn(key, value) for every entry.
  template <class Fn>
  void ForEach(Fn&& fn) {
    for (Node& n : kept_) fn(std::as_const(n.key), n.value);
    for (Node& n : rotating_) fn(std::as_const(n.key), n.value);
  }

  size_t Size() const { return kept_.size() + rotating_.size(); }
  size_t Capacity() const { return capacity_; }

 private:
  struct Node {
    Key key;
    Value value;
    uint64_t lastUse;
    bool kept;
  };

  size_t KeptCapacity() const { return capacity_ - std::max<size_t>(1, capacity_ / 16); }

  void Drop(std::list<Node>& from, typename std::list<Node>::iterator node) {
    if (dropping_) dropping_(node->key, node->value);
    where_.erase(node->key);
    from.erase(node);
  }

  size_t capacity_;
  Dropping dropping_;
  uint64_t clock_ = 0;
  std::list<Node> kept_;      // most recently used first
  std::list<Node> rotating_;  // most recently used first
  std::unordered_map<Key, typename std::list<Node>::iterator, Hash> where_;
};

}  // namespace tosser::mailstore
