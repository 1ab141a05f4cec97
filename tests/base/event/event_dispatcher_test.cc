// The event dispatcher's list handling and its notifications.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/event/event_dispatcher.h"

namespace zvmorvik::basic {
namespace {

// Drives an event dispatcher with recording listeners and checks who was called, in what order and
// with which values. Recorder turns each callback it overrides into a Call, adds its name to an
// order list that several listeners can share, and then runs an optional hook through which a test
// changes the dispatcher in the middle of a call. The dispatcher holds listeners weakly, so a test
// must keep its shared_ptr for as long as it expects calls.
struct Call {
  std::string kind, id, msg, params;
  int code;
};

class Recorder : public EventCallback {
 public:
  // The order list is not owned and must outlive the recorder. Tests that look only at calls pass
  // null for it.
  Recorder(std::string name, std::vector<std::string>* order) : name_(std::move(name)), order_(order) {}
  void OnEvent(const std::string& id, int code, const std::string& msg,
               const std::string& params) override {
    add("event", id, code, msg, params);
  }
  void OnError(const std::string& id, int code, const std::string& msg,
               const std::string& params) override {
    add("error", id, code, msg, params);
  }
  void OnWarning(const std::string& id, int code, const std::string& msg,
                 const std::string& params) override {
    add("warning", id, code, msg, params);
  }
  void OnMicDeviceRemove(const int& type, const std::string& id, const std::string& name) override {
    // Call has no field for a device name, so id and name are joined with a slash and the type
    // goes into code.
    add("mic-", id + "/" + name, type, "", "");
  }
  void OnCurrentPlayDeviceVolumeChange(const int& type, const std::string& id, int volume,
                                       bool muted) override {
    // The volume is kept as text in msg and the mute state in params: 80 and true become "80" and
    // "muted".
    add("play-volume", id, type, std::to_string(volume), muted ? "muted" : "");
  }
  std::vector<Call> calls;
  // Runs after the call has been recorded, so the entry stands even if the hook removes this
  // listener.
  std::function<void()> during;

 private:
  void add(const char* kind, const std::string& id, int code, const std::string& msg,
           const std::string& params) {
    // Aggregate initialization follows the field order of Call, so code comes last although add()
    // takes it third.
    calls.push_back({kind, id, msg, params, code});
    if (order_ != nullptr) order_->push_back(name_);
    if (during) during();
  }
  std::string name_;
  std::vector<std::string>* order_;
};

TEST(EventDispatcher, NotificationsCarryFormattedParams) {
  EventDispatcher dispatcher;
  auto r = std::make_shared<Recorder>("r", nullptr);
  dispatcher.AddCallback(r);
  // The arguments after the format are expanded in printf style: 7 and "x" give "7-x".
  dispatcher.NotifyEvent("u1", 2030, "audio|Event|local|", "%d-%s", 7, "x");
  // A null format is allowed and gives empty params.
  dispatcher.NotifyError("u1", -1, "err", nullptr);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
  // The null id and null message must arrive as empty strings, since a std::string cannot be built
  // from a null pointer.
  dispatcher.NotifyWarning(nullptr, 3, nullptr, "");  // empty format: empty params
#pragma GCC diagnostic pop
  ASSERT_EQ(r->calls.size(), 3u);
  EXPECT_EQ(r->calls[0].kind, "event");
  EXPECT_EQ(r->calls[0].id, "u1");
  EXPECT_EQ(r->calls[0].code, 2030);
  EXPECT_EQ(r->calls[0].msg, "audio|Event|local|");
  EXPECT_EQ(r->calls[0].params, "7-x");
  EXPECT_EQ(r->calls[1].kind, "error");
  EXPECT_EQ(r->calls[1].params, "");
  EXPECT_EQ(r->calls[2].kind, "warning");
  EXPECT_EQ(r->calls[2].id, "");
  EXPECT_EQ(r->calls[2].msg, "");
}

TEST(EventDispatcher, ParamsAreCutAt4095Characters) {
  EventDispatcher dispatcher;
  auto r = std::make_shared<Recorder>("r", nullptr);
  dispatcher.AddCallback(r);
  // One text exactly at the limit, which must come through whole, and one over it, which loses its
  // last 905 characters.
  const std::string exact(4095, 'a'), over(5000, 'b');
  dispatcher.NotifyEvent("u", 0, "m", "%s", exact.c_str());
  dispatcher.NotifyEvent("u", 0, "m", "%s", over.c_str());
  ASSERT_EQ(r->calls.size(), 2u);
  EXPECT_EQ(r->calls[0].params, exact);
  EXPECT_EQ(r->calls[1].params, std::string(4095, 'b'));
}

TEST(EventDispatcher, ListHandling) {
  EventDispatcher dispatcher;
  std::vector<std::string> order;
  auto a = std::make_shared<Recorder>("a", &order);
  auto b = std::make_shared<Recorder>("b", &order);
  auto gone = std::make_shared<Recorder>("gone", &order);
  dispatcher.AddCallback(a);
  // Placed between a and b so that a dead entry in the middle must not end the round before b is
  // reached.
  dispatcher.AddCallback(gone);
  dispatcher.AddCallback(b);
  dispatcher.AddCallback(a);  // already in the list
  dispatcher.AddCallback(std::weak_ptr<EventCallback>());
  // Taken while the listener is alive, because RemoveCallback is later given a handle to a
  // listener that has gone.
  std::weak_ptr<EventCallback> gone_weak = gone;
  gone.reset();
  dispatcher.NotifyEvent("u", 1, "m", nullptr);
  // The second registration of a adds no second call, and the empty pointer has no effect.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));

  order.clear();
  dispatcher.RemoveCallback(a);
  // An expired pointer must not match a live entry: b has to stay.
  dispatcher.RemoveCallback(gone_weak);  // expired: the dead entry was already dropped
  dispatcher.NotifyError("u", 1, "m", nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"b"}));
  dispatcher.AddCallback(a);  // back at the end
  order.clear();
  dispatcher.NotifyWarning("u", 1, "m", nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a"}));
}

TEST(EventDispatcher, RemovingAnExpiredListenerDropsTheFirstExpiredEntry) {
  EventDispatcher dispatcher;
  std::vector<std::string> order;
  auto a = std::make_shared<Recorder>("a", &order);
  auto x = std::make_shared<Recorder>("x", &order);
  dispatcher.AddCallback(x);
  dispatcher.AddCallback(a);
  std::weak_ptr<EventCallback> x_weak = x;
  x.reset();
  // No notification has run since x died, so its entry is still in the list. An expired pointer
  // cannot be matched by address, yet the live a must not be removed in its place.
  dispatcher.RemoveCallback(x_weak);
  dispatcher.NotifyEvent("u", 1, "m", nullptr);
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));
}

TEST(EventDispatcher, ListenerMayChangeTheListDuringItsCall) {
  EventDispatcher dispatcher;
  std::vector<std::string> order;
  auto a = std::make_shared<Recorder>("a", &order);
  auto b = std::make_shared<Recorder>("b", &order);
  // The hook is stored inside a itself, so capturing the shared_ptr would form a cycle and a would
  // never be freed.
  std::weak_ptr<Recorder> a_weak = a;
  a->during = [&] {
    dispatcher.RemoveCallback(a_weak);
    dispatcher.AddCallback(b);
  };
  dispatcher.AddCallback(a);
  dispatcher.NotifyEvent("u", 1, "m", nullptr);  // b joins after the copy was taken
  EXPECT_EQ(order, (std::vector<std::string>{"a"}));
  order.clear();
  dispatcher.NotifyEvent("u", 1, "m", nullptr);
  // The second round uses the changed list: a took itself out and b is now called.
  EXPECT_EQ(order, (std::vector<std::string>{"b"}));
}

TEST(EventDispatcher, DeviceNotificationsPassTheirArguments) {
  EventDispatcher dispatcher;
  auto r = std::make_shared<Recorder>("r", nullptr);
  dispatcher.AddCallback(r);
  dispatcher.NotifyMicDeviceRemoved(2, "mic-id", "USB mic");
  dispatcher.NotifyCurrentPlayDeviceVolumeChange(1, "spk", 80, true);
  // Not overridden: the default bodies do nothing.
  dispatcher.NotifyMicDeviceAdded(1, "m", "n");
  dispatcher.NotifySpeakerDeviceAdded(1, "s", "n");
  dispatcher.NotifySpeakerDeviceRemoved(1, "s", "n");
  dispatcher.NotifyCurrentCapDeviceVolumeChange(1, "c", 10, false);
  // Six notifications were sent, but Recorder overrides just two of these callbacks.
  ASSERT_EQ(r->calls.size(), 2u);
  EXPECT_EQ(r->calls[0].kind, "mic-");
  EXPECT_EQ(r->calls[0].id, "mic-id/USB mic");
  EXPECT_EQ(r->calls[0].code, 2);
  EXPECT_EQ(r->calls[1].kind, "play-volume");
  EXPECT_EQ(r->calls[1].msg, "80");
  EXPECT_EQ(r->calls[1].params, "muted");
}

}  // namespace
}  // namespace zvmorvik::basic
