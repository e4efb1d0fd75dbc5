/*
 * Holds the expected shape of sys/hal.proto as one literal table and hands it to
 * protocheck::ExpectFile together with the descriptor table from the generated header. Data flows
 * one way, from the literal through RawDescriptor and ExpectFile into gtest, and the test shares
 * no state with other tests. Local type names are written relative to the package, so a nested
 * type appears as FanConfig.SpeedType, while types of another package keep their full name, as in
 * google.protobuf.Empty. A change to the schema has to be matched by the same change in the table.
 */
#include <gtest/gtest.h>

#include "descriptor_expect.h"
#include "sys/hal.pb.h"

namespace {

using protocheck::Kind;

// Enum value names repeat with different numbers: BUTTON_CLICK is 0 in HIButtonKind but 2 in
// ButtonEventQueue.ButtonEventKind. Protobuf scopes a value name to whatever encloses its enum, so
// the names can coexist only because at most one of these enums sits at package level.
// SetFanConfig and GetFanConfig are listed under both HalService and FanService with the same
// messages, so a change to those messages touches both services.
TEST(HalDefinitions, RegisteredDescriptorMatches) {
  // C++ requires designated initializers to follow the member order, so new entries must keep the
  // sequence path, package, imports, enums, messages, services, raw. A row with only a name, such
  // as SetFanConfigResp, lists no fields. The symbol passed as raw is built by protoc from the
  // file path, with punctuation turned into hex: the slash becomes _2f and the dot _2e, so moving
  // the proto file changes the symbol too.
  protocheck::ExpectFile({
      .path = "sys/hal.proto",
      .package = "cloud.vorrel.apis.sys",
      .imports = {"google/protobuf/empty.proto", "google/protobuf/timestamp.proto"},
      .enums =
          {
              {"FanType", {{"CPU_FAN", 0}, {"MEM_FAN", 1}}},
              {"HIButtonKind", {{"BUTTON_CLICK", 0}, {"BUTTON_DOUBLE_CLICK", 1}, {"BUTTON_LONG_PRESS", 2}}},
              {"FanConfig.SpeedType", {{"UNSPECIFIED", 0}, {"MANUAL", 1}, {"SMART", 2}}},
              {"PLedEffect.Effect",
               {{"WAVE", 0},
                {"SEQUENTIAL_LTR", 1},
                {"SEQUENTIAL_RTL", 2},
                {"SWEEPING_LTR", 3},
                {"SWEEPING_RTL", 4},
                {"OSCILLATING", 5},
                {"BLINK", 6}}},
              {"ButtonEventQueue.ButtonEventKind",
               {{"BUTTON_DOWN", 0},
                {"BUTTON_UP", 1},
                {"BUTTON_CLICK", 2},
                {"BUTTON_DOUBLE_CLICK", 3},
                {"BUTTON_LONG_PRESS", 4},
                {"BUTTON_LONG_PRESS_10S", 5}}},
              {"RawButtonEvent.RawButtonKind", {{"BUTTON_DOWN", 0}, {"BUTTON_UP", 1}}},
          },
      .messages =
          {
              {"FanStatus",
               {{1, "type", "FanType"},
                {2, "current_rpm", "uint32"},
                {3, "min_rpm", "uint32"},
                {4, "max_rpm", "uint32"},
                {5, "pwm_enabled", "bool"},
                {6, "pwm_freq", "uint32"},
                {7, "current_pwm", "uint32"}}},
              {"FanInfoResponse", {{1, "status", "repeated FanStatus"}, {2, "fans_installed", "int32"}}},
              {"FanConfig", {{1, "percentage", "uint32"}, {2, "speedType", "FanConfig.SpeedType"}}},
              {"SetFanConfigReq", {{1, "config", "FanConfig"}}},
              {"SetFanConfigResp"},
              {"GetFanConfigReq"},
              {"GetFanConfigResp", {{1, "config", "FanConfig"}, {2, "fanRpm", "uint32"}}},
              {"PLedState", {{1, "enabled", "bool"}}},
              {"SLedState", {{1, "enabled", "bool"}}},
              {"PLedEffect", {{1, "effect", "PLedEffect.Effect"}, {2, "speed", "int64"}}},
              {"ButtonEventQueue", {{1, "queue", "repeated ButtonEventQueue.ButtonEvent"}}},
              {"ButtonEventQueue.ButtonEvent",
               {{1, "kind", "ButtonEventQueue.ButtonEventKind"},
                {2, "timestamp", "google.protobuf.Timestamp"}}},
              {"GetButtonEventRequest", {{1, "SLedInteraction", "bool"}, {2, "PLedInteraction", "bool"}}},
              {"RawButtonEvent", {{1, "kind", "RawButtonEvent.RawButtonKind"}}},
              {"HIButtonEvent", {{1, "kind", "HIButtonKind"}}},
              {"TriggerBtnRequest",
               {{1, "kind", "HIButtonKind"}, {2, "reqOptions", "GetButtonEventRequest"}}},
              {"FanRpm", {{1, "rpm", "int64"}}},
          },
      .services =
          {
              {"HalService",
               {{"SetPLed", "PLedState", "google.protobuf.Empty", Kind::Unary},
                {"GetPLed", "google.protobuf.Empty", "PLedState", Kind::Unary},
                {"SetSLed", "SLedState", "google.protobuf.Empty", Kind::Unary},
                {"GetButtonEventQueue", "google.protobuf.Empty", "ButtonEventQueue", Kind::Unary},
                {"GetRawButtonEvent", "GetButtonEventRequest", "RawButtonEvent", Kind::ServerStream},
                {"TriggerWithButtonEvent", "TriggerBtnRequest", "HIButtonEvent", Kind::Unary},
                {"SetPLedEffect", "PLedEffect", "google.protobuf.Empty", Kind::ServerStream},
                {"GetFanInfo", "google.protobuf.Empty", "FanInfoResponse", Kind::Unary},
                {"GetFanRpm", "google.protobuf.Empty", "FanRpm", Kind::Unary},
                {"SetFanConfig", "SetFanConfigReq", "SetFanConfigResp", Kind::Unary},
                {"GetFanConfig", "GetFanConfigReq", "GetFanConfigResp", Kind::Unary}}},
              {"FanService",
               {{"SetFanConfig", "SetFanConfigReq", "SetFanConfigResp", Kind::Unary},
                {"GetFanConfig", "GetFanConfigReq", "GetFanConfigResp", Kind::Unary}}},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_sys_2fhal_2eproto),
  });
}

}  // namespace
