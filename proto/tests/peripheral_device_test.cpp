/*
 * Pins down common/peripheral_device.proto, the definitions for listing, mounting, unmounting and
 * powering off disks and remote shares. A single test hands ExpectFile a literal table of the
 * whole file along with the generated raw descriptor. The table and the definition have to change
 * together, and the totals test counts the same messages, fields and methods once more.
 */
#include <gtest/gtest.h>

#include "common/peripheral_device.pb.h"
#include "descriptor_expect.h"

namespace {

using protocheck::Kind;

// Stored values of the scontext option: a one-element permission list kept unpacked (tag 08 and the number).
constexpr std::string_view kUserDocument = "08 00";

// DeviceChanged and MountArchive are the two server streams among the eight methods; a call to
// either can deliver many Empty messages, so the kind matters although the response type carries
// no data. MountDisk alone has scontext bytes. Its permission is USER_DOCUMENT, number 0, and the
// 00 is really stored: an element of a repeated field is written even when it is zero, unlike a
// plain field without presence.
TEST(PeripheralDeviceServiceDefinitions, RegisteredDescriptorMatches) {
  // The fourth string in the UmountFilesystemRequest rows names the oneof that holds the field:
  // uuid and mountpoint share target, so setting one clears the other. Similar fields differ in
  // type between messages and must not be aligned by analogy. In Filesystem, fstype is a string
  // and size a uint64; in RemoteFilesystem, fstype is the FsType enum and size a string.
  protocheck::ExpectFile({
      .path = "common/peripheral_device.proto",
      .package = "cloud.vorrel.apis.common",
      .imports = {"common/security_context.proto", "google/protobuf/empty.proto"},
      .enums =
          {
              {"FsType", {{"SAMBA", 0}, {"NFS", 1}, {"WEBDAV", 2}}},
          },
      .messages =
          {
              {"MountArchiveRequest", {{1, "src_path", "string"}, {2, "mountpoint", "string"}}},
              {"ListFilesystemsReply",
               {{1, "umounted", "repeated Filesystem"}, {2, "mounted", "repeated Filesystem"}}},
              {"Filesystem",
               {{1, "source", "string"},
                {2, "fstype", "string"},
                {3, "name", "string"},
                {4, "size", "uint64"},
                {5, "uuid", "optional string"},
                {6, "mountpoint", "optional string"},
                {7, "ro", "optional bool"},
                {8, "usedSize", "optional uint64"},
                {9, "iscsi_info", "optional ISCSIDeviceInfo"}}},
              {"ISCSIDeviceInfo",
               {{1, "address", "string"},
                {2, "IQN", "string"},
                {3, "lun", "string"},
                {4, "partion", "optional string"}}},
              {"ListRemoteFilesystemReply", {{1, "fs", "repeated RemoteFilesystem"}}},
              {"RemoteFilesystem",
               {{1, "source", "string"},
                {2, "fstype", "FsType"},
                {3, "name", "string"},
                {4, "size", "string"},
                {5, "path", "string"},
                {6, "mountpoint", "string"},
                {7, "connected", "bool"}}},
              {"MountDiskRequest", {{1, "uuid", "string"}, {2, "source", "string"}}},
              {"MountRemoteDiskRequest",
               {{1, "host", "string"},
                {2, "path", "string"},
                {3, "fstype", "FsType"},
                {4, "mountpoint", "string"},
                {5, "port", "string"},
                {6, "options", "string"},
                {7, "username", "string"},
                {8, "password", "string"}}},
              {"MountRemoteDiskResp",
               {{1, "success", "bool"}, {2, "key", "repeated string"}, {3, "msg", "string"}}},
              {"UmountFilesystemRequest",
               {{1, "uuid", "string", "target"}, {2, "mountpoint", "string", "target"}}},
              {"PowerOffDiskRequest", {{1, "source", "string"}}},
          },
      .services =
          {
              {"PeripheralDeviceService",
               {{"DeviceChanged", "google.protobuf.Empty", "google.protobuf.Empty", Kind::ServerStream},
                {"ListFilesystems", "google.protobuf.Empty", "ListFilesystemsReply", Kind::Unary},
                {"ListRemoteFilesystems", "google.protobuf.Empty", "ListRemoteFilesystemReply", Kind::Unary},
                {"MountDisk", "MountDiskRequest", "google.protobuf.Empty", Kind::Unary, false, kUserDocument},
                {"MountRemoteDisk", "MountRemoteDiskRequest", "MountRemoteDiskResp", Kind::Unary},
                {"UmountFilesystem", "UmountFilesystemRequest", "google.protobuf.Empty", Kind::Unary},
                {"MountArchive", "MountArchiveRequest", "google.protobuf.Empty", Kind::ServerStream},
                {"PowerOffDisk", "PowerOffDiskRequest", "google.protobuf.Empty", Kind::Unary}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_common_2fperipheral_5fdevice_2eproto),
  });
}

}  // namespace
