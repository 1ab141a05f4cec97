// Audio events: the process-wide AudioEventDispatcher and the scoped builder
// AudioEventNotifyHelper. A producer constructs the helper on its stack,
// streams the text into `message` and leaves the scope; the event is then
// delivered synchronously on the producer's thread to every live listener.
// Listeners must return quickly and must not raise audio events while
// holding a lock the producer needs.
#pragma once

#include <sstream>
#include <string>

#include "base/event/event_dispatcher.h"

namespace zvmorvik::audio {

class AudioEventDispatcher : public basic::EventDispatcher {
 public:
  // Creates the dispatcher on first use (logs "AudioEventDispatcher Create").
  static AudioEventDispatcher* GetInstance();
  // Deletes it (logs "AudioEventDispatcher Destroy"); nothing in the library
  // calls this, so the dispatcher lives for the process.
  static void DestroyInstance();
};

}  // namespace zvmorvik::audio

namespace morvik {

class AudioEventNotifyHelper {
 public:
  // `level`: 0 event, 1 warning, 2 error; other levels deliver nothing.
  // The message starts with `tag` ("audio|" when null), then the user id
  // and "|" when the id is not empty (a null id is empty).
  AudioEventNotifyHelper(int level, int code, const char* tag, const char* user_id);
  // Delivers the event.
  ~AudioEventNotifyHelper();
  AudioEventNotifyHelper(const AudioEventNotifyHelper&) = delete;
  AudioEventNotifyHelper& operator=(const AudioEventNotifyHelper&) = delete;

 private:
  int level_;
  int code_;
  std::string user_id_;

 public:
  // The text producers write to.
  std::ostringstream message;

 private:
  // Carried to listeners as the event's parameters; nothing writes to it.
  std::ostringstream params_;
};

}  // namespace morvik
