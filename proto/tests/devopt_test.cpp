/*
 * Compares the registered definition of sys/devopt.proto with a table of two messages and one
 * service of two unary operations.
 */
#include <gtest/gtest.h>

#include "descriptor_expect.h"
#include "sys/devopt.pb.h"

namespace {

using protocheck::Kind;

TEST(DevOptDefinitions, RegisteredDescriptorMatches) {
  // The table sets no enums, so the file must declare none. In the symbol passed to RawDescriptor,
  // _2f and _2e are the hex codes of the slash and the dot in the path.
  protocheck::ExpectFile({
      .path = "sys/devopt.proto",
      .package = "cloud.vorrel.apis.sys",
      .imports = {"google/protobuf/empty.proto"},
      .messages =
          {
              {"SshdEnableRequest",
               {{1, "enable", "bool"}, {2, "password", "string"}, {3, "password_is_public_key", "bool"}}},
              {"EnableSshdResponse", {{1, "enabled", "bool"}}},
          },
      .services =
          {
              {"DevOptService",
               {{"SshdEnable", "SshdEnableRequest", "google.protobuf.Empty", Kind::Unary},
                {"SshdEnabled", "google.protobuf.Empty", "EnableSshdResponse", Kind::Unary}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_sys_2fdevopt_2eproto),
  });
}

}  // namespace
