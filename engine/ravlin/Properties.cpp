#include "ravlin/Properties.h"

#include <span>

#include "ravlin/AppConfig.h"
#include "ravlin/Session.h"

namespace ravlin {
namespace {

template <typename Record>
struct Field {
    int64_t prop;
    std::variant<int64_t Record::*, bool Record::*, std::string Record::*> member;
};

template <typename Record>
std::span<const Field<Record>> FieldsOf();

template <>
std::span<const Field<AppConfig>> FieldsOf<AppConfig>() {
    static const Field<AppConfig> fields[] = {
        {1, &AppConfig::Language},          {2, &AppConfig::ConnectTimeout},
        {3, &AppConfig::ReadTimeout},       {4, &AppConfig::FileSizeFormat},
        {5, &AppConfig::FileSizePrecision},
    };
    return fields;
}

template <>
std::span<const Field<FtpConfig>> FieldsOf<FtpConfig>() {
    static const Field<FtpConfig> fields[] = {
        {1, &FtpConfig::Name},
        {2, &FtpConfig::User},
        {3, &FtpConfig::Password},
        {4, &FtpConfig::RemoteHost},
        {5, &FtpConfig::RemotePort},
        {6, &FtpConfig::SSLMode},
        {7, &FtpConfig::DownloadFolder},
        {8, &FtpConfig::ActiveMode},
        {9, &FtpConfig::PreserveFileTime},
        {10, &FtpConfig::MaxConnCnt},
        {11, &FtpConfig::KeepAlive},
        {12, &FtpConfig::UseProxy},
        {13, &FtpConfig::ProxyHost},
        {14, &FtpConfig::ProxyPort},
        {15, &FtpConfig::ProxyUser},
        {16, &FtpConfig::ProxyPassword},
        {17, &FtpConfig::DontPromptInsecureConnection},
        {18, &FtpConfig::ProxyType},
        {19, &FtpConfig::TrustedCertSha256},
    };
    return fields;
}

template <>
std::span<const Field<mynet::LogConfigs>> FieldsOf<mynet::LogConfigs>() {
    static const Field<mynet::LogConfigs> fields[] = {
        {1, &mynet::LogConfigs::LogLevel},
        {2, &mynet::LogConfigs::LogFolder},
        {3, &mynet::LogConfigs::LogFileMaxSize},
        {4, &mynet::LogConfigs::LogFileMaxCount},
    };
    return fields;
}

template <typename Record>
const Field<Record>* FindField(int64_t prop) {
    for (const auto& field : FieldsOf<Record>()) {
        if (field.prop == prop)
            return &field;
    }
    return nullptr;
}

template <typename Record>
std::optional<PropertyType> TypeOf(int64_t prop) {
    const auto* field = FindField<Record>(prop);
    if (!field)
        return std::nullopt;
    return static_cast<PropertyType>(field->member.index());
}

template <typename Record>
std::optional<PropertyValue> Read(const Record& record, int64_t prop) {
    const auto* field = FindField<Record>(prop);
    if (!field)
        return std::nullopt;
    return std::visit(
        [&](auto member) -> PropertyValue {
            const auto& value = record.*member;
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
                return value;
            } else {
                return static_cast<int64_t>(value);
            }
        },
        field->member);
}

template <typename Record>
void Write(Record& record, int64_t prop, const PropertyValue& value) {
    const auto* field = FindField<Record>(prop);
    if (!field)
        return;
    std::visit(
        [&](auto member) {
            auto& target = record.*member;
            using Target = std::decay_t<decltype(target)>;
            if constexpr (std::is_same_v<Target, std::string>) {
                if (const auto* text = std::get_if<std::string>(&value))
                    target = *text;
            } else if (const auto* number = std::get_if<int64_t>(&value)) {
                if constexpr (std::is_same_v<Target, bool>) {
                    target = *number != 0;
                } else {
                    target = *number;
                }
            }
        },
        field->member);
}

}  // namespace

std::optional<PropertyType> AppPropertyType(int64_t prop) {
    return TypeOf<AppConfig>(prop);
}
std::optional<PropertyType> ServerPropertyType(int64_t prop) {
    return TypeOf<FtpConfig>(prop);
}
std::optional<PropertyType> LogPropertyType(int64_t prop) {
    return TypeOf<mynet::LogConfigs>(prop);
}

std::optional<PropertyValue> ReadAppProperty(const AppConfig& config, int64_t prop) {
    return Read(config, prop);
}

std::optional<PropertyValue> ReadServerProperty(const AppConfig& config, size_t index,
                                                int64_t prop) {
    if (index >= config.FtpConfigs.size())
        return std::nullopt;
    return Read(*config.FtpConfigs[index], prop);
}

std::optional<PropertyValue> ReadLogProperty(const AppConfig& config, int64_t prop) {
    return Read(*config.LogConfigs, prop);
}

std::optional<PropertyValue> ReadSessionProperty(const Session& session, int64_t prop) {
    // Not a field table: the remote folder changes while the session is open and is read
    // through the session's accessor.
    switch (prop) {
        case 1:
            return session.Name;
        case 2:
            return session.ServerSettingName;
        case 3:
            return session.RemotePath();
        default:
            return std::nullopt;
    }
}

void WriteAppProperty(AppConfig& config, int64_t prop, const PropertyValue& value) {
    Write(config, prop, value);
}

void WriteServerProperty(AppConfig& config, size_t index, int64_t prop,
                         const PropertyValue& value) {
    if (index < config.FtpConfigs.size())
        Write(*config.FtpConfigs[index], prop, value);
}

void WriteLogProperty(AppConfig& config, int64_t prop, const PropertyValue& value) {
    Write(*config.LogConfigs, prop, value);
}

}  // namespace ravlin
