/*
 * Pins the registered descriptor of common/box.proto to a table written out by hand. The test
 * hands the table to ExpectFile, which looks the file up by path in the generated pool and
 * compares imports, enums, messages and services with it. The same table also carries the
 * descriptor bytes embedded in the generated code, so custom options are checked as stored as well
 * as through the pool. A deliberate change to the definition therefore needs the matching change
 * here.
 */
#include <gtest/gtest.h>

#include "common/box.pb.h"
#include "descriptor_expect.h"

namespace {

using protocheck::Kind;

// Lists are compared by position, so rows follow declaration order and not field number:
// cpu_usage, number 19, stands between 11 and 12 because the definition declares it there. Sorting
// the rows by number would make the test fail.
TEST(BoxServiceDefinitions, RegisteredDescriptorMatches) {
  // Nested declarations carry their parent in the name: "ShutdownRequest.Action" is the enum
  // Action inside ShutdownRequest. The reserved numbers 5, 6 and 8 are the gaps in BoxInfo's
  // otherwise unbroken 1 to 23, and an entry must stand for a range of one number. In the symbol
  // passed to RawDescriptor, "_2f" and "_2e" are the escaped slash and dot of the path.
  protocheck::ExpectFile({
      .path = "common/box.proto",
      .package = "cloud.vorrel.apis.common",
      .imports = {"google/protobuf/empty.proto"},
      .enums =
          {
              {"FanType", {{"CPU_FAN", 0}, {"MEM_FAN", 1}}},
              {"ShutdownRequest.Action", {{"Poweroff", 0}, {"Reboot", 1}, {"SoftReboot", 2}}},
              {"BootOption.BootOptionType",
               {{"BOOT_OPTION_NONE", 0},
                {"BOOT_OPTION_ROLLBACK", 1},
                {"BOOT_OPTION_RESET", 2},
                {"BOOT_OPTION_FACTORY_RESET", 3}}},
          },
      .messages =
          {
              {.name = "BoxInfo",
               .fields = {{1, "udid", "string"},
                          {2, "box_name", "string"},
                          {3, "box_domain", "string"},
                          {4, "display_name", "string"},
                          {7, "power_led", "bool"},
                          {9, "cpu_name", "string"},
                          {10, "cpu_cores", "int64"},
                          {11, "cpu_threads", "int64"},
                          {19, "cpu_usage", "float"},
                          {12, "memory_vendor", "string"},
                          {13, "memory_total", "int64"},
                          {14, "memory_free", "int64"},
                          {20, "memory_type", "string"},
                          {15, "memory_speed", "int64"},
                          {16, "fan_rpm", "int64"},
                          {17, "data_mountpoint_total", "int64"},
                          {18, "data_mountpoint_used", "int64"},
                          {21, "disks_read_bytes", "uint64"},
                          {22, "disks_write_bytes", "uint64"},
                          {23, "fan_info", "FanInfoResponse"}},
               .reserved = {5, 6, 8}},
              {"FanStatus",
               {{1, "type", "FanType"},
                {2, "current_rpm", "uint32"},
                {3, "min_rpm", "uint32"},
                {4, "max_rpm", "uint32"},
                {5, "pwm_enabled", "bool"},
                {6, "pwm_freq", "uint32"},
                {7, "current_pwm", "uint32"}}},
              {"FanInfoResponse", {{1, "status", "repeated FanStatus"}, {2, "fans_installed", "int32"}}},
              {"ChangeDisplayNameRequest", {{1, "display_name", "string"}}},
              {"ChangePowerLedRequest", {{1, "power_led", "bool"}}},
              {"ChangeTimeZoneRequest", {{1, "time_zone", "string"}}},
              {"GetTimeZoneResponse", {{1, "time_zone", "string"}}},
              {"ShutdownRequest", {{1, "action", "ShutdownRequest.Action"}}},
              {"BootOption", {{1, "type", "BootOption.BootOptionType"}}},
          },
      .services =
          {
              {"BoxService",
               {{"QueryInfo", "google.protobuf.Empty", "BoxInfo", Kind::Unary},
                {"ChangeDisplayName", "ChangeDisplayNameRequest", "google.protobuf.Empty", Kind::Unary},
                {"ChangePowerLed", "ChangePowerLedRequest", "google.protobuf.Empty", Kind::Unary},
                {"ChangeTimeZone", "ChangeTimeZoneRequest", "google.protobuf.Empty", Kind::Unary},
                {"GetTimeZone", "google.protobuf.Empty", "GetTimeZoneResponse", Kind::Unary},
                {"SetBootOption", "BootOption", "google.protobuf.Empty", Kind::Unary},
                {"Shutdown", "ShutdownRequest", "google.protobuf.Empty", Kind::Unary}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_common_2fbox_2eproto),
  });
}

}  // namespace
