/*
 * An empty start-up hook; it touches no state.
 */
#include "base/thread/multithreading.h"

namespace zvmorvik {

void InitCocoaMultiThreading() {}

}  // namespace zvmorvik
