// The user defaults: small typed values under string keys that survive a restart. The
// application's store is QSettings (organisation and application "BrindleVPN"); tests and
// preview mode use the in-memory twin. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "Platform/core/Bytes.h"

class QSettings;

namespace kelvo {

class UserDefaults {
public:
    using Value = std::variant<std::string, bool, std::int64_t, double, Bytes>;

    virtual ~UserDefaults() = default;

    virtual std::optional<Value> value(const std::string& key) const = 0;
    virtual void set(const std::string& key, Value value) = 0;
    virtual void remove(const std::string& key) = 0;

    bool contains(const std::string& key) const { return value(key).has_value(); }
    // Typed reads: nothing when the key is absent or holds another kind of value. Numbers and
    // booleans read from each other; a stored string reads as a boolean only when it is "true"
    // or "false".
    std::optional<std::string> string(const std::string& key) const;
    std::optional<bool> boolean(const std::string& key) const;
    std::optional<std::int64_t> integer(const std::string& key) const;
    std::optional<double> number(const std::string& key) const;
    std::optional<Bytes> data(const std::string& key) const;

    void setString(const std::string& key, std::string v) { set(key, Value(std::move(v))); }
    void setBoolean(const std::string& key, bool v) { set(key, Value(v)); }
    void setInteger(const std::string& key, std::int64_t v) { set(key, Value(v)); }
    void setNumber(const std::string& key, double v) { set(key, Value(v)); }
    void setData(const std::string& key, Bytes v) { set(key, Value(std::move(v))); }
};

// QSettings in its INI form keeps no types, so every value is written with its kind.
class SettingsUserDefaults final : public UserDefaults {
public:
    // The user's settings of organisation and application "BrindleVPN".
    SettingsUserDefaults();
    // A settings file of its own (tests).
    explicit SettingsUserDefaults(const std::string& iniPath);
    ~SettingsUserDefaults() override;

    std::optional<Value> value(const std::string& key) const override;
    void set(const std::string& key, Value value) override;
    void remove(const std::string& key) override;
    // Writes pending changes to disk now (QSettings also does it by itself).
    void sync();

private:
    std::unique_ptr<QSettings> settings_;
};

class MemoryUserDefaults final : public UserDefaults {
public:
    std::optional<Value> value(const std::string& key) const override;
    void set(const std::string& key, Value value) override;
    void remove(const std::string& key) override;

private:
    std::map<std::string, Value> values_;
};

}  // namespace kelvo
