/*
 * Holds the expected shape of sys/network_manager.proto, from enums and messages through to the
 * NetworkManager service, and submits it to ExpectFile beside the descriptor table generated for
 * the same file. The path, the included header and the raw symbol all have to refer to that one
 * schema. All ten methods are listed as unary, so turning one into a stream means changing its
 * Kind here too.
 */
#include <gtest/gtest.h>

#include "descriptor_expect.h"
#include "sys/network_manager.pb.h"

namespace {

using protocheck::Kind;

// Protobuf scopes enum values beside their enum rather than inside it, which shapes the names
// below. The top-level enums prefix their values with the enum name, whereas None, Portal,
// Limited, Full and Unknown can appear twice because one Connectivity enum sits inside
// ConnectivityReply and the other inside GetConnectivityReply. Moving both to package level with
// these short names would make them collide.
TEST(NetworkManagerDefinitions, RegisteredDescriptorMatches) {
  // Field numbers are not always ascending or contiguous: frequency is 9 but sits before security
  // at 4, link_speed is 5 ahead of info at 4, WifiConnectTempInfo jumps from 2 to 5, and
  // NmcliCallRequest starts at 2. Do not tidy them, since the number forms the wire tag: frequency
  // is 9 * 8 + 0 = 72, and renumbering it would stop existing peers from recognising it. The
  // optional label marks fields whose absence can be told from zero, so a WifiConnectInfo without
  // key_mgmt differs from one set to KeyMgmtNone, while WifiConfigInfo carries key_mgmt without
  // that label.
  protocheck::ExpectFile({
      .path = "sys/network_manager.proto",
      .package = "cloud.vorrel.apis.sys",
      .imports = {"google/protobuf/empty.proto"},
      .enums =
          {
              {"NetworkDeviceStatus",
               {{"NetworkDeviceStatusUnavailable", 0},
                {"NetworkDeviceStatusDisconnected", 1},
                {"NetworkDeviceStatusConnecting", 2},
                {"NetworkDeviceStatusConnected", 3},
                {"NetworkDeviceStatusDisconnecting", 4},
                {"NetworkDeviceStatusDisabled", 5}}},
              {"KeyMgmt", {{"KeyMgmtNone", 0}, {"KeyMgmtWEP", 1}, {"KeyMgmtWPA_PSK", 2}, {"KeyMgmtSAE", 3}}},
              {"WifiConnectResult",
               {{"WifiConnectResultSuccess", 0},
                {"WifiConnectResultNoSuchBssid", 1},
                {"WifiConnectResultWrongPassword", 2},
                {"WifiConnectResultUnknownError", 3}}},
              {"ConnectivityReply.Connectivity",
               {{"None", 0}, {"Portal", 1}, {"Limited", 2}, {"Full", 3}, {"Unknown", 4}}},
              {"GetConnectivityReply.Connectivity",
               {{"None", 0}, {"Portal", 1}, {"Limited", 2}, {"Full", 3}, {"Unknown", 4}}},
          },
      .messages =
          {
              {"AccessPointInfo",
               {{1, "bssid", "string"},
                {2, "ssid", "string"},
                {3, "signal", "int32"},
                {9, "frequency", "int32"},
                {4, "security", "bool"},
                {5, "connected", "bool"},
                {6, "saved", "bool"},
                {7, "auto_connected", "bool"},
                {8, "bssid_locked", "bool"}}},
              {"AccessPointInfoList", {{1, "list", "repeated AccessPointInfo"}}},
              {"NetworkDeviceStatusInfo",
               {{1, "hasInternet", "bool"},
                {2, "WiredDevice", "NetworkDeviceStatus"},
                {3, "WirelessDevice", "NetworkDeviceStatus"},
                {5, "link_speed", "int64"},
                {4, "info", "optional AccessPointInfo"}}},
              {"WifiConnectInfo",
               {{1, "bssid", "string"},
                {2, "ssid", "string"},
                {3, "password", "string"},
                {4, "key_mgmt", "optional KeyMgmt"},
                {5, "timeout", "optional int64"}}},
              {"WifiConnectTempInfo",
               {{1, "bssid", "string"}, {2, "fallback_bssid", "string"}, {5, "duration", "int64"}}},
              {"WifiForgetInfo", {{1, "ssid", "string"}}},
              {"WifiConfigInfo",
               {{1, "ssid", "string"}, {2, "password", "string"}, {3, "key_mgmt", "KeyMgmt"}}},
              {"WifiConnectReply", {{1, "result", "WifiConnectResult"}}},
              {"ConnectivityRequest", {{1, "url", "string"}}},
              {"ConnectivityReply", {{1, "connectivity", "ConnectivityReply.Connectivity"}}},
              {"GetConnectivityReply", {{1, "connectivity", "GetConnectivityReply.Connectivity"}}},
              {"NmcliCallRequest",
               {{2, "args", "repeated string"}, {3, "uploads", "repeated NmcliCallRequest.Upload"}}},
              {"NmcliCallRequest.Upload", {{1, "filename", "string"}, {2, "content", "bytes"}}},
              {"NmcliCallReply", {{1, "out", "string"}}},
          },
      .services =
          {
              {"NetworkManager",
               {{"Status", "google.protobuf.Empty", "NetworkDeviceStatusInfo", Kind::Unary},
                {"WifiScan", "google.protobuf.Empty", "google.protobuf.Empty", Kind::Unary},
                {"WifiList", "google.protobuf.Empty", "AccessPointInfoList", Kind::Unary},
                {"WifiConnect", "WifiConnectInfo", "WifiConnectReply", Kind::Unary},
                {"WifiConnectTemp", "WifiConnectTempInfo", "WifiConnectReply", Kind::Unary},
                {"WifiForget", "WifiForgetInfo", "google.protobuf.Empty", Kind::Unary},
                {"WifiConfigAdd", "WifiConfigInfo", "WifiConnectReply", Kind::Unary},
                {"GetConnectivity", "google.protobuf.Empty", "GetConnectivityReply", Kind::Unary},
                {"Connectivity", "ConnectivityRequest", "ConnectivityReply", Kind::Unary},
                {"NmcliCall", "NmcliCallRequest", "NmcliCallReply", Kind::Unary}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_sys_2fnetwork_5fmanager_2eproto),
  });
}

}  // namespace
