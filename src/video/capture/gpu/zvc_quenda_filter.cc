/*
 * Supplies empty bodies for the face-effects setters and builds the stage with ZVCFilter's default
 * constructor. No setter stores its value, so their order and range have no effect; the parameter
 * names are commented out because nothing reads them.
 */
#include "video/capture/gpu/zvc_quenda_filter.h"

namespace zvmorvik {

ZVCQuendaFilter::ZVCQuendaFilter() : ZVCFilter() {}

void ZVCQuendaFilter::setMotionTemplate(const std::string& /*path*/) {}
void ZVCQuendaFilter::setFaceSlimLevel(float /*level*/) {}
void ZVCQuendaFilter::setEyeScaleLevel(float /*level*/) {}
void ZVCQuendaFilter::setFaceBeautyLevel(float /*level*/) {}
void ZVCQuendaFilter::setFaceVLevel(float /*level*/) {}
void ZVCQuendaFilter::setChinLevel(float /*level*/) {}
void ZVCQuendaFilter::setFaceShortLevel(float /*level*/) {}
void ZVCQuendaFilter::setNoseSlimLevel(float /*level*/) {}
void ZVCQuendaFilter::setBeautyLevel(float /*level*/) {}
void ZVCQuendaFilter::quendaFinish() {}

}  // namespace zvmorvik
