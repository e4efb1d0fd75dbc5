// Encodings of the connected services' messages, checked byte for byte.
#include <gtest/gtest.h>

#include <google/protobuf/empty.pb.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/unknown_field_set.h>

#include <functional>
#include <memory>
#include <set>

#include "common/message.pb.h"
#include "common/security_context.pb.h"
#include "descriptor_expect.h"
#include "sys/package_manager.pb.h"

namespace {

namespace pb = google::protobuf;
namespace common = cloud::vorrel::apis::common;
namespace sys = cloud::vorrel::apis::sys;
using protocheck::FromHex;
using protocheck::ToHex;

template <typename T>
std::function<std::unique_ptr<pb::Message>()> Make(std::function<void(T&)> fill) {
  return [fill] {
    auto m = std::make_unique<T>();
    fill(*m);
    return m;
  };
}

template <typename T>
std::function<std::unique_ptr<pb::Message>()> Empty() {
  return [] { return std::make_unique<T>(); };
}

struct WireCase {
  const char* name;
  std::function<std::unique_ptr<pb::Message>()> make;
  // The encoding of the message; decoding it and encoding again gives the
  // same bytes, unknown fields and unnamed enum numbers included.
  std::string_view encoded;
  // Other encodings that a reader must take as the same message.
  std::vector<std::string_view> also_read = {};
};

const WireCase kCases[] = {
    // The catalog's listing request: both optional bools are set, so the
    // false one is written too.
    {"QueryApplicationRequestOfTheCatalog", Make<sys::QueryApplicationRequest>([](auto& m) {
       m.set_only_owner(false);
       m.set_ignore_pending_pkg(true);
     }),
     "18 00 20 01"},
    {"QueryApplicationRequestWithOnlyOwnerUnset",
     Make<sys::QueryApplicationRequest>([](auto& m) { m.set_ignore_pending_pkg(true); }), "20 01"},
    {"QueryApplicationRequestWithOtherUidEmptyButSet", Make<sys::QueryApplicationRequest>([](auto& m) {
       m.set_other_uid("");
     }),
     "12 00"},
    // Declared in the order 2, 3, 1; written in the order of numbers, read in
    // any order.
    {"InstallRequestInNumberOrder", Make<sys::InstallRequest>([](auto& m) {
       m.set_url("u");
       m.set_sha256("s");
       m.set_appid("a");
     }),
     "0a 01 61 12 01 75 1a 01 73",
     {"12 01 75 1a 01 73 0a 01 61"}},
    {"AppInfoNumbersNotDeclarationOrder", Make<sys::AppInfo>([](auto& m) {
       m.set_status(sys::Installed);
       m.set_instance_status(sys::Status_Running);
       m.set_version("1");
     }),
     "10 04 1a 01 31 60 04"},
    // The notifier's request: NORMAL and an empty meta are not written;
    // title and content keep their white space.
    {"NewMessageRequestOfTheNotifier", Make<common::NewMessageRequest>([](auto& m) {
       m.set_receiver("u1");
       m.set_message_type(common::NORMAL);
       m.set_title(" T ");
       m.set_content("c\n");
       m.set_meta("");
     }),
     "0a 02 75 31 1a 03 20 54 20 22 02 63 0a"},
    {"NewMessageRequestWithMeta", Make<common::NewMessageRequest>([](auto& m) {
       m.set_receiver("u1");
       m.set_title("t");
       m.set_content("c");
       m.set_meta("m");
     }),
     "0a 02 75 31 1a 01 74 22 01 63 2a 01 6d"},
    {"MsgReceiverIsField8", Make<common::Msg>([](auto& m) {
       m.set_id(-1);
       m.set_receiver("r");
     }),
     "08 ff ff ff ff ff ff ff ff ff 01 42 01 72"},
    {"HandleNoTrustDeviceUserAnswerReject", Make<common::HandleNoTrustDeviceUserRequest>([](auto& m) {
       m.set_id(3);
       m.set_answer(common::HandleNoTrustDeviceUserRequest_Answer_Reject);
     }),
     "08 03 10 01"},
    {"HandleNoTrustDeviceUserAnswerAcceptIsNotWritten",
     Make<common::HandleNoTrustDeviceUserRequest>([](auto& m) {
       m.set_answer(common::HandleNoTrustDeviceUserRequest_Answer_Accept);
     }),
     ""},
    // A writer packs the permission list; a reader also takes the unpacked
    // form in which the stored options hold it. USER_DOCUMENT is 0, and the
    // one-element list of it is still written.
    {"RequirementOfUserDocument",
     Make<common::SecurityContextRequire>([](auto& m) { m.add_require_permissions(common::USER_DOCUMENT); }),
     "0a 01 00",
     {"08 00"}},
    {"RequirementOfInstallPackage",
     Make<common::SecurityContextRequire>([](auto& m) { m.add_require_permissions(common::INSTALL_PACKAGE); }),
     "0a 01 01",
     {"08 01"}},
    {"RequirementOfTargetUser",
     Make<common::SecurityContextRequire>([](auto& m) { m.set_require_user_class(common::TARGET_USER); }),
     "10 03"},
    {"RequirementOfAnyUserIsNotWritten",
     Make<common::SecurityContextRequire>([](auto& m) { m.set_require_user_class(common::ANY_USER); }), ""},
    // Enums are open: numbers without a name stay and are written back.
    {"PermissionNumberWithoutName",
     Make<common::HasPermissionRequest>([](auto& m) { m.set_perm(static_cast<common::Permission>(5)); }), "08 05"},
    {"PendingTaskStatusNumberWithoutName", Make<sys::PendingTaskInfo>([](auto& m) {
       m.set_status(static_cast<sys::PendingTaskInfo_PendingTaskStatus>(9));
     }),
     "10 09"},
    {"MsgTypeNumberWithoutName",
     Make<common::NewMessageRequest>([](auto& m) { m.set_message_type(static_cast<common::MsgType>(42)); }),
     "10 2a"},
    {"NegativeEnumNumber",
     Make<common::HasPermissionRequest>([](auto& m) { m.set_perm(static_cast<common::Permission>(-1)); }),
     "08 ff ff ff ff ff ff ff ff ff 01"},
    // Field 5 of AppStorageUsage is reserved: a reply that carries it keeps
    // it as an unknown field, written after the known ones.
    {"AppStorageUsageKeepsReservedFieldAsUnknown", Make<sys::AppStorageUsage>([](auto& m) {
       m.set_pkg(1);
       m.set_image(2);
       m.GetReflection()->MutableUnknownFields(&m)->AddVarint(5, 7);
     }),
     "08 01 30 02 28 07",
     {"08 01 28 07 30 02"}},
    {"UnknownLengthDelimitedFieldIsKept", Make<sys::QueryApplicationResponse>([](auto& m) {
       m.GetReflection()->MutableUnknownFields(&m)->AddLengthDelimited(99, "xy");
     }),
     "9a 06 02 78 79"},
    {"OptionalMessageFieldWrittenWhenEmpty",
     Make<sys::AppInfo>([](auto& m) { m.mutable_download_progress(); }), "42 00"},
    {"PendingTaskOptionalZeroSizeIsWritten", Make<sys::PendingTaskInfo>([](auto& m) {
       m.set_total_size(0);
       m.set_downloaded_size(0);
     }),
     "28 00"},
    // Messages without fields, and all-zero plain fields, encode to nothing.
    {"SubscribeAppChangeResponse", Empty<sys::SubscribeAppChangeResponse>(), ""},
    {"RestartMySelfResponse", Empty<sys::RestartMySelfResponse>(), ""},
    {"QueryPendingTaskRequest", Empty<sys::QueryPendingTaskRequest>(), ""},
    {"CancelPendingTaskResponse", Empty<sys::CancelPendingTaskResponse>(), ""},
    {"PermissionStatus", Empty<common::PermissionStatus>(), ""},
    {"Empty", Empty<pb::Empty>(), ""},
    {"AllZeroPlainFields", Make<sys::QueryAppStorageUsageRequest>([](auto& m) {
       m.set_appid("");
       m.set_need_pkg(false);
     }),
     ""},
};

class WireTest : public testing::TestWithParam<WireCase> {};

TEST_P(WireTest, EncodesAndReadsBack) {
  const WireCase& c = GetParam();
  const auto want = c.make();
  EXPECT_EQ(ToHex(want->SerializeAsString()), ToHex(FromHex(c.encoded)));

  std::vector<std::string_view> inputs{c.encoded};
  inputs.insert(inputs.end(), c.also_read.begin(), c.also_read.end());
  for (std::string_view input : inputs) {
    SCOPED_TRACE(std::string(input));
    std::unique_ptr<pb::Message> got(want->New());
    ASSERT_TRUE(got->ParseFromString(FromHex(input)));
    EXPECT_EQ(got->DebugString(), want->DebugString());
    EXPECT_EQ(ToHex(got->SerializeAsString()), ToHex(FromHex(c.encoded)));
  }
}

INSTANTIATE_TEST_SUITE_P(Connected, WireTest, testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// What the catalog reads of an entry: unset optional texts read as empty.
TEST(Wire, UnsetOptionalFieldsReadAsZero) {
  sys::AppInfo info;
  ASSERT_TRUE(info.ParseFromString(FromHex("0a 01 61 72 01 64 82 01 01 6f")));
  EXPECT_EQ(info.appid(), "a");
  EXPECT_EQ(info.deploy_id(), "d");
  EXPECT_EQ(info.owner(), "o");
  EXPECT_FALSE(info.has_title());
  EXPECT_EQ(info.title(), "");
  EXPECT_FALSE(info.has_icon());
  EXPECT_EQ(info.icon(), "");
  EXPECT_FALSE(info.has_version());
  EXPECT_EQ(info.version(), "");
  EXPECT_FALSE(info.multi_instance());
  EXPECT_FALSE(info.has_download_progress());
  EXPECT_EQ(info.download_progress().current(), 0u);
  EXPECT_EQ(info.status(), sys::NotInstalled);
  EXPECT_EQ(info.instance_status(), sys::Status_Error);
}

// An enum number without a name keeps its number and shows it as digits in
// the text form.
TEST(Wire, UnnamedEnumNumberInTextForm) {
  sys::PendingTaskInfo task;
  ASSERT_TRUE(task.ParseFromString(FromHex("10 09")));
  EXPECT_EQ(static_cast<int>(task.status()), 9);
  std::string text;
  ASSERT_TRUE(pb::TextFormat::PrintToString(task, &text));
  EXPECT_EQ(text, "status: 9\n");
  task.set_status(sys::PendingTaskInfo_PendingTaskStatus_INSTALL_OK);
  ASSERT_TRUE(pb::TextFormat::PrintToString(task, &text));
  EXPECT_EQ(text, "status: INSTALL_OK\n");
}

// A map with two deployments encodes as two entry messages, key in field 1
// and containerd's metrics in field 2, in an order the encoder chooses.
TEST(Wire, MetricsMapEncodesOneEntryPerDeployment) {
  sys::QueryAppResourceResponse reply;
  (*reply.mutable_metrics())["d1"].mutable_pids()->set_current(3);
  (*reply.mutable_metrics())["d2"].mutable_memory()->set_usage(4);

  pb::UnknownFieldSet fields;
  ASSERT_TRUE(fields.ParseFromString(reply.SerializeAsString()));
  ASSERT_EQ(fields.field_count(), 2);
  std::set<std::string> keys;
  for (int i = 0; i < fields.field_count(); ++i) {
    ASSERT_EQ(fields.field(i).number(), 1);
    ASSERT_EQ(fields.field(i).type(), pb::UnknownField::TYPE_LENGTH_DELIMITED);
    pb::UnknownFieldSet entry;
    ASSERT_TRUE(entry.ParseFromString(fields.field(i).length_delimited()));
    ASSERT_EQ(entry.field_count(), 2);
    EXPECT_EQ(entry.field(0).number(), 1);
    EXPECT_EQ(entry.field(1).number(), 2);
    keys.insert(entry.field(0).length_delimited());
    io::containerd::cgroups::v2::Metrics metrics;
    ASSERT_TRUE(metrics.ParseFromString(entry.field(1).length_delimited()));
    EXPECT_EQ(metrics.pids().current() + metrics.memory().usage(), entry.field(0).length_delimited() == "d1" ? 3u : 4u);
  }
  EXPECT_EQ(keys, (std::set<std::string>{"d1", "d2"}));

  sys::QueryAppResourceResponse back;
  ASSERT_TRUE(back.ParseFromString(reply.SerializeAsString()));
  EXPECT_EQ(back.metrics().at("d1").pids().current(), 3u);
  EXPECT_EQ(back.metrics().at("d2").memory().usage(), 4u);
}

// The message form of a stored option value: the list of one zero element
// is not the empty list.
TEST(Wire, StoredRequirementOfUserDocumentIsOneElement) {
  common::SecurityContextRequire req;
  ASSERT_TRUE(req.ParseFromString(FromHex("08 00")));
  ASSERT_EQ(req.require_permissions_size(), 1);
  EXPECT_EQ(req.require_permissions(0), common::USER_DOCUMENT);
  EXPECT_EQ(req.require_user_class(), common::ANY_USER);
}

}  // namespace
