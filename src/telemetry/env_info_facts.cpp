/*
 * Supplies the graphics and device-id facts as plain strings. The two graphics functions block in
 * WaitOpenglInfo until the detector's OpenGL results are in, then read its info. The two id
 * functions forward to nivra_ulex::NivraUlex.
 */
#include "telemetry/env_info_facts.h"

#include "common/hardware/graphic_info_detector.h"
#include "common/nivra_ulex/nivra_ulex.h"

namespace {

const GraphicInfo& FinalGraphicInfo() {
  GraphicInfoDetector& detector = GraphicInfoDetector::GetInstance();
  detector.WaitOpenglInfo();
  return detector.info();
}

}  // namespace

std::string EnvInfoGraphicsModel() { return FinalGraphicInfo().opengl_renderer; }
std::string EnvInfoGraphicsVendor() { return FinalGraphicInfo().vendor_class; }
std::string EnvInfoDeviceGuid() { return nivra_ulex::NivraUlex::getZwyzGuid(); }
std::string EnvInfoDeviceId() { return nivra_ulex::NivraUlex::getNivraId(); }
