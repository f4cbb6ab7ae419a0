/*
 * Maps the numbered properties from ravlin.h onto members of AppConfig, FtpConfig and
 * mynet::LogConfigs, using one static table per record type from FieldsOf. FindField searches a
 * table by number. TypeOf reports a field's type from which pointer-to-member alternative it
 * holds. Read and Write visit that alternative to copy a value out as a PropertyValue or in from
 * one. The exported functions are thin wrappers that choose the record and check a server index
 * against FtpConfigs. Session properties come from a switch instead of a table.
 */
#include "ravlin/Properties.h"

#include <span>

#include "ravlin.h"
#include "ravlin/AppConfig.h"
#include "ravlin/Session.h"

namespace ravlin {
namespace {

// This is only declared; each record type gets its own specialization below, so a record without
// one has no definition.
template <typename Record>
std::span<const Field<Record>> FieldsOf();

// ConnectTimeout is "ConnectionTimeout" in the settings file, as every file written has it.
template <>
std::span<const Field<AppConfig>> FieldsOf<AppConfig>() {
    // The table is a function-local static, built once, so the span returned to callers stays
    // valid for the whole run.
    static const Field<AppConfig> fields[] = {
        {RAVLIN_APP_LANGUAGE, "Language", &AppConfig::Language},
        {RAVLIN_APP_CONNECT_TIMEOUT, "ConnectionTimeout", &AppConfig::ConnectTimeout},
        {RAVLIN_APP_READ_TIMEOUT, "ReadTimeout", &AppConfig::ReadTimeout},
        {RAVLIN_APP_FILE_SIZE_FORMAT, "FileSizeFormat", &AppConfig::FileSizeFormat},
        {RAVLIN_APP_FILE_SIZE_PRECISION, "FileSizePrecision", &AppConfig::FileSizePrecision},
        {RAVLIN_APP_VERIFY_TRANSFERS, "VerifyTransfers", &AppConfig::VerifyTransfers},
        {RAVLIN_APP_EXISTING_FILE_RULE, "ExistingFileRule", &AppConfig::ExistingFileRule},
    };
    return fields;
}

template <>
std::span<const Field<FtpConfig>> FieldsOf<FtpConfig>() {
    static const Field<FtpConfig> fields[] = {
        {RAVLIN_SERVER_NAME, "Name", &FtpConfig::Name},
        {RAVLIN_SERVER_USER, "Username", &FtpConfig::User},
        {RAVLIN_SERVER_PASSWORD, "Password", &FtpConfig::Password, Stored::Encrypted},
        {RAVLIN_SERVER_REMOTE_HOST, "RemoteHost", &FtpConfig::RemoteHost},
        {RAVLIN_SERVER_REMOTE_PORT, "RemotePort", &FtpConfig::RemotePort},
        {RAVLIN_SERVER_SSL_MODE, "SSLMode", &FtpConfig::SSLMode},
        {RAVLIN_SERVER_DOWNLOAD_FOLDER, "DownloadFolder", &FtpConfig::DownloadFolder},
        {RAVLIN_SERVER_ACTIVE_MODE, "ActiveMode", &FtpConfig::ActiveMode},
        {RAVLIN_SERVER_PRESERVE_FILE_TIME, "PreserveFileTime", &FtpConfig::PreserveFileTime},
        {RAVLIN_SERVER_MAX_CONN_CNT, "MaxConnCnt", &FtpConfig::MaxConnCnt},
        {RAVLIN_SERVER_KEEP_ALIVE, "KeepAlive", &FtpConfig::KeepAlive},
        {RAVLIN_SERVER_USE_PROXY, "UseProxy", &FtpConfig::UseProxy},
        {RAVLIN_SERVER_PROXY_HOST, "ProxyHost", &FtpConfig::ProxyHost},
        {RAVLIN_SERVER_PROXY_PORT, "ProxyPort", &FtpConfig::ProxyPort},
        {RAVLIN_SERVER_PROXY_USER, "ProxyUser", &FtpConfig::ProxyUser},
        {RAVLIN_SERVER_PROXY_PASSWORD, "ProxyPassword", &FtpConfig::ProxyPassword,
         Stored::Encrypted},
        {RAVLIN_SERVER_DONT_PROMPT_INSECURE_CONNECTION, "DontPromptInsecureConnection",
         &FtpConfig::DontPromptInsecureConnection},
        {RAVLIN_SERVER_PROXY_TYPE, "ProxyType", &FtpConfig::ProxyType},
        {RAVLIN_SERVER_TRUSTED_CERT_SHA256, "TrustedCertSha256", &FtpConfig::TrustedCertSha256},
    };
    return fields;
}

// The size and count limits are properties only; the settings file keeps level and folder.
template <>
std::span<const Field<mynet::LogConfigs>> FieldsOf<mynet::LogConfigs>() {
    static const Field<mynet::LogConfigs> fields[] = {
        {RAVLIN_LOG_LEVEL, "LogLevel", &mynet::LogConfigs::LogLevel},
        {RAVLIN_LOG_FOLDER, "LogFolder", &mynet::LogConfigs::LogFolder},
        {RAVLIN_LOG_FILE_MAX_SIZE, nullptr, &mynet::LogConfigs::LogFileMaxSize},
        {RAVLIN_LOG_FILE_MAX_COUNT, nullptr, &mynet::LogConfigs::LogFileMaxCount},
    };
    return fields;
}

template <typename Record>
const Field<Record>* FindField(int64_t prop) {
    // This is a linear scan. If a property number appeared in two rows, the first row would win.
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
    // Relies on the variant's alternatives being in PropertyType order: int64_t at index 0 is
    // Integer, bool at 1 is Boolean, and std::string at 2 is String.
    return static_cast<PropertyType>(field->member.index());
}

template <typename Record>
std::optional<PropertyValue> Read(const Record& record, int64_t prop) {
    const auto* field = FindField<Record>(prop);
    if (!field)
        return std::nullopt;
    return std::visit(
        [&](auto member) -> PropertyValue {
            // The pointer-to-member is applied to the record to reach the field.
            const auto& value = record.*member;
            if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::string>) {
                return value;
            } else {
                // bool and int64_t members both come out as int64_t, so a boolean reads as 0 or 1.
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
            // A value whose alternative does not match is dropped silently. A number sent to a
            // string field, or text sent to a numeric one, leaves the member unchanged.
            if constexpr (std::is_same_v<Target, std::string>) {
                if (const auto* text = std::get_if<std::string>(&value))
                    target = *text;
            } else if (const auto* number = std::get_if<int64_t>(&value)) {
                if constexpr (std::is_same_v<Target, bool>) {
                    // Any non-zero number sets a boolean, so 2 and -1 both store true and read
                    // back as 1.
                    target = *number != 0;
                } else {
                    target = *number;
                }
            }
        },
        field->member);
}

}  // namespace

std::span<const Field<AppConfig>> AppFields() {
    return FieldsOf<AppConfig>();
}
std::span<const Field<FtpConfig>> ServerFields() {
    return FieldsOf<FtpConfig>();
}
std::span<const Field<mynet::LogConfigs>> LogFields() {
    return FieldsOf<mynet::LogConfigs>();
}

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
    // An index past the end of the list returns empty, the same as an unknown prop.
    if (index >= config.FtpConfigs.size())
        return std::nullopt;
    return Read(*config.FtpConfigs[index], prop);
}

std::optional<PropertyValue> ReadLogProperty(const AppConfig& config, int64_t prop) {
    // Expects config.LogConfigs to be non-null, since it is dereferenced without a check.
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
            // Unknown props give an empty result here. The session count for prop 0 is answered by
            // the caller before this function is reached.
            return std::nullopt;
    }
}

void WriteAppProperty(AppConfig& config, int64_t prop, const PropertyValue& value) {
    Write(config, prop, value);
}

void WriteServerProperty(AppConfig& config, size_t index, int64_t prop,
                         const PropertyValue& value) {
    // An out-of-range index is ignored, the same as an unknown prop.
    if (index < config.FtpConfigs.size())
        Write(*config.FtpConfigs[index], prop, value);
}

void WriteLogProperty(AppConfig& config, int64_t prop, const PropertyValue& value) {
    Write(*config.LogConfigs, prop, value);
}

}  // namespace ravlin
