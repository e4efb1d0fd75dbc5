/*
 * Checks the generated descriptor of sys/ingress.proto against a literal table of its messages and
 * services, passed to protocheck::ExpectFile in a single call.
 */
#include <gtest/gtest.h>

#include "descriptor_expect.h"
#include "sys/ingress.pb.h"

namespace {

using protocheck::Kind;

// SetAppAccessPolicy and QueryAppAccessPolicy take the same request type, so a field added for one
// also reaches the other.
TEST(IngressDefinitions, RegisteredDescriptorMatches) {
  // No enums are listed, so that member keeps its default. The word optional on no_limit records
  // explicit presence: a value of false that was set is written to the wire and stays distinct
  // from one never set.
  protocheck::ExpectFile({
      .path = "sys/ingress.proto",
      .package = "cloud.vorrel.apis.sys",
      .imports = {"google/protobuf/empty.proto"},
      .messages =
          {
              {"AppAccessPolicyRequest", {{1, "uid", "string"}, {2, "policy", "AppAccessPolicy"}}},
              {"AppAccessPolicy",
               {{1, "no_limit", "optional bool"}, {2, "allow_access_appids", "repeated string"}}},
              {"IngressAppLastAccessTimeRequest", {{1, "AppId", "string"}}},
              {"IngressAppLastAccessTimeResponse", {{1, "UnixTime", "int64"}}},
              {"SubscribeEventRequest"},
              {"SubscribeEventResponse"},
          },
      .services =
          {
              {"AccessControlerService",
               {{"SetAppAccessPolicy", "AppAccessPolicyRequest", "google.protobuf.Empty", Kind::Unary},
                {"QueryAppAccessPolicy", "AppAccessPolicyRequest", "AppAccessPolicy", Kind::Unary},
                {"GetAppLastAccessTime", "IngressAppLastAccessTimeRequest",
                 "IngressAppLastAccessTimeResponse", Kind::Unary}}},
              {"UserSessionService",
               {{"SubscribeEvent", "SubscribeEventRequest", "SubscribeEventResponse", Kind::ServerStream}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_sys_2fingress_2eproto),
  });
}

}  // namespace
