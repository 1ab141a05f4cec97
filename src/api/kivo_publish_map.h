// PublishMap: which room object (the main one or a sub-room) publishes each
// local stream type. Entries are weak: an expired entry means "no
// publisher", so the room object can list itself without a cycle. The
// publishers a takeover replaced are remembered, so a stream can go back to
// the one before when its publisher leaves.
//
// Threading: every access takes the map's mutex, so reads may come from any
// thread; the room objects write only on their engine queue.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kivo::api {

class KIVOCloudImpl;

class PublishMap {
 public:
  // Sets the publisher of `streamType`; an empty pointer removes it.
  void set(uint32_t streamType, const std::weak_ptr<KIVOCloudImpl>& cloud);
  // Sets the publisher of every type in `streamTypes` under one lock (a
  // takeover of several streams is seen whole).
  void setEach(std::initializer_list<uint32_t> streamTypes, const std::weak_ptr<KIVOCloudImpl>& cloud);
  // As setEach, for a takeover by `cloud`: each replaced living publisher
  // is remembered with `replacedMuted` (whether it had left the stream
  // muted), so the stream can go back to it when `cloud` goes.
  void takeOver(std::initializer_list<uint32_t> streamTypes, const std::shared_ptr<KIVOCloudImpl>& cloud,
                bool replacedMuted);
  struct Earlier {
    std::shared_ptr<KIVOCloudImpl> cloud;
    bool muted = false;
  };
  // The latest living earlier publisher of `streamType` other than
  // `leaving`, which it forgets (with `leaving` itself); none when there is
  // none. Does not change the publisher.
  Earlier takeEarlier(uint32_t streamType, const KIVOCloudImpl* leaving);
  // The living publisher of `streamType`, or nullptr. An expired entry is
  // dropped on the way.
  std::shared_ptr<KIVOCloudImpl> get(uint32_t streamType);
  void remove(uint32_t streamType);
  void clear();
  // Number of living publishers; expired entries are dropped first.
  size_t size();

 private:
  std::mutex mutex_;
  struct Replaced {
    std::weak_ptr<KIVOCloudImpl> cloud;
    bool muted = false;
  };
  std::map<uint32_t, std::weak_ptr<KIVOCloudImpl>> entries_;
  std::map<uint32_t, std::vector<Replaced>> earlier_;  // oldest first
};

}  // namespace kivo::api
