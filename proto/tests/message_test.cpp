/*
 * Keeps a written copy of the common/message.proto contract, covering its enums, messages and one
 * service, and passes it to ExpectFile with the generated descriptor table. The table is plain
 * data, so the comparison itself belongs to the shared helper, and an intended schema change has
 * to be made in both places.
 */
#include <gtest/gtest.h>

#include "common/message.pb.h"
#include "descriptor_expect.h"

namespace {

using protocheck::Kind;

TEST(MessageServiceDefinitions, RegisteredDescriptorMatches) {
  // Names are relative to the package, so a nested type carries its parent, as in
  // HandleNoTrustDeviceUserRequest.Answer, while Empty lives in another package and is spelled in
  // full. Enum numbers are what travels on the wire: renumbering BOX_UPGRADE from 5 would make
  // existing peers read a different type. Zero is also what an unset field reads as, so a missing
  // message_type is NORMAL and a missing answer is Accept. Only LatestMessage states a Kind, being
  // a server stream; the other eight methods leave that member to its default.
  protocheck::ExpectFile({
      .path = "common/message.proto",
      .package = "cloud.vorrel.apis.common",
      .imports = {"google/protobuf/empty.proto"},
      .enums =
          {
              {"MsgType",
               {{"NORMAL", 0},
                {"USER_INSTALL_PERMISSION", 1},
                {"USER_ALLOW_PERMISSION", 2},
                {"INSTALL_NEW_APP", 3},
                {"NEW_USER", 4},
                {"BOX_UPGRADE", 5},
                {"APP_UPGRADE", 6},
                {"USER_NO_TRUSTDEVICE", 7}}},
              {"HandleNoTrustDeviceUserRequest.Answer", {{"Accept", 0}, {"Reject", 1}}},
          },
      .messages =
          {
              {"Msg",
               {{1, "id", "int64"},
                {2, "message_type", "MsgType"},
                {3, "title", "string"},
                {4, "content", "string"},
                {5, "meta", "string"},
                {6, "create_time", "int64"},
                {7, "read_time", "int64"},
                {8, "receiver", "string"}}},
              {"ListMessagesResponse", {{1, "msgs", "repeated Msg"}}},
              {"MessageActionRequest", {{1, "id", "int32"}}},
              {"MarkAsReadResponse", {{1, "success", "bool"}}},
              {"DelMessageResponse", {{1, "success", "bool"}}},
              {"NewMessageResponse", {{1, "id", "int64"}}},
              {"NewMessageRequest",
               {{1, "receiver", "string"},
                {2, "message_type", "MsgType"},
                {3, "title", "string"},
                {4, "content", "string"},
                {5, "meta", "string"}}},
              {"HandleNoTrustDeviceUserRequest",
               {{1, "id", "int32"}, {2, "answer", "HandleNoTrustDeviceUserRequest.Answer"}}},
          },
      .services = {{"MessageService",
                    {
                        {"ListMessages", "google.protobuf.Empty", "ListMessagesResponse"},
                        {"ListReadMessages", "google.protobuf.Empty", "ListMessagesResponse"},
                        {"ListUnReadMessages", "google.protobuf.Empty", "ListMessagesResponse"},
                        {"QueryMessage", "MessageActionRequest", "Msg"},
                        {"MarkAsRead", "MessageActionRequest", "MarkAsReadResponse"},
                        {"DelMessage", "MessageActionRequest", "DelMessageResponse"},
                        {"NewMessage", "NewMessageRequest", "NewMessageResponse"},
                        {"LatestMessage", "google.protobuf.Empty", "Msg", Kind::ServerStream},
                        {"HandleNoTrustDeviceUser", "HandleNoTrustDeviceUserRequest", "google.protobuf.Empty"},
                    }}},
      .raw = protocheck::RawDescriptor(descriptor_table_common_2fmessage_2eproto),
  });
}

}  // namespace
