// The registered descriptors of the local-device definition files, field by field.
#include <gtest/gtest.h>

#include "descriptor_expect.h"
#include "localdevice/ble.pb.h"
#include "localdevice/client.pb.h"
#include "localdevice/cloud-driver.pb.h"
#include "localdevice/config.pb.h"
#include "localdevice/contacts.pb.h"
#include "localdevice/device.pb.h"
#include "localdevice/dialog.pb.h"
#include "localdevice/local-launch.pb.h"
#include "localdevice/network.pb.h"
#include "localdevice/oneway-sync.pb.h"
#include "localdevice/permission.pb.h"
#include "localdevice/photo.pb.h"
#include "localdevice/remote-control.pb.h"
#include "localdevice/remote-input-method.pb.h"

namespace {

using protocheck::Kind;

// The table lists 54 RPCs. MouseMoveStream, MouseWheelStream and HIDStream are client streams,
// BleScanDevices and DebugTest are server streams, and the other 49 give no kind and take the
// default of the row type. The same split stands in the remote-control row of
// localdevice_baseos_test.cpp as 49, 2, 3, next to 42 messages and 5 enums, so an RPC added here
// needs that row changed as well. Nested types such as ListCardsResponse.Card have rows of their
// own and count as messages.
TEST(RemoteControlDefinitions, RegisteredDescriptorMatches) {
  // Names have to stay letter for letter as the schema spells them, including ListSinksRepsonse,
  // defualtSink and OpenAppResquest; the last one is a different message from OpenAppRequest in
  // local-launch.proto, which shares the package. InputEvent runs from 0 to 21 and then jumps to
  // 87, and DebugTestReply starts at field 2, so numbers cannot be derived from the position in a
  // list. The fields of HIDRequest are optional messages numbered 1 to 7; presence lets even an
  // empty one arrive, as an empty pasteContent is sent as 2a 00.
  protocheck::ExpectFile({
      .path = "localdevice/remote-control.proto",
      .package = "cloud.vorrel.apis.localdevice",
      .imports = {"google/protobuf/empty.proto", "google/protobuf/timestamp.proto"},
      .enums =
          {
              {"InputEvent",
               {{"KEY_HOME", 0},   {"KEY_BACK", 1},      {"KEY_F11", 2},    {"KEY_MENU", 3},
                {"KEY_UP", 4},     {"KEY_DOWN", 5},      {"KEY_LEFT", 6},   {"KEY_RIGHT", 7},
                {"KEY_PAGEUP", 8}, {"KEY_PAGEDOWN", 9},  {"KEY_ENTER", 10}, {"KEY_BACKSPACE", 11},
                {"KEY_F9", 12},    {"KEY_HOMEPAGE", 13}, {"KEY_END", 14},   {"KEY_PAUSE", 15},
                {"KEY_PLAY", 16},  {"KEY_FORWARD", 17},  {"KEY_ESC", 18},   {"KEY_F2", 19},
                {"KEY_F8", 20},    {"KEY_ALT", 21},      {"KEY_W", 87}}},
              {"EventState", {{"PRESS", 0}, {"RELEASE", 1}}},
              {"TouchEvent",
               {{"MoveTo", 0},
                {"LeftClick", 1},
                {"RightClick", 2},
                {"LeftPress", 3},
                {"LeftRelease", 4},
                {"RightPress", 5},
                {"TouchDown", 6},
                {"TouchUp", 7}}},
              {"Layer", {{"NORMAL", 0}, {"BLACK", 1}, {"CUSTOM", 2}}},
              {"BrowserActionRequest.Action",
               {{"CLOSE_TAB", 0},
                {"NEW_TAB", 1},
                {"REFRESH_TAB", 2},
                {"BACKWARD_HISTORY", 3},
                {"FORWARD_HISTORY", 4},
                {"SHOW_NUMBER_NAVIGATOR", 5},
                {"HIDDEN_NUMBER_NAVIGATOR", 6},
                {"CLEAR_INPUT", 7},
                {"QUICK_OPEN", 8}}},
          },
      .messages =
          {
              {"SendKeyboardEventRequest", {{1, "code", "InputEvent"}, {2, "state", "EventState"}}},
              {"MovePosition", {{1, "x", "int32"}, {2, "y", "int32"}}},
              {"SendTouchpadEventRequest",
               {{1, "event", "TouchEvent"}, {2, "position", "optional MovePosition"}}},
              {"SendTouchpadMoveRequest", {{1, "position", "MovePosition"}}},
              {"SendMouseMoveByDirectionRequest", {{1, "pixel", "int32"}}},
              {"SendMouseMoveRequest", {{1, "x", "int32"}, {2, "y", "int32"}}},
              {"SendMouseWheelRequest", {{1, "horizontal", "bool"}, {2, "delta", "float"}}},
              {"SetRemoteScreenRectRequest", {{1, "height", "int32"}, {2, "width", "int32"}}},
              {"WriteClipboardRequest", {{1, "text", "string"}}},
              {"ReadClipboardResponse", {{1, "text", "string"}}},
              {"PasteContent", {{1, "text", "optional string"}}},
              {"ListSinkInputsResponse", {{1, "sinkInputs", "repeated ListSinkInputsResponse.SinkInput"}}},
              {"ListSinkInputsResponse.SinkInput",
               {{1, "index", "int32"},
                {2, "name", "string"},
                {3, "sink", "int32"},
                {4, "muted", "bool"},
                {5, "volume", "float"}}},
              {"ListSinksRepsonse",
               {{1, "sinks", "repeated ListSinksRepsonse.Sink"},
                {2, "defualtSink", "ListSinksRepsonse.Sink"}}},
              {"ListSinksRepsonse.Sink",
               {{1, "index", "int32"},
                {2, "name", "string"},
                {3, "description", "string"},
                {4, "muted", "bool"},
                {5, "volume", "float"},
                {6, "cardIndex", "int32"}}},
              {"CardProfile",
               {{1, "name", "string"},
                {2, "description", "string"},
                {3, "available", "bool"},
                {4, "priority", "int32"},
                {5, "sinks", "int32"},
                {6, "sources", "int32"}}},
              {"ListCardsResponse", {{1, "cards", "repeated ListCardsResponse.Card"}}},
              {"ListCardsResponse.Card",
               {{1, "index", "int32"},
                {2, "name", "string"},
                {3, "deviceName", "string"},
                {4, "activeProfile", "CardProfile"},
                {5, "profiles", "repeated CardProfile"}}},
              {"SetDefaultSinkRequest", {{1, "sinkIndex", "int32"}}},
              {"SetCardProfileRequest", {{1, "cardIndex", "int32"}, {2, "profileName", "string"}}},
              {"SinkRequest", {{1, "sinkName", "optional string"}}},
              {"GetMuteResponse", {{1, "muted", "bool"}}},
              {"SetSinkMuteRequest", {{1, "sinkName", "optional string"}, {2, "mute", "bool"}}},
              {"GetSinkVolumeResponse", {{1, "volume", "float"}}},
              {"ChangeVolumeRequest", {{1, "value", "float"}}},
              {"SetVolumeRequest", {{1, "volume", "float"}}},
              {"BrowserActionRequest", {{1, "action", "BrowserActionRequest.Action"}}},
              {"BleDevice",
               {{1, "address", "string"},
                {2, "name", "string"},
                {3, "icon", "string"},
                {4, "paired", "bool"},
                {5, "connected", "bool"},
                {6, "trusted", "bool"},
                {7, "rssi", "int32"}}},
              {"BleDeviceRequest", {{1, "address", "string"}}},
              {"BleScanDevicesResponse", {{1, "devices", "repeated BleDevice"}}},
              {"BleScanStatusResponse", {{1, "scanning", "bool"}}},
              {"ScreenLayer", {{1, "layer", "Layer"}, {2, "custom_playload", "optional string"}}},
              {"DebugTestReply",
               {{2, "time", "google.protobuf.Timestamp"}, {3, "pulseaudio", "string"}, {4, "top", "string"}}},
              {"GetBrowserURLResponse", {{1, "url", "string"}}},
              {"OcrActionClickRequest", {{1, "keywords", "repeated string"}}},
              {"OcrActionClickResponse", {{1, "successful", "bool"}}},
              {"AsrRecordTimeRequest", {{1, "isStart", "bool"}}},
              {"UseNumberNavigatorRequest", {{1, "number", "string"}}},
              {"UseNumberNavigatorResponse", {{1, "successful", "bool"}}},
              {"OpenAppResquest", {{1, "appDomain", "string"}}},
              {"MouseClickRequest", {{1, "action", "string"}}},
              {"HIDRequest",
               {{1, "mouseWheelRequest", "optional SendMouseWheelRequest"},
                {2, "mouseMoveRequest", "optional SendMouseMoveRequest"},
                {3, "mouseClickRequest", "optional MouseClickRequest"},
                {4, "keyboardRequest", "optional SendKeyboardEventRequest"},
                {5, "pasteContent", "optional PasteContent"},
                {6, "touchpadRequest", "optional SendTouchpadEventRequest"},
                {7, "changeVolumeRequest", "optional ChangeVolumeRequest"}}},
          },
      .services =
          {
              {"RemoteControl",
               {
                   {"SendKeyboardEvent", "SendKeyboardEventRequest", "google.protobuf.Empty"},
                   {"SendTouchpadEvent", "SendTouchpadEventRequest", "google.protobuf.Empty"},
                   {"SendTouchpadClick", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"SendTouchpadRightClick", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"SendTouchpadDoubleClick", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"SendTouchpadMove", "SendTouchpadMoveRequest", "google.protobuf.Empty"},
                   {"SendMouseMoveLeft", "SendMouseMoveByDirectionRequest", "google.protobuf.Empty"},
                   {"SendMouseMoveRight", "SendMouseMoveByDirectionRequest", "google.protobuf.Empty"},
                   {"SendMouseMoveUp", "SendMouseMoveByDirectionRequest", "google.protobuf.Empty"},
                   {"SendMouseMove", "SendMouseMoveRequest", "google.protobuf.Empty"},
                   {"MouseMoveStream", "SendMouseMoveRequest", "google.protobuf.Empty", Kind::ClientStream},
                   {"SendMouseLeftClick", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"SendMouseRightClick", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"SendMouseMiddleClick", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"SendMouseWheel", "SendMouseWheelRequest", "google.protobuf.Empty"},
                   {"MouseWheelStream", "SendMouseWheelRequest", "google.protobuf.Empty", Kind::ClientStream},
                   {"SendMouseDoubleClick", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"SetRemoteScreenRect", "SetRemoteScreenRectRequest", "google.protobuf.Empty"},
                   {"WriteClipboard", "WriteClipboardRequest", "google.protobuf.Empty"},
                   {"ReadClipboard", "google.protobuf.Empty", "ReadClipboardResponse"},
                   {"DoPaste", "PasteContent", "google.protobuf.Empty"},
                   {"BrowserAction", "BrowserActionRequest", "google.protobuf.Empty"},
                   {"ListSinkInputs", "google.protobuf.Empty", "ListSinkInputsResponse"},
                   {"ListSinks", "google.protobuf.Empty", "ListSinksRepsonse"},
                   {"ListCards", "google.protobuf.Empty", "ListCardsResponse"},
                   {"SetDefaultSink", "SetDefaultSinkRequest", "google.protobuf.Empty"},
                   {"SetCardProfile", "SetCardProfileRequest", "google.protobuf.Empty"},
                   {"AutoInitAudio", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"GetMute", "google.protobuf.Empty", "GetMuteResponse"},
                   {"ToggleMute", "google.protobuf.Empty", "GetMuteResponse"},
                   {"GetVolume", "SinkRequest", "GetSinkVolumeResponse"},
                   {"IncreaseVolume", "ChangeVolumeRequest", "google.protobuf.Empty"},
                   {"DecreaseVolume", "ChangeVolumeRequest", "google.protobuf.Empty"},
                   {"SetVolume", "SetVolumeRequest", "google.protobuf.Empty"},
                   {"BleStopScan", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"BleStartScan", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"BleScanStatus", "google.protobuf.Empty", "BleScanStatusResponse"},
                   {"BleScanDevices", "google.protobuf.Empty", "BleScanDevicesResponse", Kind::ServerStream},
                   {"BleConnectDevice", "BleDeviceRequest", "google.protobuf.Empty"},
                   {"BleDisconnectDevice", "BleDeviceRequest", "google.protobuf.Empty"},
                   {"BleRemoveDevice", "BleDeviceRequest", "google.protobuf.Empty"},
                   {"BleRefreshDevices", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"SetScreenLayer", "ScreenLayer", "google.protobuf.Empty"},
                   {"GetScreenLayer", "google.protobuf.Empty", "ScreenLayer"},
                   {"Logout", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"DebugTest", "google.protobuf.Empty", "DebugTestReply", Kind::ServerStream},
                   {"GetBrowserURL", "google.protobuf.Empty", "GetBrowserURLResponse"},
                   {"OcrActionClick", "OcrActionClickRequest", "OcrActionClickResponse"},
                   {"OcrDoScan", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"AsrRecordTime", "AsrRecordTimeRequest", "google.protobuf.Empty"},
                   {"ResetDisplay", "google.protobuf.Empty", "google.protobuf.Empty"},
                   {"UseNumberNavigator", "UseNumberNavigatorRequest", "UseNumberNavigatorResponse"},
                   {"OpenApp", "OpenAppResquest", "google.protobuf.Empty"},
                   {"HIDStream", "HIDRequest", "google.protobuf.Empty", Kind::ClientStream},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_localdevice_2fremote_2dcontrol_2eproto),
  });
}

// Seven RPCs are listed. ScanBle and SubscribeCharacteristicNotification name Kind::ServerStream,
// since one request is answered by a series of messages, and the other five rely on the default
// kind. That agrees with the 5 and 2 in the ble row of localdevice_baseos_test.cpp.
// ConnectBleReply leads to BleService and from there to BluetoothGattCharacteristic, so a change
// to the innermost message alters what ConnectBle returns without touching its own row.
TEST(BleManagerDefinitions, RegisteredDescriptorMatches) {
  // No imports are given, because RPCs without data use the file's own field-less messages, such
  // as DisconnectReply and PermissionStatusRequest. Switching one of them to google.protobuf.Empty
  // would also call for an import entry. The message payloads are bytes and not string, which
  // matters because proto3 strings must be valid UTF-8 while bytes may hold anything. The optional
  // mark on mtu keeps a requested 0, sent as 10 00, apart from no request at all.
  protocheck::ExpectFile({
      .path = "localdevice/ble.proto",
      .package = "cloud.vorrel.apis.localdevice",
      .enums =
          {
              {"PermissionGroupStatus", {{"UNKNOWN", 0}, {"DENIED", 1}, {"AUTHORIZED", 2}, {"LIMITED", 3}}},
          },
      .messages =
          {
              {"ScanBleRequest", {{1, "service_uuid", "optional string"}}},
              {"BluetoothDevice", {{1, "device_name", "string"}, {2, "device_address", "string"}}},
              {"ConnectBleRequest", {{1, "device_address", "string"}, {2, "mtu", "optional int32"}}},
              {"ConnectBleReply", {{1, "services", "repeated BleService"}}},
              {"BleService",
               {{1, "uuid", "string"},
                {2, "service_type", "int32"},
                {3, "gatt_characteristics", "repeated BluetoothGattCharacteristic"}}},
              {"BluetoothGattCharacteristic", {{1, "uuid", "string"}, {2, "properties", "int32"}}},
              {"WriteRequest",
               {{1, "device_address", "string"},
                {2, "gatt_characteristic_uuid", "string"},
                {3, "message", "bytes"}}},
              {"WriteReply", {{1, "success", "bool"}}},
              {"ReadRequest",
               {{1, "device_address", "string"},
                {2, "gatt_characteristic_uuid", "string"},
                {3, "timeout", "int32"}}},
              {"ReadReply", {{1, "message", "bytes"}}},
              {"DisconnectRequest", {{1, "device_address", "string"}}},
              {"DisconnectReply"},
              {"PermissionStatusRequest"},
              {"PermissionStatusReply", {{1, "status", "PermissionGroupStatus"}}},
              {"SubscribeCharacteristicNotificationRequest",
               {{1, "device_address", "string"},
                {2, "service_id", "string"},
                {3, "gatt_characteristic_uuid", "string"},
                {4, "uuid_description", "string"}}},
              {"SubscribeCharacteristicNotificationResponse", {{1, "message", "bytes"}}},
          },
      .services =
          {
              {"BleManager",
               {
                   {"ScanBle", "ScanBleRequest", "BluetoothDevice", Kind::ServerStream},
                   {"ConnectBle", "ConnectBleRequest", "ConnectBleReply"},
                   {"Write", "WriteRequest", "WriteReply"},
                   {"Read", "ReadRequest", "ReadReply"},
                   {"Disconnect", "DisconnectRequest", "DisconnectReply"},
                   {"GetPermissionStatus", "PermissionStatusRequest", "PermissionStatusReply"},
                   {"SubscribeCharacteristicNotification", "SubscribeCharacteristicNotificationRequest",
                    "SubscribeCharacteristicNotificationResponse", Kind::ServerStream},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_localdevice_2fble_2eproto),
  });
}

// ListenInputFocus and ListenInputBlur are server streams that need no input, and both deliver
// InputContentReply, the type GetInputText returns once. A field added to that reply therefore
// shows up in three RPCs. With the four remaining calls on the default kind, the table agrees with
// the 4 and 2 of the matching count row.
TEST(RemoteInputMethodDefinitions, RegisteredDescriptorMatches) {
  // The text field has number 1 in InputContentReply but number 2 in SetInputTextRequest. The text
  // "a" is therefore 0a 01 61 in the reply and 12 01 61 in the request, and bytes of one cannot be
  // read as the other: the text would land among the unknown fields. Each hyphen in the path
  // becomes _2d in the generated symbol, which is why remote-input-method turns into
  // remote_2dinput_2dmethod.
  protocheck::ExpectFile({
      .path = "localdevice/remote-input-method.proto",
      .package = "cloud.vorrel.apis.localdevice",
      .imports = {"google/protobuf/empty.proto"},
      .messages =
          {
              {"InputContentReply", {{1, "text", "string"}}},
              {"IsInputFocusResponse", {{1, "focus", "bool"}}},
              {"SetInputTextRequest", {{2, "text", "string"}}},
          },
      .services =
          {
              {"Rim",
               {
                   {"ListenInputFocus", "google.protobuf.Empty", "InputContentReply", Kind::ServerStream},
                   {"ListenInputBlur", "google.protobuf.Empty", "InputContentReply", Kind::ServerStream},
                   {"GetInputText", "google.protobuf.Empty", "InputContentReply"},
                   {"SetInputText", "SetInputTextRequest", "google.protobuf.Empty"},
                   {"IsInputFocus", "google.protobuf.Empty", "IsInputFocusResponse"},
                   {"SendInputEventEnter", "google.protobuf.Empty", "google.protobuf.Empty"},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_localdevice_2fremote_2dinput_2dmethod_2eproto),
  });
}

// The smallest kind of table here: one message and one RPC that takes no input. Empty comes from
// another file, so the import entry belongs to the RPC row and has to stay as long as the request
// type does.
TEST(ClientInfoDefinitions, RegisteredDescriptorMatches) {
  // Field names are given as the schema writes them, here in camel case. The C++ accessors are
  // lower-cased by protoc, as set_sinkname for sinkName shows in localdevice_baseos_test.cpp, so a
  // name copied from C++ code would not equal the descriptor's name. clientCode is int64 and
  // travels as a varint; a code of 300 would be sent as 10 ac 02.
  protocheck::ExpectFile({
      .path = "localdevice/client.proto",
      .package = "cloud.vorrel.apis.localdevice",
      .imports = {"google/protobuf/empty.proto"},
      .messages =
          {
              {"GetClientInfoResponse", {{1, "versionName", "string"}, {2, "clientCode", "int64"}}},
          },
      .services =
          {
              {"Client",
               {
                   {"GetClientInfo", "google.protobuf.Empty", "GetClientInfoResponse"},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_localdevice_2fclient_2eproto),
  });
}

// The RPC is called Query, the same as the one in NetworkManager. That is no clash, because a
// method's full name includes its service: DeviceService.Query and NetworkManager.Query are
// separate entries in one package.
TEST(DeviceInfoDefinitions, RegisteredDescriptorMatches) {
  // Of the five strings only identityProvider is optional. Setting it to an empty text still
  // writes 2a 00, whereas an empty name writes nothing and reads the same as one never set.
  // Dropping the word from the table, or from the schema, would thus change more than a label: a
  // receiver could no longer tell an empty provider from an absent one. OS and CPU keep their
  // capitals, since descriptor names are case-sensitive.
  protocheck::ExpectFile({
      .path = "localdevice/device.proto",
      .package = "cloud.vorrel.apis.localdevice",
      .imports = {"google/protobuf/empty.proto"},
      .messages =
          {
              {"DeviceInfo",
               {{1, "OS", "string"},
                {2, "CPU", "string"},
                {3, "name", "string"},
                {4, "documentRootDir", "string"},
                {5, "identityProvider", "optional string"}}},
          },
      .services =
          {
              {"DeviceService",
               {
                   {"Query", "google.protobuf.Empty", "DeviceInfo"},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_localdevice_2fdevice_2eproto),
  });
}

// ConnectionType is declared at package level, so its value names share one scope with the values
// of the other package-level enums. Its first value is spelled Unknown, while
// PermissionGroupStatus in ble.proto has UNKNOWN; the two can stand side by side only because
// names are case-sensitive. Changing the case of either would make the definitions collide.
TEST(LocalNetworkDefinitions, RegisteredDescriptorMatches) {
  // Zero is the value a reader sees when ctype was not sent, so an empty NetworkInformation means
  // Unknown and not online. An online device on WIFI is sent as 08 03 10 01: field 1 with the
  // value 3, then field 2 with true. Renumbering the enum would keep the names intact but give
  // stored or sent bytes another meaning, which is why the numbers are spelled out beside the
  // names.
  protocheck::ExpectFile({
      .path = "localdevice/network.proto",
      .package = "cloud.vorrel.apis.localdevice",
      .imports = {"google/protobuf/empty.proto"},
      .enums =
          {
              {"ConnectionType",
               {{"Unknown", 0},
                {"CELL_NONE", 1},
                {"ETHERNET", 2},
                {"WIFI", 3},
                {"CELL", 4},
                {"CELL_2G", 5},
                {"CELL_3G", 6},
                {"CELL_4G", 7},
                {"CELL_5G", 8}}},
          },
      .messages =
          {
              {"NetworkInformation", {{1, "ctype", "ConnectionType"}, {2, "IsOnline", "bool"}}},
          },
      .services =
          {
              {"NetworkManager",
               {
                   {"Query", "google.protobuf.Empty", "NetworkInformation"},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_localdevice_2fnetwork_2eproto),
  });
}

// Eleven RPCs are listed, five with the default kind and six as server streams, in line with the 5
// and 6 of the photo count row. PhotoMeta is the result of four of them: QueryPhoto returns one,
// while ListPhotoMetas, ListAssets and ListAssetsByIds stream many. A change to that message
// therefore affects both styles of call. The values of ListAssetsSortType carry the prefix
// ASSETS_, which keeps ASSETS_CREATE_DATE_DESC apart from CREATE_DATE_DESC in the same package
// scope.
TEST(PhotoLibraryDefinitions, RegisteredDescriptorMatches) {
  // ListPhotoMetas gives the deprecated flag by position after the kind, so the kind must be
  // written out in that row. Presence differs between similar requests: is_filter_video and
  // sort_by are optional in ListAssetsRequest but plain in ListAssetStatsRequest, where false and
  // 0 leave no trace on the wire. In PhotoMeta, width and height are strings although the
  // thumbnail sizes are int32; the wire types differ, so the types cannot be swapped freely. Field
  // 16, updated_at, is the first there to need a two-byte tag, 82 01, as 16 * 8 + 2 = 130 exceeds
  // 127.
  protocheck::ExpectFile({
      .path = "localdevice/photo.proto",
      .package = "cloud.vorrel.apis.localdevice",
      .imports = {"google/protobuf/timestamp.proto", "google/protobuf/empty.proto"},
      .enums =
          {
              {"PhotoMetasSortType",
               {{"CREATE_DATE_DESC", 0},
                {"TAKEN_DATE_DESC", 1},
                {"CREATE_DATE_ASC", 2},
                {"TAKEN_DATE_ASC", 3},
                {"CREATE_TAKEN_DESC", 4},
                {"CREATE_TAKEN_ASC", 5},
                {"TOKEN_CREATE_DESC", 6},
                {"TOKEN_CREATE_ASC", 7}}},
              {"ListAssetsSortType",
               {{"ASSETS_CREATE_DATE_DESC", 0},
                {"ASSETS_CREATE_DATE_ASC", 1},
                {"ASSETS_TIMELINE_DATE_DESC", 2},
                {"ASSETS_TIMELINE_DATE_ASC", 3},
                {"ASSETS_MODIFIED_DATE_DESC", 4},
                {"ASSETS_MODIFIED_DATE_ASC", 5}}},
          },
      .messages =
          {
              {"QueryPhotoHashRequest", {{1, "changed_after", "google.protobuf.Timestamp"}}},
              {"QueryPhotoRequest", {{1, "id", "string"}}},
              {"MakeAlbumRequest", {{1, "title", "string"}}},
              {"PutPhotoRequest",
               {{1, "album_id", "string"}, {2, "url", "string"}, {3, "file_name", "optional string"}}},
              {"PutPhotoReply",
               {{1, "done", "bool"},
                {2, "total_size", "optional int64"},
                {3, "fetched_size", "optional int64"},
                {4, "photo_id", "optional string"}}},
              {"DeletePhotoReply", {{1, "failed_id", "repeated string"}}},
              {"DeletePhotoRequest", {{1, "id", "repeated string"}}},
              {"ListPhotoMetasRequest",
               {{1, "album_ids", "repeated string"},
                {2, "thumbnail_width", "int32"},
                {3, "thumbnail_height", "int32"},
                {4, "need_file_name", "bool"},
                {5, "need_album_ids", "bool"},
                {6, "stype", "optional PhotoMetasSortType"},
                {7, "page_num", "optional uint32"},
                {8, "page_size", "optional uint32"},
                {9, "is_filter_video", "optional bool"},
                {10, "filter_by_modified_date", "optional google.protobuf.Timestamp"}}},
              {"ListAssetsRequest",
               {{1, "album_ids", "repeated string"},
                {2, "is_filter_video", "optional bool"},
                {3, "sort_by", "optional ListAssetsSortType"},
                {4, "start_date", "optional google.protobuf.Timestamp"}}},
              {"PhotoMeta",
               {{1, "id", "string"},
                {2, "photo_url", "string"},
                {3, "thumbnail_url", "string"},
                {4, "width", "string"},
                {5, "height", "string"},
                {6, "album_ids", "repeated string"},
                {7, "size", "int64"},
                {8, "mime", "string"},
                {9, "md5", "optional string"},
                {10, "file_name", "optional string"},
                {11, "creation_date", "optional google.protobuf.Timestamp"},
                {12, "latitude", "optional float"},
                {13, "longitude", "optional float"},
                {14, "taken_date", "optional google.protobuf.Timestamp"},
                {15, "modified_date", "optional google.protobuf.Timestamp"},
                {16, "updated_at", "optional google.protobuf.Timestamp"}}},
              {"Album",
               {{1, "id", "string"},
                {2, "title", "string"},
                {3, "image_count", "int32"},
                {4, "video_count", "int32"},
                {5, "cover_image_url", "string"},
                {6, "cover_image_id", "string"}}},
              {"ListAlbumsRequest",
               {{1, "thumbnail_width", "optional int32"},
                {2, "thumbnail_height", "optional int32"},
                {3, "thumbnail_choose_way", "optional int32"}}},
              {"ListAlbumsReply", {{1, "albums", "repeated Album"}}},
              {"ListAssetStatsRequest",
               {{1, "is_filter_video", "bool"},
                {2, "sort_by", "ListAssetsSortType"},
                {3, "start_date", "optional google.protobuf.Timestamp"}}},
              {"ListAssetStatsReply",
               {{1, "id", "string"},
                {2, "date", "google.protobuf.Timestamp"},
                {3, "mime", "optional string"},
                {4, "updated_at", "optional google.protobuf.Timestamp"}}},
              {"ListAssetsByIdsRequest",
               {{1, "ids", "repeated string"}, {2, "sort_by", "ListAssetsSortType"}}},
              {"QueryAssetUrlPathReply", {{1, "asset_url", "string"}, {2, "thumbnail_url", "string"}}},
              {"ListAlbumAssetStatsRequet", {{1, "album_id", "int64"}}},
              {"ListAlbumAssetStatsReply",
               {{1, "id", "string"},
                {2, "date", "google.protobuf.Timestamp"},
                {3, "mime", "optional string"}}},
          },
      .services =
          {
              {"PhotoLibrary",
               {
                   {"MakeAlbum", "MakeAlbumRequest", "Album"},
                   {"ListAlbums", "ListAlbumsRequest", "ListAlbumsReply"},
                   {"PutPhoto", "PutPhotoRequest", "PutPhotoReply", Kind::ServerStream},
                   {"DeletePhoto", "DeletePhotoRequest", "DeletePhotoReply"},
                   {"ListPhotoMetas", "ListPhotoMetasRequest", "PhotoMeta", Kind::ServerStream,
                    /*deprecated=*/true},
                   {"ListAssets", "ListAssetsRequest", "PhotoMeta", Kind::ServerStream},
                   {"QueryPhoto", "QueryPhotoRequest", "PhotoMeta"},
                   {"ListAssetStats", "ListAssetStatsRequest", "ListAssetStatsReply", Kind::ServerStream},
                   {"ListAssetsByIds", "ListAssetsByIdsRequest", "PhotoMeta", Kind::ServerStream},
                   {"QueryAssetUrlPath", "google.protobuf.Empty", "QueryAssetUrlPathReply"},
                   {"ListAlbumAssetStats", "ListAlbumAssetStatsRequet", "ListAlbumAssetStatsReply",
                    Kind::ServerStream},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_localdevice_2fphoto_2eproto),
  });
}

// Five RPCs share nine messages: OpenApp and OpenUnsafeApp take different requests but both return
// OpenAppReply, so giving that reply a field would extend both. The three enums are nested, which
// puts their values in the scope of the enclosing message; in C++ they are reached as
// OpenUnsafeAppRequest::ReadCookie. Short names like Left, All or Client therefore do not occupy
// the package scope.
TEST(LocalLaunchDefinitions, RegisteredDescriptorMatches) {
  // Nothing is imported, since calls without data use local field-less messages such as
  // PinAppReply and OpenAppMethodRequest. The features field is a repeated enum and is packed:
  // ReadCookie followed by InjectJS is sent as 22 02 01 00, with the list order kept and the zero
  // written. A single enum field behaves differently. When support is All, which is 0, nothing is
  // sent, so an empty OpenAppMethodReply reads as All.
  protocheck::ExpectFile({
      .path = "localdevice/local-launch.proto",
      .package = "cloud.vorrel.apis.localdevice",
      .enums =
          {
              {"OpenUnsafeAppRequest.Position", {{"Left", 0}, {"Right", 1}, {"Top", 2}, {"Bottom", 3}}},
              {"OpenUnsafeAppRequest.Feature", {{"InjectJS", 0}, {"ReadCookie", 1}}},
              {"OpenAppMethodReply.Mode", {{"All", 0}, {"AllNot", 1}, {"Browser", 2}, {"Client", 3}}},
          },
      .messages =
          {
              {"PinAppRequest", {{1, "url", "string"}, {2, "appName", "string"}, {3, "iconUrl", "string"}}},
              {"PinAppReply"},
              {"UnPinAppRequest", {{1, "url", "string"}}},
              {"UnPinAppReply"},
              {"OpenAppRequest",
               {{1, "url", "string"},
                {2, "isFullScreen", "bool"},
                {3, "appid", "string"},
                {4, "version", "string"},
                {5, "title", "string"},
                {6, "icon", "string"},
                {7, "forceOpen", "bool"}}},
              {"OpenAppReply"},
              {"OpenUnsafeAppRequest",
               {{1, "url", "string"},
                {2, "position", "OpenUnsafeAppRequest.Position"},
                {3, "height", "string"},
                {4, "features", "repeated OpenUnsafeAppRequest.Feature"}}},
              {"OpenAppMethodRequest"},
              {"OpenAppMethodReply", {{1, "support", "OpenAppMethodReply.Mode"}}},
          },
      .services =
          {
              {"LocalLaunchService",
               {
                   {"PinApp", "PinAppRequest", "PinAppReply"},
                   {"UnPinApp", "UnPinAppRequest", "UnPinAppReply"},
                   {"OpenApp", "OpenAppRequest", "OpenAppReply"},
                   {"OpenUnsafeApp", "OpenUnsafeAppRequest", "OpenAppReply"},
                   {"OpenAppMethod", "OpenAppMethodRequest", "OpenAppMethodReply"},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_localdevice_2flocal_2dlaunch_2eproto),
  });
}

// ListContacts and ListContactsStream return the same ListContactsReply, once or as a stream, so
// the kind in the last row is what sets them apart. The streaming call has a request of its own
// carrying batch_size, while ListContacts takes Empty. Six RPCs in all, five plain and one server
// stream, match the contacts count row.
TEST(ContactsDefinitions, RegisteredDescriptorMatches) {
  // Contact and NewContact look alike but number their fields differently: 1 is the id in Contact
  // and the name in NewContact, and phones moves from 3 to 2. The bytes 0a 01 61 therefore mean id
  // "a" in one and name "a" in the other, and parsing would not report the mix-up because both are
  // strings. DeleteContactsReply and UpdateContactsReply return failed_ids as a list, so an empty
  // reply names no failed contact.
  protocheck::ExpectFile({
      .path = "localdevice/contacts.proto",
      .package = "cloud.vorrel.apis.localdevice",
      .imports = {"google/protobuf/empty.proto"},
      .messages =
          {
              {"Contact", {{1, "id", "string"}, {2, "name", "string"}, {3, "phones", "repeated string"}}},
              {"NewContact", {{1, "name", "string"}, {2, "phones", "repeated string"}}},
              {"ListContactsReply", {{1, "contacts", "repeated Contact"}}},
              {"ListContactsStreamRequest", {{1, "batch_size", "int32"}}},
              {"AddContactsRequest", {{1, "contacts", "repeated NewContact"}}},
              {"AddContactsReply"},
              {"DeleteContactsRequest", {{1, "ids", "repeated string"}}},
              {"DeleteContactsReply", {{1, "failed_ids", "repeated string"}}},
              {"UpdateContactsRequest", {{1, "contacts", "repeated Contact"}}},
              {"UpdateContactsReply", {{1, "failed_ids", "repeated string"}}},
              {"GetContactsCountRequest"},
              {"GetContactsCountReply", {{1, "count", "int64"}}},
          },
      .services =
          {
              {"ContactsManager",
               {
                   {"ListContacts", "google.protobuf.Empty", "ListContactsReply"},
                   {"AddContacts", "AddContactsRequest", "AddContactsReply"},
                   {"DeleteContacts", "DeleteContactsRequest", "DeleteContactsReply"},
                   {"UpdateContacts", "UpdateContactsRequest", "UpdateContactsReply"},
                   {"GetContactsCount", "GetContactsCountRequest", "GetContactsCountReply"},
                   {"ListContactsStream", "ListContactsStreamRequest", "ListContactsReply",
                    Kind::ServerStream},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_localdevice_2fcontacts_2eproto),
  });
}

// The four dialogs each have a request of their own, and MessageBox is the one that returns Empty,
// which accounts for the import. QuestionRequest, MessageBoxRequest and PasswordRequest agree on
// fields 1 and 2, title and text, but they are separate types, so a field added to one does not
// appear in the others.
TEST(DialogManagerDefinitions, RegisteredDescriptorMatches) {
  // The spelling OpenFileSeletor runs through the RPC, its request and its result, and the nested
  // enum's name is built on it, so a rename has to cover each of these rows at once. In
  // PasswordResult the ok flag carries information the text cannot: an empty password with ok set
  // is sent as 10 01, and without ok as nothing. For the selector, Dir is 0 and is what a request
  // without a type means, while File is sent as 08 01.
  protocheck::ExpectFile({
      .path = "localdevice/dialog.proto",
      .package = "cloud.vorrel.apis.localdevice",
      .imports = {"google/protobuf/empty.proto"},
      .enums =
          {
              {"OpenFileSeletorRequest.SelectType", {{"Dir", 0}, {"File", 1}}},
          },
      .messages =
          {
              {"QuestionRequest",
               {{1, "title", "string"}, {2, "text", "string"}, {3, "defaultCancel", "bool"}}},
              {"QuestionResult", {{1, "yes", "bool"}}},
              {"MessageBoxRequest", {{1, "title", "string"}, {2, "text", "string"}}},
              {"PasswordRequest", {{1, "title", "string"}, {2, "text", "string"}}},
              {"PasswordResult", {{1, "password", "string"}, {2, "ok", "bool"}}},
              {"OpenFileSeletorRequest",
               {{1, "type", "OpenFileSeletorRequest.SelectType"},
                {2, "isSingle", "bool"},
                {3, "filter", "string"}}},
              {"OpenFileSeletorResult", {{1, "path", "repeated string"}}},
          },
      .services =
          {
              {"DialogManager",
               {
                   {"Question", "QuestionRequest", "QuestionResult"},
                   {"MessageBox", "MessageBoxRequest", "google.protobuf.Empty"},
                   {"Password", "PasswordRequest", "PasswordResult"},
                   {"OpenFileSeletor", "OpenFileSeletorRequest", "OpenFileSeletorResult"},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_localdevice_2fdialog_2eproto),
  });
}

// Permission and PermissionManager also exist in cloud.vorrel.apis.common, defined in
// common/security_context.proto. The package given here selects the local-device pair, and
// NamesakesResolveToTheirOwnFiles in localdevice_baseos_test.cpp checks that each name leads to
// its own file. GetPermission and RequestPermission use the same request and reply, so only the
// method name separates them.
TEST(LocalPermissionDefinitions, RegisteredDescriptorMatches) {
  // The map field is written as map<int32, bool>, though protobuf carries it as a repeated nested
  // entry message with key 1 and value 2. One entry from 6 to true is sent as 0a 04 08 06 10 01.
  // The entry type gets no row here and is not part of the 5 messages in the count row. Protobuf
  // does not accept an enum as a map key, so the schema's type gives only a number there.
  // CLIPBOARD is 0, which makes it the value read from a PermissionRequest that sets nothing.
  protocheck::ExpectFile({
      .path = "localdevice/permission.proto",
      .package = "cloud.vorrel.apis.localdevice",
      .imports = {"google/protobuf/empty.proto", "google/protobuf/timestamp.proto"},
      .enums =
          {
              {"Permission",
               {{"CLIPBOARD", 0},
                {"DEVICE_INFO", 1},
                {"OPEN_DIALOG", 2},
                {"OPEN_THIRD_PARTY_APP", 3},
                {"PIN_APP", 4},
                {"NETWORK_INFO", 5},
                {"PHOTO_LIBRARY", 6},
                {"DOCUMENT", 7},
                {"USER_CONFIG", 8}}},
          },
      .messages =
          {
              {"PermissionRequest", {{1, "permission", "Permission"}}},
              {"PermissionReply", {{1, "result", "bool"}}},
              {"ListPermissionsReply", {{1, "result", "map<int32, bool>"}}},
              {"RequestAuthTokenRequest",
               {{1, "box_cert", "bytes"}, {2, "app_cert", "bytes"}, {3, "signature", "bytes"}}},
              {"RequestAuthTokenResponse",
               {{1, "token", "string"}, {2, "deadline", "google.protobuf.Timestamp"}}},
          },
      .services =
          {
              {"PermissionManager",
               {
                   {"GetPermission", "PermissionRequest", "PermissionReply"},
                   {"RequestPermission", "PermissionRequest", "PermissionReply"},
                   {"ListPermissions", "google.protobuf.Empty", "ListPermissionsReply"},
                   {"RequestAuthToken", "RequestAuthTokenRequest", "RequestAuthTokenResponse"},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_localdevice_2fpermission_2eproto),
  });
}

// RequestSyncDir serves both ListSyncDir and NewSyncDir, and SyncDir is returned by NewSyncDir and
// DoSync as well as being the element of ResponseListSyncDir. A change to SyncDir thus reaches all
// three RPCs of the service. DoSync takes Empty, so its request carries no directory.
TEST(OnewaySyncDefinitions, RegisteredDescriptorMatches) {
  // Ready is 0 and so is never written for the plain status field: a SyncDir with only a dir set
  // reads as Ready, and a sender cannot express that the status is unknown. Fail is sent as 10 02.
  // The owner and lastModifiedTime fields are messages, which have presence even without the word
  // optional, so a reader can tell whether they were sent. The hyphen in the path gives
  // oneway_2dsync in the symbol.
  protocheck::ExpectFile({
      .path = "localdevice/oneway-sync.proto",
      .package = "cloud.vorrel.apis.localdevice",
      .imports = {"google/protobuf/empty.proto", "google/protobuf/timestamp.proto"},
      .enums =
          {
              {"SyncStatus", {{"Ready", 0}, {"Syncing", 1}, {"Fail", 2}, {"UnRef", 3}, {"Finish", 4}}},
          },
      .messages =
          {
              {"RequestSyncDir", {{1, "dir", "string"}}},
              {"SyncDirOwner", {{1, "boxId", "string"}, {2, "uid", "string"}}},
              {"SyncDir",
               {{1, "dir", "string"},
                {2, "status", "SyncStatus"},
                {3, "lastModifiedTime", "google.protobuf.Timestamp"},
                {4, "owner", "SyncDirOwner"}}},
              {"ResponseListSyncDir", {{1, "dirs", "repeated SyncDir"}}},
          },
      .services =
          {
              {"OnewaySync",
               {
                   {"ListSyncDir", "RequestSyncDir", "ResponseListSyncDir"},
                   {"NewSyncDir", "RequestSyncDir", "SyncDir"},
                   {"DoSync", "google.protobuf.Empty", "SyncDir"},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_localdevice_2foneway_2dsync_2eproto),
  });
}

// The RPCs come in an order of their own, with OpenFile last, although its messages head the
// message list. Rows are tied together by type name and not by position, so each request and reply
// named by the service needs its row among the messages. The three calls have the default kind,
// matching the 3 in the count row.
TEST(CloudDriverDefinitions, RegisteredDescriptorMatches) {
  // EnableAutoMountRequest and IsEnableAutoMountRequest both hold just a boxName at number 1, so
  // the box "x" is 0a 01 78 in either. The wire cannot tell them apart; the type names in the
  // service rows are what keeps the two calls distinct. OpenFileReply and EnableAutoMountReply are
  // likewise separate though neither lists a field, which lets one of them gain a field without
  // affecting the other. IsEnableAutoMountReply sends nothing when enable is false.
  protocheck::ExpectFile({
      .path = "localdevice/cloud-driver.proto",
      .package = "cloud.vorrel.apis.localdevice",
      .messages =
          {
              {"OpenFileRequest", {{1, "boxName", "string"}, {2, "filePath", "string"}}},
              {"OpenFileReply"},
              {"EnableAutoMountRequest", {{1, "boxName", "string"}}},
              {"EnableAutoMountReply"},
              {"IsEnableAutoMountRequest", {{1, "boxName", "string"}}},
              {"IsEnableAutoMountReply", {{1, "enable", "bool"}}},
          },
      .services =
          {
              {"CloudDriver",
               {
                   {"EnableAutoMount", "EnableAutoMountRequest", "EnableAutoMountReply"},
                   {"IsEnableAutoMount", "IsEnableAutoMountRequest", "IsEnableAutoMountReply"},
                   {"OpenFile", "OpenFileRequest", "OpenFileReply"},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_localdevice_2fcloud_2ddriver_2eproto),
  });
}

// The two requests must not be taken for variants of one layout. Number 4 is configValue in
// SetUserConfigRequest but appId in GetUserConfigRequest, so 22 01 78 sets the value "x" in the
// first and names the app "x" in the second. Both are strings, and a parser would accept either
// reading without an error.
TEST(UserConfigDefinitions, RegisteredDescriptorMatches) {
  // The rows place appId before configKey although its number is higher, 5 against 3 in the set
  // request and 4 against 3 in the get request. Serialization goes by number: appId "x" with
  // configKey "k" in the set request is sent as 1a 01 6b 2a 01 78, the key first. Renumbering the
  // rows to look sequential would describe a different wire format, which the encoding cases in
  // localdevice_baseos_test.cpp also pin down.
  protocheck::ExpectFile({
      .path = "localdevice/config.proto",
      .package = "cloud.vorrel.apis.localdevice",
      .messages =
          {
              {"SetUserConfigRequest",
               {{1, "boxId", "string"},
                {2, "userId", "string"},
                {5, "appId", "string"},
                {3, "configKey", "string"},
                {4, "configValue", "string"}}},
              {"SetUserConfigResponse"},
              {"GetUserConfigRequest",
               {{1, "boxId", "string"},
                {2, "userId", "string"},
                {4, "appId", "string"},
                {3, "configKey", "string"}}},
              {"GetUserConfigResponse", {{1, "configValue", "string"}}},
          },
      .services =
          {
              {"UserConfig",
               {
                   {"GetUserConfig", "GetUserConfigRequest", "GetUserConfigResponse"},
                   {"SetUserConfig", "SetUserConfigRequest", "SetUserConfigResponse"},
               }},
          },
      .raw = protocheck::RawDescriptor(descriptor_table_localdevice_2fconfig_2eproto),
  });
}

}  // namespace
