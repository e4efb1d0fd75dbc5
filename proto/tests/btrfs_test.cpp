/*
 * Compares the registered descriptor of sys/btrfs.proto, and the descriptor bytes stored with it,
 * with a literal table through ExpectFile.
 */
#include <gtest/gtest.h>

#include "descriptor_expect.h"
#include "sys/btrfs.pb.h"

namespace {

using protocheck::Kind;

// Entries are matched in declaration order, so reordering messages, fields or operations in the
// definition fails the test even when numbers and types stay the same.
TEST(BtrfsUtilDefinitions, RegisteredDescriptorMatches) {
  // "repeated string" is definition syntax that the checker splits into label and type. No entry
  // sets an option, so an option set on a listed message or operation is reported as a difference.
  protocheck::ExpectFile({
      .path = "sys/btrfs.proto",
      .package = "cloud.vorrel.apis.sys",
      .imports = {"google/protobuf/empty.proto"},
      .messages =
          {
              {"BtrfsSubvolCreateRequest", {{1, "path", "string"}, {2, "force", "bool"}}},
              {"BtrfsSubvolInfoRequest", {{1, "path", "string"}}},
              {"BtrfsSubvolInfoResponse", {{1, "uuid", "string"}, {2, "gen", "uint64"}}},
              {"BtrfsSubvolFindNewRequest", {{1, "path", "string"}, {2, "gen", "uint64"}}},
              {"BtrfsSubvolFindNewResponse", {{1, "files", "repeated string"}, {2, "gen", "uint64"}}},
              {"BtrfsRenameRequest",
               {{1, "src_path", "string"}, {2, "dest_path", "string"}, {3, "reflink", "bool"}}},
          },
      .services =
          {
              {"BtrfsUtil",
               {{"SubvolCreate", "BtrfsSubvolCreateRequest", "google.protobuf.Empty", Kind::Unary},
                {"SubvolInfo", "BtrfsSubvolInfoRequest", "BtrfsSubvolInfoResponse", Kind::Unary},
                {"SubvolFindNew", "BtrfsSubvolFindNewRequest", "BtrfsSubvolFindNewResponse", Kind::Unary},
                {"Rename", "BtrfsRenameRequest", "google.protobuf.Empty", Kind::Unary}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_sys_2fbtrfs_2eproto),
  });
}

}  // namespace
