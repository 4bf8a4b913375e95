// Strict JSON reading and writing on nlohmann::ordered_json.
//
// Readers tell an absent key, a null value and a value of the wrong type apart, check integer
// ranges and accept only true JSON booleans. Every reading failure is a JsonError (the JSON
// reader's own error), never a KelvoError: callers decide what the user sees.
// Writers keep declaration order (absent optionals omitted), can sort keys, can escape "/" as
// "\/", and refuse non-finite numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::json {

using Json = nlohmann::ordered_json;

class JsonError : public std::runtime_error {
public:
    enum class Kind {
        Malformed,      // not JSON text at all
        KeyNotFound,    // a required key is absent
        ValueNotFound,  // a required value is null
        TypeMismatch,   // a value has the wrong type
        OutOfRange,     // a number outside the allowed range, or not integral where one is needed
        InvalidValue,   // a value of the right type that the record does not accept
        Unencodable,    // a writer was given a non-finite number
    };
    JsonError(Kind kind, std::string path, const std::string& detail);
    Kind kind() const noexcept { return kind_; }
    // Where the failure is: "session.locationSwitch.target.expiresAt", "[2].region", "" for the root.
    const std::string& path() const noexcept { return path_; }

private:
    Kind kind_;
    std::string path_;
};

// Parses UTF-8 JSON text (any value at the root). Duplicate keys keep the last value.
Json parse(std::string_view text);

// Reads the members of one JSON object. Required getters throw KeyNotFound, ValueNotFound or
// TypeMismatch; optional getters return nullopt for an absent key or a null value and throw
// TypeMismatch for a present value of the wrong type.
class ObjectReader {
public:
    // Throws TypeMismatch when value is not an object.
    explicit ObjectReader(const Json& value, std::string path = {});
    // The reader keeps a reference: it must not outlive the value it reads.
    explicit ObjectReader(Json&& value, std::string path = {}) = delete;

    bool contains(std::string_view key) const;  // present, null included
    bool isNull(std::string_view key) const;    // present and null
    const Json& raw() const { return *object_; }
    const std::string& path() const { return path_; }
    std::string pathOf(std::string_view key) const;

    std::string string(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const;

    // Integers: a JSON integer, or a floating-point number with no fraction, within [min, max].
    std::int64_t integer(std::string_view key, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                         std::int64_t max = std::numeric_limits<std::int64_t>::max()) const;
    std::optional<std::int64_t> optionalInteger(std::string_view key,
                                                std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                                                std::int64_t max = std::numeric_limits<std::int64_t>::max()) const;

    // Any JSON number, as a double.
    double number(std::string_view key) const;
    std::optional<double> optionalNumber(std::string_view key) const;

    // Only true and false: 0, 1 and "true" are type mismatches.
    bool boolean(std::string_view key) const;
    std::optional<bool> optionalBoolean(std::string_view key) const;

    ObjectReader object(std::string_view key) const;
    std::optional<ObjectReader> optionalObject(std::string_view key) const;

    // The array's elements, each handed to read with its index.
    const Json& array(std::string_view key) const;
    const Json* optionalArray(std::string_view key) const;

    // A present, non-null value of any type; throws KeyNotFound or ValueNotFound.
    const Json& value(std::string_view key) const;

    // Throws InvalidValue at this key's path: for values of the right type that are refused.
    [[noreturn]] void fail(std::string_view key, const std::string& detail) const;

private:
    const Json* find(std::string_view key) const;
    const Json* object_;
    std::string path_;
};

// Reads every element of an array value with read(element, path); throws TypeMismatch when
// value is not an array.
template <typename T>
std::vector<T> readArray(const Json& value, const std::string& path,
                         const std::function<T(const Json&, const std::string&)>& read);
std::string elementPath(const std::string& arrayPath, std::size_t index);
void requireArray(const Json& value, const std::string& path);
std::size_t arraySize(const Json& value);
const Json& arrayElement(const Json& value, std::size_t index);

template <typename T>
std::vector<T> readArray(const Json& value, const std::string& path,
                         const std::function<T(const Json&, const std::string&)>& read) {
    requireArray(value, path);
    std::vector<T> out;
    const auto size = arraySize(value);
    out.reserve(size);
    for (std::size_t i = 0; i < size; ++i) out.push_back(read(arrayElement(value, i), elementPath(path, i)));
    return out;
}

// Scalar readers for a value that is not an object member (array elements, the root).
std::string readString(const Json& value, const std::string& path);
std::int64_t readInteger(const Json& value, const std::string& path,
                         std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                         std::int64_t max = std::numeric_limits<std::int64_t>::max());
double readNumber(const Json& value, const std::string& path);
bool readBoolean(const Json& value, const std::string& path);

// Builds one JSON object in declaration order. Optional setters omit the key for nullopt.
class ObjectWriter {
public:
    ObjectWriter();
    ~ObjectWriter();
    ObjectWriter(const ObjectWriter&);
    ObjectWriter& operator=(const ObjectWriter&);

    ObjectWriter& set(std::string_view key, std::string_view value);
    ObjectWriter& set(std::string_view key, const char* value) { return set(key, std::string_view(value)); }
    ObjectWriter& set(std::string_view key, const std::string& value) { return set(key, std::string_view(value)); }
    ObjectWriter& set(std::string_view key, std::int64_t value);
    ObjectWriter& set(std::string_view key, int value) { return set(key, static_cast<std::int64_t>(value)); }
    ObjectWriter& set(std::string_view key, double value);  // throws Unencodable when not finite
    ObjectWriter& set(std::string_view key, bool value);
    ObjectWriter& set(std::string_view key, const Json& value);
    ObjectWriter& setNull(std::string_view key);

    template <typename T>
    ObjectWriter& set(std::string_view key, const std::optional<T>& value) {
        if (value) set(key, *value);
        return *this;
    }

    const Json& json() const;
    Json take();

private:
    struct Impl;
    Impl* impl_;
};

struct WriteOptions {
    bool sortedKeys = false;     // keys of every object in byte order
    bool escapeSlashes = false;  // "/" written as "\/"
};

// Compact JSON text (no spaces, no line feeds). Throws JsonError(Unencodable) for a non-finite
// number anywhere in the value. Floating-point numbers are written in their shortest round-trip
// form; a double with no fraction is written without ".0" (1700000000, not 1700000000.0).
std::string write(const Json& value, WriteOptions options = {});

}  // namespace kelvo::json
