// Location: where a task was posted from (function and "file:line"), carried
// with every looper task for logs. Both texts are static literals; a Location
// is a plain value, safe to copy between threads.
#pragma once

#include <string>

namespace zvmorvik {

struct Location {
  Location() = default;
  Location(const char* function, const char* file_line)
      : function(function ? function : "Unknown"), file_line(file_line ? file_line : "Unknown") {}

  // "function@file:line" with the directories of the file removed, at most
  // 255 characters.
  std::string ToString() const;

  const void* program_counter = nullptr;  // always null; kept for the layout
  const char* function = "Unknown";
  const char* file_line = "Unknown";
};

}  // namespace zvmorvik

#define ZV_LOCATION_STRINGIFY_INNER(x) #x
#define ZV_LOCATION_STRINGIFY(x) ZV_LOCATION_STRINGIFY_INNER(x)
// The location of the line that uses it.
#define ZV_FROM_HERE \
  ::zvmorvik::Location(__FUNCTION__, __FILE__ ":" ZV_LOCATION_STRINGIFY(__LINE__))
