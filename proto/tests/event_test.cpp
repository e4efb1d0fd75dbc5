/*
 * Compares the registered definition of sys/event.proto with a table of three messages and one
 * service that has a streaming and a unary operation.
 */
#include <gtest/gtest.h>

#include "descriptor_expect.h"
#include "sys/event.pb.h"

namespace {

using protocheck::Kind;

TEST(EventServiceDefinitions, RegisteredDescriptorMatches) {
  // The same field name has different numbers across the messages: type is 2 in SubscribeRequest
  // and SendRequest but 3 in Event, and payload is 3 in SendRequest but 4 in Event. Rows can't be
  // copied between them unchanged.
  protocheck::ExpectFile({
      .path = "sys/event.proto",
      .package = "cloud.vorrel.apis.sys",
      .imports = {"google/protobuf/empty.proto"},
      .messages =
          {
              {"SubscribeRequest", {{1, "sender", "string"}, {2, "type", "string"}}},
              {"Event",
               {{1, "sender", "string"},
                {2, "target", "string"},
                {3, "type", "string"},
                {4, "payload", "string"}}},
              {"SendRequest", {{1, "target", "string"}, {2, "type", "string"}, {3, "payload", "string"}}},
          },
      .services =
          {
              {"EventService",
               {{"Subscribe", "SubscribeRequest", "Event", Kind::ServerStream},
                {"Send", "SendRequest", "google.protobuf.Empty", Kind::Unary}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_sys_2fevent_2eproto),
  });
}

}  // namespace
