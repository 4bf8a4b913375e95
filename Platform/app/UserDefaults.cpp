#include "Platform/app/UserDefaults.h"

#include <QByteArray>
#include <QSettings>
#include <QString>
#include <QVariant>
#include <QVariantMap>

namespace kelvo {

std::optional<std::string> UserDefaults::string(const std::string& key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (auto* s = std::get_if<std::string>(&*v)) return *s;
    return std::nullopt;
}

std::optional<bool> UserDefaults::boolean(const std::string& key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (auto* b = std::get_if<bool>(&*v)) return *b;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return *i != 0;
    if (auto* d = std::get_if<double>(&*v)) return *d != 0;
    if (auto* s = std::get_if<std::string>(&*v)) {
        if (*s == "true") return true;
        if (*s == "false") return false;
    }
    return std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integer(const std::string& key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return *i;
    if (auto* b = std::get_if<bool>(&*v)) return *b ? 1 : 0;
    if (auto* d = std::get_if<double>(&*v)) return static_cast<std::int64_t>(*d);
    return std::nullopt;
}

std::optional<double> UserDefaults::number(const std::string& key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (auto* d = std::get_if<double>(&*v)) return *d;
    if (auto* i = std::get_if<std::int64_t>(&*v)) return static_cast<double>(*i);
    if (auto* b = std::get_if<bool>(&*v)) return *b ? 1.0 : 0.0;
    return std::nullopt;
}

std::optional<Bytes> UserDefaults::data(const std::string& key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (auto* b = std::get_if<Bytes>(&*v)) return *b;
    return std::nullopt;
}

namespace {

// A stored value is a two-entry map: its kind and the value in a form INI keeps exactly.
QVariant encode(const UserDefaults::Value& value) {
    QVariantMap entry;
    std::visit(
        [&entry](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) {
                entry["kind"] = QStringLiteral("string");
                entry["value"] = QByteArray::fromStdString(v);
            } else if constexpr (std::is_same_v<T, bool>) {
                entry["kind"] = QStringLiteral("bool");
                entry["value"] = v ? QStringLiteral("true") : QStringLiteral("false");
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                entry["kind"] = QStringLiteral("integer");
                entry["value"] = QString::number(v);
            } else if constexpr (std::is_same_v<T, double>) {
                entry["kind"] = QStringLiteral("number");
                entry["value"] = QString::number(v, 'g', 17);
            } else {
                entry["kind"] = QStringLiteral("data");
                entry["value"] = QByteArray(reinterpret_cast<const char*>(v.data()), static_cast<qsizetype>(v.size()));
            }
        },
        value);
    return entry;
}

std::optional<UserDefaults::Value> decode(const QVariant& stored) {
    auto entry = stored.toMap();
    auto kind = entry.value("kind").toString();
    auto value = entry.value("value");
    if (kind == QLatin1String("string")) return UserDefaults::Value(value.toByteArray().toStdString());
    if (kind == QLatin1String("bool")) return UserDefaults::Value(value.toString() == QLatin1String("true"));
    if (kind == QLatin1String("integer")) return UserDefaults::Value(static_cast<std::int64_t>(value.toLongLong()));
    if (kind == QLatin1String("number")) return UserDefaults::Value(value.toDouble());
    if (kind == QLatin1String("data")) {
        auto bytes = value.toByteArray();
        return UserDefaults::Value(Bytes(bytes.begin(), bytes.end()));
    }
    return std::nullopt;
}

// Keys are used as they are; QSettings would read "/" as a group separator, so it is escaped.
QString settingsKey(const std::string& key) {
    return QString::fromStdString(key)
        .replace(QLatin1Char('%'), QLatin1String("%25"))
        .replace(QLatin1Char('/'), QLatin1String("%2F"));
}

}  // namespace

SettingsUserDefaults::SettingsUserDefaults()
    : settings_(std::make_unique<QSettings>(QStringLiteral("BrindleVPN"), QStringLiteral("BrindleVPN"))) {}

SettingsUserDefaults::SettingsUserDefaults(const std::string& iniPath)
    : settings_(std::make_unique<QSettings>(QString::fromStdString(iniPath), QSettings::IniFormat)) {}

SettingsUserDefaults::~SettingsUserDefaults() = default;

std::optional<UserDefaults::Value> SettingsUserDefaults::value(const std::string& key) const {
    auto stored = settings_->value(settingsKey(key));
    if (!stored.isValid()) return std::nullopt;
    return decode(stored);
}

void SettingsUserDefaults::set(const std::string& key, Value value) {
    settings_->setValue(settingsKey(key), encode(value));
}

void SettingsUserDefaults::remove(const std::string& key) {
    settings_->remove(settingsKey(key));
}

void SettingsUserDefaults::sync() {
    settings_->sync();
}

std::optional<UserDefaults::Value> MemoryUserDefaults::value(const std::string& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemoryUserDefaults::set(const std::string& key, Value value) {
    values_.insert_or_assign(key, std::move(value));
}

void MemoryUserDefaults::remove(const std::string& key) {
    values_.erase(key);
}

}  // namespace kelvo
