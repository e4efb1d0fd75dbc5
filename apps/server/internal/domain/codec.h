// JSON texts of records, without exceptions.
//
// Every record with a JSON form has nlohmann to_json/from_json functions
// beside it (on nlohmann::ordered_json, members in field order). from_json
// throws on a member of the wrong type, as nlohmann expects; outside this
// package read records through Decode or DecodeValue, which catch.
//
// Reading follows the writing rules backwards: members missing or null keep
// the record's zero value (a null list reads as never filled), unknown and
// never-written members are ignored, and a member of the wrong JSON type
// fails the whole record. Integers must be whole JSON numbers within 64 bits.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"

namespace domain {

// The compact JSON text of record, written through core::EncodeJSON.
template <class T>
std::string Encode(const T& record);

// Parses text and reads one record. The error text names the first bad
// member.
template <class T>
core::Result<T> Decode(std::string_view text);

// Reads one record from an already parsed value.
template <class T>
core::Result<T> DecodeValue(const nlohmann::ordered_json& value);

}  // namespace domain
