/*
 * States by hand the schema expected of sys/version.proto, a single string field numbered 1 and
 * one unary method that takes Empty, and hands it to protocheck::ExpectFile together with the
 * generated raw descriptor.
 */
#include <gtest/gtest.h>

#include "descriptor_expect.h"
#include "sys/version.pb.h"

namespace {

using protocheck::Kind;

TEST(VersionInfoDefinitions, RegisteredDescriptorMatches) {
  protocheck::ExpectFile({
      .path = "sys/version.proto",
      .package = "cloud.vorrel.apis.sys",
      .imports = {"google/protobuf/empty.proto"},
      .messages =
          {
              {"VersionInfo", {{1, "version", "string"}}},
          },
      .services =
          {
              {"VersionInfoService", {{"Get", "google.protobuf.Empty", "VersionInfo", Kind::Unary}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_sys_2fversion_2eproto),
  });
}

}  // namespace
