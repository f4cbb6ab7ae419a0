#include "ravlin/Properties.h"

#include <span>

#include "ravlin.h"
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
        {RAVLIN_APP_LANGUAGE, &AppConfig::Language},
        {RAVLIN_APP_CONNECT_TIMEOUT, &AppConfig::ConnectTimeout},
        {RAVLIN_APP_READ_TIMEOUT, &AppConfig::ReadTimeout},
        {RAVLIN_APP_FILE_SIZE_FORMAT, &AppConfig::FileSizeFormat},
        {RAVLIN_APP_FILE_SIZE_PRECISION, &AppConfig::FileSizePrecision},
    };
    return fields;
}

template <>
std::span<const Field<FtpConfig>> FieldsOf<FtpConfig>() {
    static const Field<FtpConfig> fields[] = {
        {RAVLIN_SERVER_NAME, &FtpConfig::Name},
        {RAVLIN_SERVER_USER, &FtpConfig::User},
        {RAVLIN_SERVER_PASSWORD, &FtpConfig::Password},
        {RAVLIN_SERVER_REMOTE_HOST, &FtpConfig::RemoteHost},
        {RAVLIN_SERVER_REMOTE_PORT, &FtpConfig::RemotePort},
        {RAVLIN_SERVER_SSL_MODE, &FtpConfig::SSLMode},
        {RAVLIN_SERVER_DOWNLOAD_FOLDER, &FtpConfig::DownloadFolder},
        {RAVLIN_SERVER_ACTIVE_MODE, &FtpConfig::ActiveMode},
        {RAVLIN_SERVER_PRESERVE_FILE_TIME, &FtpConfig::PreserveFileTime},
        {RAVLIN_SERVER_MAX_CONN_CNT, &FtpConfig::MaxConnCnt},
        {RAVLIN_SERVER_KEEP_ALIVE, &FtpConfig::KeepAlive},
        {RAVLIN_SERVER_USE_PROXY, &FtpConfig::UseProxy},
        {RAVLIN_SERVER_PROXY_HOST, &FtpConfig::ProxyHost},
        {RAVLIN_SERVER_PROXY_PORT, &FtpConfig::ProxyPort},
        {RAVLIN_SERVER_PROXY_USER, &FtpConfig::ProxyUser},
        {RAVLIN_SERVER_PROXY_PASSWORD, &FtpConfig::ProxyPassword},
        {RAVLIN_SERVER_DONT_PROMPT_INSECURE_CONNECTION, &FtpConfig::DontPromptInsecureConnection},
        {RAVLIN_SERVER_PROXY_TYPE, &FtpConfig::ProxyType},
        {RAVLIN_SERVER_TRUSTED_CERT_SHA256, &FtpConfig::TrustedCertSha256},
    };
    return fields;
}

template <>
std::span<const Field<mynet::LogConfigs>> FieldsOf<mynet::LogConfigs>() {
    static const Field<mynet::LogConfigs> fields[] = {
        {RAVLIN_LOG_LEVEL, &mynet::LogConfigs::LogLevel},
        {RAVLIN_LOG_FOLDER, &mynet::LogConfigs::LogFolder},
        {RAVLIN_LOG_FILE_MAX_SIZE, &mynet::LogConfigs::LogFileMaxSize},
        {RAVLIN_LOG_FILE_MAX_COUNT, &mynet::LogConfigs::LogFileMaxCount},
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
        case RAVLIN_SESSION_NAME:
            return session.Name;
        case RAVLIN_SESSION_SERVER_SETTING_NAME:
            return session.ServerSettingName;
        case RAVLIN_SESSION_REMOTE_PATH:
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
