/*
 * Checks the registered descriptor of common/browseronly.proto against a literal table by way of
 * ExpectFile, both as built in the generated pool and as stored in the generated code.
 */
#include <gtest/gtest.h>

#include "common/browseronly.pb.h"
#include "descriptor_expect.h"

namespace {

using protocheck::Kind;

// No enums are listed, which is itself a check: an enum added at file level or inside a message
// makes the test fail.
TEST(BrowserOnlyProxyDefinitions, RegisteredDescriptorMatches) {
  // Types from other packages, such as google.protobuf.Timestamp, need their full name, while
  // local ones go without the package. PairAllDevices streams only its replies, hence
  // Kind::ServerStream.
  protocheck::ExpectFile({
      .path = "common/browseronly.proto",
      .package = "cloud.vorrel.apis.common",
      .imports = {"google/protobuf/empty.proto", "google/protobuf/timestamp.proto"},
      .messages =
          {
              {"APIServerInfo", {{1, "frontend_version", "string"}, {2, "backend_version", "string"}}},
              {"SessionInfo",
               {{1, "uid", "string"}, {2, "device_id", "string"}, {3, "when", "google.protobuf.Timestamp"}}},
              {"AppInfo",
               {{1, "box_id", "string"},
                {2, "app_id", "string"},
                {3, "app_domain", "string"},
                {4, "http_api_proxy_path", "string"}}},
          },
      .services =
          {
              {"BrowserOnlyProxy",
               {{"QuerySessionInfo", "google.protobuf.Empty", "SessionInfo", Kind::Unary},
                {"QueryAppInfo", "google.protobuf.Empty", "AppInfo", Kind::Unary},
                {"PairAllDevices", "google.protobuf.Empty", "google.protobuf.Empty", Kind::ServerStream},
                {"QueryAPIServerInfo", "google.protobuf.Empty", "APIServerInfo", Kind::Unary}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_common_2fbrowseronly_2eproto),
  });
}

}  // namespace
