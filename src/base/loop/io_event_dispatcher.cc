/*
 * Changes a dispatcher's filter bits and, on request, hands the old and new filter to its
 * listener; before registration the weak listener pointer is empty, so only the bits change.
 */
#include "base/loop/io_event_dispatcher.h"

#include "base/loop/io_listener.h"

namespace zvmorvik {

ZVCIOEventDispatcher::~ZVCIOEventDispatcher() = default;

void ZVCIOEventDispatcher::EnableEvents(uint32_t filter, bool notify) {
  const uint32_t old_filter = filter_;
  filter_ |= filter;
  if (!notify) return;
  if (auto listener = listener_.lock()) listener->updateEventFilter(this, old_filter, filter_);
}

void ZVCIOEventDispatcher::DisableEvents(uint32_t filter, bool notify) {
  const uint32_t old_filter = filter_;
  filter_ &= ~filter;
  if (!notify) return;
  if (auto listener = listener_.lock()) listener->updateEventFilter(this, old_filter, filter_);
}

}  // namespace zvmorvik
