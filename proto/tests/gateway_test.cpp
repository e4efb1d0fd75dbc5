/*
 * Compares the registered definition of common/gateway.proto with a table of two enums, five
 * messages and one service of three unary operations.
 */
#include <gtest/gtest.h>

#include "common/gateway.pb.h"
#include "descriptor_expect.h"

namespace {

using protocheck::Kind;

TEST(GatewayDefinitions, RegisteredDescriptorMatches) {
  // Enums and messages are separate lists, each in its own declaration order, so moving an enum
  // past a message in the definition changes nothing here, while swapping two enums does.
  // ServiceInfo names both enums relative to the package. JSON names follow the underscores alone:
  // auth_headername becomes authHeadername, and appid_key becomes appidKey.
  protocheck::ExpectFile({
      .path = "common/gateway.proto",
      .package = "cloud.vorrel.apis.common",
      .imports = {"google/protobuf/empty.proto"},
      .enums =
          {
              {"TransportType", {{"TCP", 0}, {"InProcess", 1}, {"UnixSocket", 2}}},
              {"ServiceType", {{"GRPC", 0}, {"HTTP", 1}}},
          },
      .messages =
          {
              {"GatewayInfo", {{1, "base_domain", "string"}, {2, "port", "string"}, {3, "is_tls", "bool"}}},
              {"ServiceInfo",
               {{1, "service_type", "ServiceType"},
                {2, "service_name", "string"},
                {3, "transport_type", "TransportType"},
                {4, "service_addr", "string"}}},
              {"RegisterReply",
               {{1, "is_ok", "bool"},
                {2, "error_message", "string"},
                {3, "appid_key", "string"},
                {4, "uid_key", "string"}}},
              {"AccessHTTPServiceRequest", {{1, "service_name", "string"}}},
              {"HTTPAccessInfo",
               {{1, "service_url", "string"}, {2, "auth_headername", "string"}, {3, "auth_value", "string"}}},
          },
      .services =
          {
              {"APIGateway",
               {{"QueryGatewayInfo", "google.protobuf.Empty", "GatewayInfo", Kind::Unary},
                {"RegisterService", "ServiceInfo", "RegisterReply", Kind::Unary},
                {"AccessHTTPService", "AccessHTTPServiceRequest", "HTTPAccessInfo", Kind::Unary}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_common_2fgateway_2eproto),
  });
}

}  // namespace
