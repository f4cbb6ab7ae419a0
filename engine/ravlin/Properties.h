#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace ravlin {

struct AppConfig;
struct Session;

enum class PropertyType { Integer, Boolean, String };

// An integer (booleans as 0/1) or a text.
using PropertyValue = std::variant<int64_t, std::string>;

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
