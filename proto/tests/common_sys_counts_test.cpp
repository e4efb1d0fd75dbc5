#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include <string>

#include "declaration_counts.h"

namespace {

namespace pb = google::protobuf;

// Declarations per definition file as the service catalogue counts them:
// messages with the nested ones and without map entries, enums with the
// nested ones, and the operations of all services by streaming kind. These
// figures are kept apart from the per-file schema tables, so that a schema
// table and its file cannot drift together unnoticed.
struct Counts {
  const char* path;
  int messages;
  int enums;
  int services;
  int unary;
  int server_stream;
  int client_stream;
  int bidi;
};

constexpr Counts kFiles[] = {
    {"common/apk_shell.proto", 3, 0, 1, 2, 0, 0, 0},
    {"common/box.proto", 9, 3, 1, 7, 0, 0, 0},
    {"common/browseronly.proto", 3, 0, 1, 3, 1, 0, 0},
    {"common/end_device.proto", 5, 0, 1, 3, 0, 0, 0},
    {"common/file_handler.proto", 23, 1, 1, 7, 4, 1, 1},
    {"common/filetrans.proto", 20, 5, 1, 13, 6, 0, 0},
    {"common/gateway.proto", 5, 2, 1, 3, 0, 0, 0},
    {"common/iscsi.proto", 15, 6, 1, 10, 0, 0, 0},
    {"common/media_meta.proto", 3, 0, 2, 2, 0, 0, 1},
    {"common/peripheral_device.proto", 11, 1, 1, 6, 2, 0, 0},
    {"common/users.proto", 11, 1, 1, 9, 0, 0, 0},
    {"sys/btled.proto", 3, 1, 1, 0, 0, 0, 1},
    {"sys/btrfs.proto", 6, 0, 1, 4, 0, 0, 0},
    {"sys/devopt.proto", 2, 0, 1, 2, 0, 0, 0},
    {"sys/dirmon.proto", 3, 0, 1, 1, 1, 0, 0},
    {"sys/event.proto", 3, 0, 1, 1, 1, 0, 0},
    {"sys/hal.proto", 17, 6, 2, 11, 2, 0, 0},
    {"sys/ingress.proto", 6, 0, 2, 3, 1, 0, 0},
    {"sys/network_manager.proto", 14, 5, 1, 10, 0, 0, 0},
    {"sys/tvos.proto", 11, 0, 1, 10, 0, 0, 0},
    {"sys/version.proto", 1, 0, 1, 1, 0, 0, 0},
};

TEST(CommonAndSystemDefinitions, DeclarationCountsPerFile) {
  for (const Counts& want : kFiles) {
    SCOPED_TRACE(want.path);
    const pb::FileDescriptor* file = pb::DescriptorPool::generated_pool()->FindFileByName(want.path);
    ASSERT_NE(file, nullptr) << "not registered";
    const protocheck::DeclarationCounts got = protocheck::CountDeclarations(file);
    EXPECT_EQ(got.messages, want.messages) << "messages";
    EXPECT_EQ(got.enums, want.enums) << "enums";
    EXPECT_EQ(got.services, want.services) << "services";
    EXPECT_EQ(got.unary, want.unary) << "unary operations";
    EXPECT_EQ(got.server_stream, want.server_stream) << "server-streaming operations";
    EXPECT_EQ(got.client_stream, want.client_stream) << "client-streaming operations";
    EXPECT_EQ(got.bidi, want.bidi) << "bidirectional operations";
  }
}

}  // namespace
