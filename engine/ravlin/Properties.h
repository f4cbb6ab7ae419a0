#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "ravlin/AppConfig.h"

namespace ravlin {

struct Session;

enum class PropertyType { Integer, Boolean, String };

// An integer (booleans as 0/1) or a text.
using PropertyValue = std::variant<int64_t, std::string>;

// How a field's value is kept in the settings file.
enum class Stored {
    AsIs,
    // The stored form of EncPassword, keyed by the entry's name; a text that does not decrypt
    // loads as it is (a password written in clear by hand).
    Encrypted,
};

// One field of a settings record: its property number, its member in the settings file and
// where it lives in the record. Each record has one table of these; the properties and the
// settings file both read it, so a new field is one row. The alternatives of member are in
// the order of PropertyType.
template <typename Record>
struct Field {
    int64_t prop;         // the number ravlin.h gives it
    const char* jsonKey;  // the member's name in the settings file; null when it is not saved
    std::variant<int64_t Record::*, bool Record::*, std::string Record::*> member;
    Stored stored = Stored::AsIs;
};

std::span<const Field<AppConfig>> AppFields();
std::span<const Field<FtpConfig>> ServerFields();
std::span<const Field<mynet::LogConfigs>> LogFields();

// Property tables of the records addressed by kind and prop, numbered as ravlin.h numbers
// them. prop 0 (the list count) is not part of these tables; the caller handles it.
std::optional<PropertyType> AppPropertyType(int64_t prop);
std::optional<PropertyType> ServerPropertyType(int64_t prop);
std::optional<PropertyType> LogPropertyType(int64_t prop);

std::optional<PropertyValue> ReadAppProperty(const AppConfig& config, int64_t prop);
std::optional<PropertyValue> ReadServerProperty(const AppConfig& config, size_t index,
                                                int64_t prop);
std::optional<PropertyValue> ReadLogProperty(const AppConfig& config, int64_t prop);
std::optional<PropertyValue> ReadSessionProperty(const Session& session, int64_t prop);

// Writes a value whose alternative matches the property's type; others are ignored.
void WriteAppProperty(AppConfig& config, int64_t prop, const PropertyValue& value);
void WriteServerProperty(AppConfig& config, size_t index, int64_t prop, const PropertyValue& value);
void WriteLogProperty(AppConfig& config, int64_t prop, const PropertyValue& value);

}  // namespace ravlin
