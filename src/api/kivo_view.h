// The host's view and image types of the public interface. A host view is a
// ZVView (the headless view of the video layer), made by the host with
// std::make_shared<KIVOView>(CGRect): the room object draws the local
// preview and remote videos into render views it inserts into it, on the
// main queue; each of those keeps the picture drawn last (layerContents,
// writePNG). ZVView is built into libkivo.so and exported with it. A host
// image is an RGBA picture (top row first).
#pragma once

#include "pipeline/zv_view.h"
#include "video/codec/zvc_video_utils.h"

namespace kivo::api {

class KIVOView : public zvmorvik::ZVView {
 public:
  using zvmorvik::ZVView::ZVView;
};

class KIVOImage : public zvmorvik::ZVCImage {};

}  // namespace kivo::api
