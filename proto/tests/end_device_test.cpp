/*
 * Compares the registered definition of common/end_device.proto with a table of its messages and
 * its one service, including the user-class option that two of the three operations carry.
 */
#include <gtest/gtest.h>

#include "common/end_device.pb.h"
#include "descriptor_expect.h"

namespace {

using protocheck::Kind;

// Stored values of the scontext option: a user class as tag 10 and the class.
constexpr std::string_view kTargetUser = "10 03";

TEST(EndDeviceServiceDefinitions, RegisteredDescriptorMatches) {
  // Field names are compared as spelled, and the JSON name follows from them: time_zone gives
  // timeZone. The word optional on is_wifi demands presence, yet its oneof stays empty because
  // only declared oneofs are listed. The false before kTargetUser fills the deprecated member so
  // that the option bytes land in scontext. In those bytes, hex 10 is field 2 as a varint (2 * 8 +
  // 0) and 03 is its value. ListEndDevices leaves both out, so it must have no option.
  protocheck::ExpectFile({
      .path = "common/end_device.proto",
      .package = "cloud.vorrel.apis.common",
      .imports = {"google/protobuf/empty.proto", "google/protobuf/timestamp.proto",
                  "common/security_context.proto"},
      .messages =
          {
              {"EndDevice",
               {{1, "avoid_use_this_peer_id", "string"},
                {2, "is_online", "bool"},
                {3, "device_api_url", "string"},
                {4, "unique_deivce_id", "string"},
                {5, "model", "string"},
                {6, "name", "string"},
                {7, "binding_time", "google.protobuf.Timestamp"},
                {8, "is_mobile", "bool"},
                {9, "is_tv", "bool"},
                {10, "login_time", "google.protobuf.Timestamp"},
                {11, "lang", "string"},
                {12, "time_zone", "string"},
                {13, "is_wifi", "optional bool"},
                {14, "remark_name", "string"}}},
              {"ListEndDeviceRequest", {{1, "uid", "string"}}},
              {"ListEndDeviceReply", {{1, "devices", "repeated EndDevice"}}},
              {"RemoveEndDeviceRequest", {{1, "uid", "string"}, {2, "unique_deivce_id", "string"}}},
              {"SetDeviceRemarkNameRequest",
               {{1, "uid", "string"}, {2, "unique_device_id", "string"}, {3, "remark_name", "string"}}},
          },
      .services =
          {
              {"EndDeviceService",
               {{"ListEndDevices", "ListEndDeviceRequest", "ListEndDeviceReply", Kind::Unary},
                {"RemoveEndDevice", "RemoveEndDeviceRequest", "google.protobuf.Empty", Kind::Unary, false,
                 kTargetUser},
                {"SetDeviceRemarkName", "SetDeviceRemarkNameRequest", "google.protobuf.Empty", Kind::Unary,
                 false, kTargetUser}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_common_2fend_5fdevice_2eproto),
  });
}

}  // namespace
