#include "Platform/core/Json.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace kelvo::json {
namespace {

std::string kindName(JsonError::Kind kind) {
    switch (kind) {
        case JsonError::Kind::Malformed: return "The data isn’t valid JSON";
        case JsonError::Kind::KeyNotFound: return "A required key is missing";
        case JsonError::Kind::ValueNotFound: return "A required value is null";
        case JsonError::Kind::TypeMismatch: return "A value has the wrong type";
        case JsonError::Kind::OutOfRange: return "A number is out of range";
        case JsonError::Kind::InvalidValue: return "A value is not accepted";
        case JsonError::Kind::Unencodable: return "A value cannot be written as JSON";
    }
    return "JSON error";
}

std::string describe(JsonError::Kind kind, const std::string& path, const std::string& detail) {
    std::string text = kindName(kind);
    if (!path.empty()) text += " at \"" + path + "\"";
    if (!detail.empty()) text += ": " + detail;
    text += ".";
    return text;
}

std::string typeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::object: return "an object";
        case Json::value_t::array: return "an array";
        case Json::value_t::string: return "a string";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        default: return "a value";
    }
}

[[noreturn]] void mismatch(const Json& value, const std::string& path, const char* expected) {
    throw JsonError(JsonError::Kind::TypeMismatch, path,
                    std::string("expected ") + expected + ", found " + typeName(value));
}

std::string joinPath(const std::string& base, std::string_view key) {
    if (base.empty()) return std::string(key);
    return base + "." + std::string(key);
}

}  // namespace

JsonError::JsonError(Kind kind, std::string path, const std::string& detail)
    : std::runtime_error(describe(kind, path, detail)), kind_(kind), path_(std::move(path)) {}

Json parse(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw JsonError(JsonError::Kind::Malformed, "", e.what());
    }
}

// ---- scalar readers ------------------------------------------------------------------------

std::string readString(const Json& value, const std::string& path) {
    if (!value.is_string()) mismatch(value, path, "a string");
    return value.get_ref<const std::string&>();
}

std::int64_t readInteger(const Json& value, const std::string& path, std::int64_t min, std::int64_t max) {
    std::int64_t result = 0;
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        result = value.get<std::int64_t>();
    } else if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            throw JsonError(JsonError::Kind::OutOfRange, path, "the integer is too large");
        result = static_cast<std::int64_t>(u);
    } else if (value.is_number_float()) {
        double d = value.get<double>();
        // 2^63 is the first double past the int64 range.
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            throw JsonError(JsonError::Kind::OutOfRange, path, "expected an integer");
        result = static_cast<std::int64_t>(d);
    } else {
        mismatch(value, path, "an integer");
    }
    if (result < min || result > max)
        throw JsonError(
            JsonError::Kind::OutOfRange, path,
            "expected " + std::to_string(min) + " to " + std::to_string(max) + ", found " + std::to_string(result));
    return result;
}

double readNumber(const Json& value, const std::string& path) {
    if (!value.is_number()) mismatch(value, path, "a number");
    return value.get<double>();
}

bool readBoolean(const Json& value, const std::string& path) {
    if (!value.is_boolean()) mismatch(value, path, "a boolean");
    return value.get<bool>();
}

// ---- arrays --------------------------------------------------------------------------------

std::string elementPath(const std::string& arrayPath, std::size_t index) {
    return arrayPath + "[" + std::to_string(index) + "]";
}

void requireArray(const Json& value, const std::string& path) {
    if (!value.is_array()) mismatch(value, path, "an array");
}

std::size_t arraySize(const Json& value) {
    return value.size();
}
const Json& arrayElement(const Json& value, std::size_t index) {
    return value[index];
}

// ---- ObjectReader --------------------------------------------------------------------------

ObjectReader::ObjectReader(const Json& value, std::string path) : object_(&value), path_(std::move(path)) {
    if (!value.is_object()) mismatch(value, path_, "an object");
}

const Json* ObjectReader::find(std::string_view key) const {
    auto it = object_->find(key);
    if (it == object_->end()) return nullptr;
    return &*it;
}

std::string ObjectReader::pathOf(std::string_view key) const {
    return joinPath(path_, key);
}

bool ObjectReader::contains(std::string_view key) const {
    return find(key) != nullptr;
}

bool ObjectReader::isNull(std::string_view key) const {
    auto* v = find(key);
    return v && v->is_null();
}

const Json& ObjectReader::value(std::string_view key) const {
    auto* v = find(key);
    if (!v) throw JsonError(JsonError::Kind::KeyNotFound, pathOf(key), "");
    if (v->is_null()) throw JsonError(JsonError::Kind::ValueNotFound, pathOf(key), "");
    return *v;
}

void ObjectReader::fail(std::string_view key, const std::string& detail) const {
    throw JsonError(JsonError::Kind::InvalidValue, pathOf(key), detail);
}

std::string ObjectReader::string(std::string_view key) const {
    return readString(value(key), pathOf(key));
}

std::optional<std::string> ObjectReader::optionalString(std::string_view key) const {
    auto* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return readString(*v, pathOf(key));
}

std::int64_t ObjectReader::integer(std::string_view key, std::int64_t min, std::int64_t max) const {
    return readInteger(value(key), pathOf(key), min, max);
}

std::optional<std::int64_t> ObjectReader::optionalInteger(std::string_view key, std::int64_t min,
                                                          std::int64_t max) const {
    auto* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return readInteger(*v, pathOf(key), min, max);
}

double ObjectReader::number(std::string_view key) const {
    return readNumber(value(key), pathOf(key));
}

std::optional<double> ObjectReader::optionalNumber(std::string_view key) const {
    auto* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return readNumber(*v, pathOf(key));
}

bool ObjectReader::boolean(std::string_view key) const {
    return readBoolean(value(key), pathOf(key));
}

std::optional<bool> ObjectReader::optionalBoolean(std::string_view key) const {
    auto* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return readBoolean(*v, pathOf(key));
}

ObjectReader ObjectReader::object(std::string_view key) const {
    return ObjectReader(value(key), pathOf(key));
}

std::optional<ObjectReader> ObjectReader::optionalObject(std::string_view key) const {
    auto* v = find(key);
    if (!v || v->is_null()) return std::nullopt;
    return ObjectReader(*v, pathOf(key));
}

const Json& ObjectReader::array(std::string_view key) const {
    const Json& v = value(key);
    requireArray(v, pathOf(key));
    return v;
}

const Json* ObjectReader::optionalArray(std::string_view key) const {
    auto* v = find(key);
    if (!v || v->is_null()) return nullptr;
    requireArray(*v, pathOf(key));
    return v;
}

// ---- ObjectWriter --------------------------------------------------------------------------

struct ObjectWriter::Impl {
    Json object = Json::object();
};

ObjectWriter::ObjectWriter() : impl_(new Impl) {}
ObjectWriter::~ObjectWriter() {
    delete impl_;
}
ObjectWriter::ObjectWriter(const ObjectWriter& other) : impl_(new Impl(*other.impl_)) {}
ObjectWriter& ObjectWriter::operator=(const ObjectWriter& other) {
    if (this != &other) *impl_ = *other.impl_;
    return *this;
}

ObjectWriter& ObjectWriter::set(std::string_view key, std::string_view value) {
    impl_->object[std::string(key)] = std::string(value);
    return *this;
}
ObjectWriter& ObjectWriter::set(std::string_view key, std::int64_t value) {
    impl_->object[std::string(key)] = value;
    return *this;
}
ObjectWriter& ObjectWriter::set(std::string_view key, double value) {
    if (!std::isfinite(value)) throw JsonError(JsonError::Kind::Unencodable, std::string(key), "a non-finite number");
    impl_->object[std::string(key)] = value;
    return *this;
}
ObjectWriter& ObjectWriter::set(std::string_view key, bool value) {
    impl_->object[std::string(key)] = value;
    return *this;
}
ObjectWriter& ObjectWriter::set(std::string_view key, const Json& value) {
    impl_->object[std::string(key)] = value;
    return *this;
}
ObjectWriter& ObjectWriter::setNull(std::string_view key) {
    impl_->object[std::string(key)] = nullptr;
    return *this;
}

const Json& ObjectWriter::json() const {
    return impl_->object;
}
Json ObjectWriter::take() {
    return std::move(impl_->object);
}

// ---- write ---------------------------------------------------------------------------------

namespace {

void writeString(std::string& out, const std::string& text, const WriteOptions& options, const std::string& path) {
    std::string quoted;
    try {
        // nlohmann's string escaping (control characters as \u00XX, UTF-8 kept) on a lone value.
        quoted = Json(text).dump();
    } catch (const nlohmann::json::exception&) {
        throw JsonError(JsonError::Kind::Unencodable, path, "text that is not UTF-8");
    }
    if (!options.escapeSlashes) {
        out += quoted;
        return;
    }
    for (char c : quoted) {
        if (c == '/') out += '\\';
        out += c;
    }
}

void writeNumber(std::string& out, double d, const std::string& path) {
    if (!std::isfinite(d)) throw JsonError(JsonError::Kind::Unencodable, path, "a non-finite number");
    // Whole numbers within the exactly representable range are written as integers.
    if (d == std::trunc(d) && std::fabs(d) < 9007199254740992.0) {
        out += std::to_string(static_cast<std::int64_t>(d));
        return;
    }
    out += Json(d).dump();
}

void writeValue(std::string& out, const Json& value, const WriteOptions& options, const std::string& path) {
    switch (value.type()) {
        case Json::value_t::object: {
            std::vector<const std::pair<const std::string, Json>*> members;
            const auto& object = value.get_ref<const Json::object_t&>();
            members.reserve(object.size());
            for (const auto& member : object) members.push_back(&member);
            if (options.sortedKeys)
                std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
            out += '{';
            bool first = true;
            for (auto* member : members) {
                if (!first) out += ',';
                first = false;
                writeString(out, member->first, options, path);
                out += ':';
                writeValue(out, member->second, options, joinPath(path, member->first));
            }
            out += '}';
            return;
        }
        case Json::value_t::array: {
            out += '[';
            for (std::size_t i = 0; i < value.size(); ++i) {
                if (i) out += ',';
                writeValue(out, value[i], options, elementPath(path, i));
            }
            out += ']';
            return;
        }
        case Json::value_t::string: writeString(out, value.get_ref<const std::string&>(), options, path); return;
        case Json::value_t::number_float: writeNumber(out, value.get<double>(), path); return;
        case Json::value_t::binary: throw JsonError(JsonError::Kind::Unencodable, path, "binary data");
        default: out += value.dump(); return;
    }
}

}  // namespace

std::string write(const Json& value, WriteOptions options) {
    std::string out;
    writeValue(out, value, options, "");
    return out;
}

}  // namespace kelvo::json
