// The registered descriptors of the base-OS definition files, field by field.
#include <gtest/gtest.h>

#include "baseos/driver.pb.h"
#include "baseos/fault-fix.pb.h"
#include "baseos/osupgrader.pb.h"
#include "baseos/power.pb.h"
#include "baseos/zserver.pb.h"
#include "descriptor_expect.h"

namespace {

using protocheck::Kind;

// The whole expected schema is one value, built in place and passed to the checker; no message is
// created or sent. Types of the same package are written by their short name, imported ones in
// full, such as google.protobuf.Empty, and an enum inside a message carries the message's name, as
// in CorvaneRequest.LocationType. Spellings such as Unkonwn and ChangeRoleReqeust are part of the
// schema: correcting one only here would make the expectation differ from the definition.
TEST(ZPortalDefinitions, RegisteredDescriptorMatches) {
  // Protobuf's binary format identifies a field by its number, so the gaps matter as much as the
  // entries: RegisterBoxServiceRequest has no 5, QueryBoxServicePeerCredResponse no 2, and Device
  // goes from 2 to 6. Closing a gap by renumbering would make peers built from the older schema
  // misread the data. ResetPasswordRequest also passes a separate list holding 2, the number its
  // fields leave out. An entry with only a name, such as ResetZServerReply, expects no fields.
  // RegisterBoxService is the one call here that states its kind, a server stream.
  protocheck::ExpectFile({
      .path = "baseos/zserver.proto",
      .package = "cloud.vorrel.apis.sys",
      .imports = {"google/protobuf/timestamp.proto", "google/protobuf/empty.proto"},
      .enums =
          {
              {"DialerRole", {{"GUEST_USER", 0}, {"NORMAL_USER", 1}, {"ADMIN_USER", 2}}},
              {"Role", {{"NORMAL", 0}, {"ADMIN", 1}}},
              {"CorvaneRequest.LocationType", {{"Unkonwn", 0}, {"Local", 1}, {"Remote", 2}}},
              {"ChangeTrustEndDeviceRequest.Action", {{"Add", 0}, {"Del", 1}}},
          },
      .messages =
          {
              {"RegisterBoxServiceRequest",
               {{1, "service_name", "string"},
                {2, "service_network", "string"},
                {3, "service_address", "string"},
                {4, "description", "string"},
                {6, "extra_info", "string"},
                {7, "require_dialer_role", "DialerRole"},
                {8, "require_trust_dev", "bool"}}},
              {"RegisterBoxServiceReply"},
              {"EmitBoxServiceChangedRequest", {{1, "service_name", "string"}}},
              {"QueryBoxServicePeerCredRequest",
               {{1, "remote_addr", "string"}, {2, "local_addr", "string"}, {3, "protocol", "string"}}},
              {"QueryBoxServicePeerCredResponse",
               {{1, "uid", "string"},
                {3, "device_version", "string"},
                {4, "virtual_ip", "string"},
                {5, "peer_id", "string"},
                {6, "is_logined", "bool"},
                {7, "is_trust_dev", "bool"}}},
              {"CorvaneRequest",
               {{1, "location_type", "CorvaneRequest.LocationType"}, {2, "target", "string"}}},
              {"CorvaneReply", {{1, "server_url", "string"}}},
              {"ListUsersReply", {{1, "uids", "repeated string"}}},
              {"ZServerInfo",
               {{1, "origin_server", "string"},
                {2, "virtual_ip", "string"},
                {3, "box_id", "string"},
                {4, "box_name", "string"},
                {5, "box_domain", "string"},
                {6, "relay_server", "string"}}},
              {"Device",
               {{1, "peer_id", "string"},
                {2, "is_online", "bool"},
                {6, "binding_time", "google.protobuf.Timestamp"}}},
              {"ListEndDeviceRequest", {{1, "uid", "string"}}},
              {"ListEndDeviceReply", {{1, "devices", "repeated Device"}}},
              {"UserID", {{1, "uid", "string"}}},
              {"ChangeRoleReqeust", {{1, "uid", "string"}, {2, "role", "Role"}}},
              {"QueryRoleReply", {{1, "uid", "string"}, {2, "role", "Role"}}},
              {"ResetPasswordRequest", {{1, "uid", "string"}, {3, "new_password", "string"}}, {2}},
              {"DeleteUserRequest", {{1, "uid", "string"}}},
              {"CreateUserRequest", {{1, "uid", "string"}, {2, "password", "string"}, {3, "role", "Role"}}},
              {"CheckPasswordRequest", {{1, "uid", "string"}, {2, "password", "string"}}},
              {"ChangeTrustEndDeviceRequest",
               {{1, "uid", "string"},
                {2, "cid", "string"},
                {3, "action", "ChangeTrustEndDeviceRequest.Action"}}},
              {"ChangeTrustEndDeviceReply"},
              {"SetupZServerRequest",
               {{1, "origin_server", "string"},
                {2, "box_name", "string"},
                {3, "username", "string"},
                {4, "password", "string"}}},
              {"SetupZServerReply", {{1, "ok", "bool"}, {2, "reason", "string"}}},
              {"ResetZServerRequest", {{1, "origin_server", "string"}}},
              {"ResetZServerReply"},
              {"PeersInfo", {{1, "peer_info", "string"}}},
              {"GetPasswordHashRequest", {{1, "uid", "string"}}},
              {"GetPasswordHashResponse", {{1, "password_hash", "string"}}},
              {"SetPasswordHashRequest", {{1, "uid", "string"}, {2, "password_hash", "string"}}},
              {"SetRelayRequest", {{1, "relay_address", "string"}}},
          },
      .services =
          {
              {"ZPortalSys",
               {
                   {"QueryZServerInfo", "google.protobuf.Empty", "ZServerInfo"},
                   {"ListUsers", "google.protobuf.Empty", "ListUsersReply"},
                   {"CreateUser", "CreateUserRequest", "google.protobuf.Empty"},
                   {"DeleteUser", "DeleteUserRequest", "google.protobuf.Empty"},
                   {"ResetPassword", "ResetPasswordRequest", "google.protobuf.Empty"},
                   {"CheckPassword", "CheckPasswordRequest", "google.protobuf.Empty"},
                   {"GetPasswordHash", "GetPasswordHashRequest", "GetPasswordHashResponse"},
                   {"SetPasswordHash", "SetPasswordHashRequest", "google.protobuf.Empty"},
                   {"QueryRole", "UserID", "QueryRoleReply"},
                   {"ChangeRole", "ChangeRoleReqeust", "google.protobuf.Empty"},
                   {"ChangeTrustEndDevice", "ChangeTrustEndDeviceRequest", "ChangeTrustEndDeviceReply"},
                   {"ListEndDevices", "ListEndDeviceRequest", "ListEndDeviceReply"},
                   {"Corvane", "CorvaneRequest", "CorvaneReply"},
                   {"SetupZServer", "SetupZServerRequest", "SetupZServerReply"},
                   {"ResetZServer", "ResetZServerRequest", "ResetZServerReply"},
                   {"RegisterBoxService", "RegisterBoxServiceRequest", "RegisterBoxServiceReply",
                    Kind::ServerStream},
                   {"EmitBoxServiceChanged", "EmitBoxServiceChangedRequest", "google.protobuf.Empty"},
                   {"QueryBoxServicePeerCred", "QueryBoxServicePeerCredRequest",
                    "QueryBoxServicePeerCredResponse"},
                   {"SetRelay", "SetRelayRequest", "google.protobuf.Empty"},
                   {"DumpPeers", "google.protobuf.Empty", "PeersInfo"},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_baseos_2fzserver_2eproto),
  });
}

// This file shares the package cloud.vorrel.boxservice.daemon with the fault-fix, osupgrader and
// power definitions. Protobuf does not allow two top-level types of one full name in a pool, so a
// new message here must not reuse a name from those files. Method names are scoped to their
// service, which is why DriverService and OSUpgraderService can both have GetInfo.
TEST(DriverDefinitions, RegisteredDescriptorMatches) {
  // DriverFanMode goes from 2 to 4, so 3 has no name and the values cannot be taken from the order
  // of the list. The enum is used both in DriverStatus and in DriverSetFanRequest, so changing a
  // value affects what is reported and what is requested. A repeated field has the word in front
  // of its type, as in "repeated int32". DriverPled serves as the reply of GetPled and as the
  // request of SetPled, so a field added for one appears in the other.
  protocheck::ExpectFile({
      .path = "baseos/driver.proto",
      .package = "cloud.vorrel.boxservice.daemon",
      .imports = {"google/protobuf/empty.proto"},
      .enums =
          {
              {"DriverFanMode",
               {{"manual", 0}, {"thermal_cruise", 1}, {"speed_cruise", 2}, {"smart_fan", 4}}},
          },
      .messages =
          {
              {"DriverInfo",
               {{1, "valid", "bool"},
                {2, "board_vendor", "string"},
                {3, "board_name", "string"},
                {4, "chip_id", "int32"},
                {5, "bsid", "string"}}},
              {"DriverCoreTemp", {{1, "label", "string"}, {2, "temp", "int32"}}},
              {"DriverStatus",
               {{1, "core_temp", "repeated DriverCoreTemp"},
                {2, "fan_mode", "DriverFanMode"},
                {3, "fan_mode_string", "string"},
                {4, "fan_control_method", "int32"},
                {5, "fan_count", "int32"},
                {6, "fan_rpm", "int32"},
                {7, "fan_period", "int32"},
                {8, "wlan_enabled", "bool"},
                {9, "button_switch", "bool"},
                {10, "led_on", "bool"},
                {11, "pled", "repeated int32"}}},
              {"DriverSetWifiRequest", {{1, "enabled", "bool"}}},
              {"DriverSetFanRequest", {{1, "fan_mode", "DriverFanMode"}, {2, "fan_period", "int32"}}},
              {"DriverPled", {{1, "pled", "repeated int32"}}},
          },
      .services =
          {
              {"DriverService",
               {
                   {"GetInfo", "google.protobuf.Empty", "DriverInfo"},
                   {"GetStatus", "google.protobuf.Empty", "DriverStatus"},
                   {"SetWifi", "DriverSetWifiRequest", "google.protobuf.Empty"},
                   {"SetFan", "DriverSetFanRequest", "google.protobuf.Empty"},
                   {"GetPled", "google.protobuf.Empty", "DriverPled"},
                   {"SetPled", "DriverPled", "google.protobuf.Empty"},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_baseos_2fdriver_2eproto),
  });
}

// The name of the generated table follows from the file's path, with each character that an
// identifier cannot hold written as an underscore and its hexadecimal code: in
// baseos/fault-fix.proto the slash becomes _2f, the hyphen _2d and the dot _2e. Renaming or moving
// the proto file therefore changes the path, the include and this symbol together.
TEST(FaultFixDefinitions, RegisteredDescriptorMatches) {
  // BOOT_OPTION_NONE has the value 0, which is also what a reader gets when the type field was not
  // sent, so an empty BootOption asks for none of the other four options. The enum is nested,
  // hence the prefix BootOption in both its own entry and the field's type. UploadLog answers with
  // an int64 id, while SetBootOption returns an empty message and can report failure only through
  // the call's status.
  protocheck::ExpectFile({
      .path = "baseos/fault-fix.proto",
      .package = "cloud.vorrel.boxservice.daemon",
      .imports = {"google/protobuf/empty.proto"},
      .enums =
          {
              {"BootOption.BootOptionType",
               {{"BOOT_OPTION_NONE", 0},
                {"BOOT_OPTION_ROLLBACK", 1},
                {"BOOT_OPTION_RESET", 2},
                {"BOOT_OPTION_FACTORY_RESET", 3},
                {"BOOT_OPTION_BACKUP_RESTORE", 4}}},
          },
      .messages =
          {
              {"BootOption", {{1, "type", "BootOption.BootOptionType"}}},
              {"UploadLogOption", {{1, "url", "string"}}},
              {"UploadLogId", {{1, "id", "int64"}}},
          },
      .services =
          {
              {"FaultFixService",
               {
                   {"SetBootOption", "BootOption", "google.protobuf.Empty"},
                   {"UploadLog", "UploadLogOption", "UploadLogId"},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_baseos_2ffault_2dfix_2eproto),
  });
}

// OSUpgraderDownloadEntry appears in the request and again in OSUpgraderInfo, so a change to its
// fields reaches both directions. Download, PauseDownload and Install return nothing; state,
// progress and error text are available through GetInfo alone.
TEST(OSUpgraderDefinitions, RegisteredDescriptorMatches) {
  // Size, download_complete and download_total are int64, since an int32 ends at 2,147,483,647 and
  // a larger image would not fit. Protobuf encodes int32 and int64 alike, so narrowing one would
  // not fail to decode but would cut large values; the type written here is what records the
  // width. IDLE is 0 and so is also the state read when the field is absent.
  protocheck::ExpectFile({
      .path = "baseos/osupgrader.proto",
      .package = "cloud.vorrel.boxservice.daemon",
      .imports = {"google/protobuf/empty.proto"},
      .enums =
          {
              {"OSUpgraderInfo.State",
               {{"IDLE", 0},
                {"DOWNLOADING", 1},
                {"DOWNLOAD_PAUSED", 2},
                {"DOWNLOAD_COMPLETED", 3},
                {"INSTALLING", 4},
                {"ERROR", 5}}},
          },
      .messages =
          {
              {"OSUpgraderDownloadEntry",
               {{1, "url", "string"}, {2, "size", "int64"}, {3, "hash", "string"}}},
              {"OSUpgraderDownloadRequest",
               {{1, "version", "string"}, {2, "entries", "repeated OSUpgraderDownloadEntry"}}},
              {"OSUpgraderInfo",
               {{1, "state", "OSUpgraderInfo.State"},
                {2, "current_version", "string"},
                {3, "download_version", "string"},
                {4, "download_complete", "int64"},
                {5, "download_total", "int64"},
                {6, "download_entries", "repeated OSUpgraderDownloadEntry"},
                {7, "error", "string"}}},
          },
      .services =
          {
              {"OSUpgraderService",
               {
                   {"Download", "OSUpgraderDownloadRequest", "google.protobuf.Empty"},
                   {"PauseDownload", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"Install", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"GetInfo", "google.protobuf.Empty", "OSUpgraderInfo"},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_baseos_2fosupgrader_2eproto),
  });
}

// The smallest of the definitions: one request, one enum and one call. The import is needed only
// for the empty reply of Shutdown, so it would go if that reply became a message of its own.
TEST(PowerDefinitions, RegisteredDescriptorMatches) {
  // Poweroff has the value 0, so a ShutdownRequest with no action set reads as Poweroff, and a
  // caller who wants a restart must send 1 or 2. Giving 0 to another action would change the
  // meaning of such empty requests as well as of those sent by older callers.
  protocheck::ExpectFile({
      .path = "baseos/power.proto",
      .package = "cloud.vorrel.boxservice.daemon",
      .imports = {"google/protobuf/empty.proto"},
      .enums =
          {
              {"ShutdownRequest.Action", {{"Poweroff", 0}, {"Reboot", 1}, {"SoftReboot", 2}}},
          },
      .messages =
          {
              {"ShutdownRequest", {{1, "action", "ShutdownRequest.Action"}}},
          },
      .services =
          {
              {"PowerService",
               {
                   {"Shutdown", "ShutdownRequest", "google.protobuf.Empty"},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_baseos_2fpower_2eproto),
  });
}

}  // namespace
