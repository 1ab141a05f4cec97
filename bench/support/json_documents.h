// JSON documents the JSON benchmarks read and write: a server answer of
// about 100 KB (an object holding an array of records: numbers, texts with
// escapes, a nested list and object per record) and a configuration file of
// sections of settings.
#pragma once

#include <string>

#include "net/json/json.h"

namespace kivo_bench {

inline json::Value MakeDocument(size_t target_bytes) {
  json::Array records;
  json::Value root{json::Object()};
  for (int i = 0; json::Serialize(root).size() < target_bytes; ++i) {
    json::Object record;
    record["id"] = i;
    record["uid"] = "user_" + std::to_string(i * 7919);
    record["score"] = i * 0.25;
    record["online"] = (i % 3) == 0;
    record["path"] = "https://127.0.0.1/files/v2/" + std::to_string(i) + "/log \"x\"";
    json::Array ports;
    ports.push_back(json::Value(8000));
    ports.push_back(json::Value(8080));
    ports.push_back(json::Value(16285));
    record["ports"] = ports;
    json::Object geo;
    geo["lat"] = 48.8566 + i;
    geo["city"] = "Paris";
    record["geo"] = geo;
    records.push_back(json::Value(record));
    if (i % 64 == 0 || json::Serialize(root).size() + 200 >= target_bytes) {
      json::Object object;
      object["records"] = records;
      object["version"] = 3;
      root = json::Value(object);
    }
  }
  return root;
}

inline const std::string& DocumentText() {
  static const std::string text = json::Serialize(MakeDocument(100 * 1024));
  return text;
}

// About 20 KB of settings: 40 sections of 12 keys (numbers, flags, texts,
// a short list).
inline const std::string& ConfigText() {
  static const std::string text = [] {
    json::Object root;
    for (int s = 0; s < 40; ++s) {
      json::Object section;
      for (int k = 0; k < 12; ++k) {
        const std::string key = "key_" + std::to_string(k);
        switch (k % 4) {
          case 0: section[key] = s * 100 + k; break;
          case 1: section[key] = (s + k) % 2 == 0; break;
          case 2: section[key] = "value " + std::to_string(s) + "." + std::to_string(k); break;
          default: {
            json::Array list;
            for (int i = 0; i < 3; ++i) list.push_back(json::Value(0.5 * (s + i)));
            section[key] = list;
          }
        }
      }
      root["section_" + std::to_string(s)] = section;
    }
    return json::Serialize(json::Value(root));
  }();
  return text;
}

}  // namespace kivo_bench
