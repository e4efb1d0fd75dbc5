// Per-file counts of the local-device and base-OS definition files, and the
// wire forms that their schemas fix (presence, field numbers that differ from
// the declaration order, packing, reserved and unknown numbers).
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "baseos/driver.pb.h"
#include "baseos/power.pb.h"
#include "baseos/zserver.pb.h"
#include "declaration_counts.h"
#include "descriptor_expect.h"
#include "localdevice/ble.pb.h"
#include "localdevice/config.pb.h"
#include "localdevice/device.pb.h"
#include "localdevice/local-launch.pb.h"
#include "localdevice/photo.pb.h"
#include "localdevice/remote-control.pb.h"
#include "localdevice/remote-input-method.pb.h"

namespace {

namespace pb = google::protobuf;
namespace ld = cloud::vorrel::apis::localdevice;
namespace bos = cloud::vorrel::boxservice::daemon;
namespace sys = cloud::vorrel::apis::sys;

using Counts = protocheck::DeclarationCounts;

// One row of the expected file list, pairing a proto path with the declarations it should hold.
struct FileCounts {
  // Must equal the name the file was registered under, which is the path given to protoc and not a
  // path on disk.
  std::string_view path;
  // Positional numbers, nested types included. For remote-control, 42, 5, 1, 49, 2, 3 stand for
  // messages, enums, services, plain RPCs, server streams and client streams, as its table in
  // localdevice_test.cpp bears out.
  Counts want;
};

// Checks each file against its row and the sum of the rows against the
// binding package's totals.
void ExpectCounts(const std::vector<FileCounts>& rows, int total_messages, int total_enums) {
  // Summed from the rows and not from the descriptors, so the totals test the list itself.
  int messages = 0;
  int enums = 0;
  for (const auto& row : rows) {
    // The generated pool knows the files linked into this binary, so client.proto is found by path
    // although its header is not included here. The lookup yields null for an unknown name.
    const pb::FileDescriptor* f = pb::DescriptorPool::generated_pool()->FindFileByName(std::string(row.path));
    // A fatal assertion needs a function returning void. It leaves the helper at once, so the null
    // pointer is never counted and the totals below are skipped.
    ASSERT_NE(f, nullptr) << row.path << " is not registered";
    // Not fatal, so one differing file does not hide the rows after it.
    EXPECT_EQ(protocheck::CountDeclarations(f), row.want) << row.path;
    messages += row.want.messages;
    enums += row.want.enums;
  }
  // Catches a row that was dropped or added without its total, even when each remaining row
  // matches its own file.
  EXPECT_EQ(messages, total_messages);
  EXPECT_EQ(enums, total_enums);
}

// Adding a message to one of these files means changing its row, the total below, and the field
// table in localdevice_test.cpp.
TEST(LocalDeviceDefinitions, FileCountsMatchTheFileList) {
  // The first column adds up to 130 and the second to 15. The permission row counts 5 messages
  // although that file has a map field, so the entry type protoc creates for a map is not
  // included.
  ExpectCounts(
      {
          {"localdevice/ble.proto", {16, 1, 1, 5, 2, 0, 0}},
          {"localdevice/client.proto", {1, 0, 1, 1, 0, 0, 0}},
          {"localdevice/cloud-driver.proto", {6, 0, 1, 3, 0, 0, 0}},
          {"localdevice/config.proto", {4, 0, 1, 2, 0, 0, 0}},
          {"localdevice/contacts.proto", {12, 0, 1, 5, 1, 0, 0}},
          {"localdevice/device.proto", {1, 0, 1, 1, 0, 0, 0}},
          {"localdevice/dialog.proto", {7, 1, 1, 4, 0, 0, 0}},
          {"localdevice/local-launch.proto", {9, 3, 1, 5, 0, 0, 0}},
          {"localdevice/network.proto", {1, 1, 1, 1, 0, 0, 0}},
          {"localdevice/oneway-sync.proto", {4, 1, 1, 3, 0, 0, 0}},
          {"localdevice/permission.proto", {5, 1, 1, 4, 0, 0, 0}},
          {"localdevice/photo.proto", {19, 2, 1, 5, 6, 0, 0}},
          {"localdevice/remote-control.proto", {42, 5, 1, 49, 2, 3, 0}},
          {"localdevice/remote-input-method.proto", {3, 0, 1, 4, 2, 0, 0}},
      },
      130, 15);
}

// The rows add up to 43 messages and 8 enums, with 30 and 4 of them from zserver.proto alone.
TEST(BaseOSDefinitions, FileCountsMatchTheFileList) {
  ExpectCounts(
      {
          {"baseos/driver.proto", {6, 1, 1, 6, 0, 0, 0}},
          {"baseos/fault-fix.proto", {3, 1, 1, 2, 0, 0, 0}},
          {"baseos/zserver.proto", {30, 4, 1, 19, 1, 0, 0}},
          {"baseos/osupgrader.proto", {3, 1, 1, 4, 0, 0, 0}},
          {"baseos/power.proto", {1, 1, 1, 1, 0, 0, 0}},
      },
      43, 8);
}

// The names that the local-device and system-service sets share stay apart
// by package, and the portal file lives in the system-service package.
TEST(LocalDeviceDefinitions, NamesakesResolveToTheirOwnFiles) {
  // The pool holds both packages at once, and a full name can be defined only once in it.
  const pb::DescriptorPool* pool = pb::DescriptorPool::generated_pool();
  struct Case {
    // Full name with its package and no leading dot. It may denote a message, an enum or a
    // service.
    std::string_view symbol;
    std::string_view file;
  };
  // The temporary vector is bound directly by the range-for, so it lives until the loop ends.
  // OpenAppRequest and OpenAppResquest differ by one letter and belong to different files of one
  // package.
  for (const Case& c : std::vector<Case>{
           {"cloud.vorrel.apis.localdevice.PermissionManager", "localdevice/permission.proto"},
           {"cloud.vorrel.apis.localdevice.Permission", "localdevice/permission.proto"},
           {"cloud.vorrel.apis.common.PermissionManager", "common/security_context.proto"},
           {"cloud.vorrel.apis.common.Permission", "common/security_context.proto"},
           {"cloud.vorrel.apis.localdevice.NetworkManager", "localdevice/network.proto"},
           {"cloud.vorrel.apis.localdevice.OpenAppRequest", "localdevice/local-launch.proto"},
           {"cloud.vorrel.apis.localdevice.OpenAppResquest", "localdevice/remote-control.proto"},
           {"cloud.vorrel.apis.sys.UserID", "baseos/zserver.proto"},
           {"cloud.vorrel.apis.sys.Role", "baseos/zserver.proto"},
           {"cloud.vorrel.apis.sys.ZPortalSys", "baseos/zserver.proto"},
       }) {
    const pb::FileDescriptor* f = pool->FindFileContainingSymbol(std::string(c.symbol));
    // Ends the test at the first unknown symbol, since the next line dereferences the pointer.
    ASSERT_NE(f, nullptr) << c.symbol;
    EXPECT_EQ(f->name(), c.file) << c.symbol;
  }
}

struct EncodeCase {
  std::string_view name;
  // A factory and not a message, because building a vector from a braced list copies its elements
  // and a unique_ptr cannot be copied. Returning the base type lets one list mix message types.
  std::function<std::unique_ptr<pb::Message>()> make;
  // Expected bytes as lower-case pairs split by single spaces. An empty text means that nothing is
  // written.
  std::string_view hex;
};

// M has to be named by the caller, as it cannot be deduced from a lambda. The generic lambdas in
// the tables then receive M&.
template <typename M>
std::function<std::unique_ptr<pb::Message>()> Make(std::function<void(M&)> fill) {
  // Captured by value, since the parameter is gone by the time the factory runs.
  return [fill] {
    auto m = std::make_unique<M>();
    fill(*m);
    return std::unique_ptr<pb::Message>(std::move(m));
  };
}

// Each tag byte is the field number times 8 plus the wire type, which is 0 for varints and 2 for
// length-prefixed data. Field 5 holding a string thus starts with 2a, since 5 * 8 + 2 = 42.
TEST(LocalDeviceAndBaseOSDefinitions, EncodeAsTheSchemaFixes) {
  const std::vector<EncodeCase> cases = {
      // Explicit presence: a set empty or zero value is written, an unset one is not.
      {"unset paste text", Make<ld::PasteContent>([](auto&) {}), ""},
      {"empty paste text", Make<ld::PasteContent>([](auto& m) { m.set_text(""); }), "0a 00"},
      {"empty custom payload", Make<ld::ScreenLayer>([](auto& m) { m.set_custom_playload(""); }), "12 00"},
      {"empty sink name", Make<ld::SetSinkMuteRequest>([](auto& m) { m.set_sinkname(""); }), "0a 00"},
      {"empty service uuid", Make<ld::ScanBleRequest>([](auto& m) { m.set_service_uuid(""); }), "0a 00"},
      {"zero mtu", Make<ld::ConnectBleRequest>([](auto& m) { m.set_mtu(0); }), "10 00"},
      {"empty identity provider", Make<ld::DeviceInfo>([](auto& m) { m.set_identityprovider(""); }), "2a 00"},
      {"photo metas zero sort, page and filter", Make<ld::ListPhotoMetasRequest>([](auto& m) {
         // The enum value is 0, yet presence makes it appear as 30 00, because 6 * 8 = 48 = 0x30.
         m.set_stype(ld::CREATE_DATE_DESC);
         m.set_page_num(0);
         m.set_is_filter_video(false);
       }),
       "30 00 38 00 48 00"},
      {"assets zero sort",
       Make<ld::ListAssetsRequest>([](auto& m) { m.set_sort_by(ld::ASSETS_CREATE_DATE_DESC); }), "18 00"},
      {"asset stats plain zero sort and filter", Make<ld::ListAssetStatsRequest>([](auto& m) {
         // The same zero as in the case above, but sort_by has no presence in this message, so
         // nothing is written.
         m.set_sort_by(ld::ASSETS_CREATE_DATE_DESC);
         m.set_is_filter_video(false);
       }),
       ""},
      {"input with an empty paste only", Make<ld::HIDRequest>([](auto& m) { m.mutable_pastecontent(); }),
       "2a 00"},
      // Field numbers, not declaration positions, reach the wire.
      {"input text is field 2", Make<ld::SetInputTextRequest>([](auto& m) { m.set_text("a"); }), "12 01 61"},
      {"set config app id is field 5", Make<ld::SetUserConfigRequest>([](auto& m) {
         // Set before configkey on purpose of order: output follows field numbers, so field 3 (1a)
         // precedes field 5 (2a).
         m.set_appid("x");
         m.set_configkey("k");
       }),
       "1a 01 6b 2a 01 78"},
      {"get config app id is field 4", Make<ld::GetUserConfigRequest>([](auto& m) { m.set_appid("x"); }),
       "22 01 78"},
      {"new password is field 3", Make<sys::ResetPasswordRequest>([](auto& m) { m.set_new_password("p"); }),
       "1a 01 70"},
      // Repeated numbers and enums are packed.
      {"features packed", Make<ld::OpenUnsafeAppRequest>([](auto& m) {
         m.add_features(ld::OpenUnsafeAppRequest::ReadCookie);
         // A zero inside a packed list is still written, which gives the payload 01 00.
         m.add_features(ld::OpenUnsafeAppRequest::InjectJS);
       }),
       "22 02 01 00"},
      {"pled packed", Make<bos::DriverPled>([](auto& m) {
         m.add_pled(1);
         // 300 needs two varint bytes: the low seven bits 0x2c with the continuation bit give ac,
         // and the rest is 02. With the 1 before it the payload is 3 bytes long.
         m.add_pled(300);
       }),
       "0a 03 01 ac 02"},
      // Value 0 of an enum is the unset default and writes nothing.
      {"manual fan mode", Make<bos::DriverStatus>([](auto& m) { m.set_fan_mode(bos::manual); }), ""},
      {"power off", Make<bos::ShutdownRequest>([](auto& m) { m.set_action(bos::ShutdownRequest::Poweroff); }),
       ""},
      {"guest dialer role",
       Make<sys::RegisterBoxServiceRequest>([](auto& m) { m.set_require_dialer_role(sys::GUEST_USER); }), ""},
  };
  for (const auto& c : cases) {
    auto m = c.make();
    EXPECT_EQ(protocheck::ToHex(m->SerializeAsString()), c.hex) << c.name;
  }
}

struct RoundTripCase {
  std::string_view name;
  // Supplies an empty message of the type that the input is parsed into.
  std::function<std::unique_ptr<pb::Message>()> make;
  std::string_view in;
  std::string_view out;
  // Optional look at the decoded values. The default lets a row leave it out.
  std::function<void(const pb::Message&)> check = {};
};

// Parses bytes, inspects the message and serializes it again, so both the reading and the writing
// side are covered.
TEST(LocalDeviceAndBaseOSDefinitions, DecodedValuesAreKeptAndWrittenBack) {
  const std::vector<RoundTripCase> cases = {
      // Number 2 is reserved: it is not a known field and survives as unknown.
      {"reserved password field", Make<sys::ResetPasswordRequest>([](auto&) {}), "0a 01 61 12 01 78",
       "0a 01 61 12 01 78",
       [](const pb::Message& m) {
         // The cast is valid because this row's factory builds exactly this type; the two must be
         // changed together.
         const auto& r = static_cast<const sys::ResetPasswordRequest&>(m);
         EXPECT_EQ(r.uid(), "a");
         // The bytes 12 01 78 carry number 2, while new_password is number 3, so the field stays
         // empty.
         EXPECT_EQ(r.new_password(), "");
       }},
      // 3 has no name in the fan modes; it is kept as the number.
      {"unnamed fan mode", Make<bos::DriverStatus>([](auto&) {}), "10 03", "10 03",
       [](const pb::Message& m) { EXPECT_EQ(static_cast<const bos::DriverStatus&>(m).fan_mode(), 3); }},
      // Numbers 22 to 86 carry no key name.
      {"unnamed key", Make<ld::SendKeyboardEventRequest>([](auto&) {}), "08 40", "08 40",
       [](const pb::Message& m) {
         // 0x40 is 64, which lies between KEY_ALT at 21 and KEY_W at 87. Proto3 enums are open, so
         // the number is stored unchanged.
         EXPECT_EQ(static_cast<const ld::SendKeyboardEventRequest&>(m).code(), 64);
       }},
      // An unpacked list is accepted and written back packed.
      {"unpacked pled", Make<bos::DriverStatus>([](auto&) {}), "58 01 58 02", "5a 02 01 02",
       [](const pb::Message& m) { EXPECT_EQ(static_cast<const bos::DriverStatus&>(m).pled_size(), 2); }},
      // The device list has no fields 3 to 5; they come back after the known ones.
      {"device gap numbers", Make<sys::Device>([](auto&) {}), "18 01 0a 01 70", "0a 01 70 18 01",
       [](const pb::Message& m) { EXPECT_EQ(static_cast<const sys::Device&>(m).peer_id(), "p"); }},
  };
  for (const auto& c : cases) {
    auto m = c.make();
    // Stops the test if the input cannot be parsed, because the later checks would then look at a
    // partly filled message.
    ASSERT_TRUE(m->ParseFromString(protocheck::FromHex(c.in))) << c.name;
    // Calling an empty std::function throws, hence the guard.
    if (c.check) c.check(*m);
    // Known fields are written first and unknown ones after them, so 18 01 0a 01 70 comes back as
    // 0a 01 70 18 01.
    EXPECT_EQ(protocheck::ToHex(m->SerializeAsString()), c.out) << c.name;
  }
}

}  // namespace
