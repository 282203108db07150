// The keys of the analytics SDK's static and volatile report parameters, as
// the unit and end-to-end telemetry tests expect them.
#pragma once

#include <set>
#include <string>

namespace testing_support {

// An inline variable, so every test file that includes this header shares one set. As a std::set
// it compares with a report's keys regardless of order. It holds 24 keys, none of which also
// appears in kVolatileReportKeys.
inline const std::set<std::string> kStaticReportKeys = {
    "architecture", "architecture_machine", "biz_id", "cpu_core_number", "logic_cpu_core_number",
    "windows_manufacturer", "zwyz_guid", "locale", "system_type", "system_version", "physical_memory",
    "session_id", "install_source", "cpu_vendor", "cpu_model", "laptop", "ac_status", "power_strategy",
    "opengl_demo_enable", "image_type", "win_oaid", "mobile_oaid", "pc_oaid", "pc_old_oaid"};

// 40 keys. When the code under test adds, drops or renames a parameter, this set must change with
// it, or the tests that compare against it disagree.
inline const std::set<std::string> kVolatileReportKeys = {
    "tovimo_version", "main_version", "kiln_version", "applet_version", "velmars_version", "image_version",
    "client_type", "hyperv_enable", "vt_enable", "media_channel", "dpi", "screen_inch", "resolution", "imei",
    "login_openid", "login_type", "region", "memory_avail_phys", "graphics_type", "graphics_vendor",
    "opengl_version", "graphics_driver_version", "graphics_driver_publish_date", "graphics_card_count",
    "second_graphics_type", "second_graphics_vendor", "second_graphics_driver_version",
    "second_graphics_driver_publish_date", "vdi_disc_type", "vdi_disk_bus_type", "cpu_special_instruction",
    "security_software_type", "nv36", "guid", "ulex40", "ulex32", "is_system_tray_mode", "image_boot_count",
    "virtual_engine_type", "wifi"};

}  // namespace testing_support
