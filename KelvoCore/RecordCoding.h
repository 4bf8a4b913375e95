// Helpers the records share for their JSON: a writer with overloads for the field types the records
// hold, and the reading of URL strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/Json.h"
#include "Platform/core/URL.h"

namespace kelvo::coding {

// Writes one object in declaration order; absent optionals are left out.
class RecordWriter {
public:
    RecordWriter& set(std::string_view key, const std::string& value);
    RecordWriter& set(std::string_view key, std::string_view value);
    RecordWriter& set(std::string_view key, const char* value) { return set(key, std::string_view(value)); }
    RecordWriter& set(std::string_view key, std::int64_t value);
    RecordWriter& set(std::string_view key, double value);
    RecordWriter& set(std::string_view key, bool value);
    RecordWriter& set(std::string_view key, const URL& value);  // its text
    RecordWriter& set(std::string_view key, const std::vector<std::string>& value);
    RecordWriter& setJson(std::string_view key, const json::Json& value);

    template <typename T>
    RecordWriter& set(std::string_view key, const std::optional<T>& value) {
        if (value) set(key, *value);
        return *this;
    }

    json::Json take();

private:
    json::ObjectWriter writer_;
};

// A required member holding URL text; text that is no URL fails with the reader's own error.
URL readURL(const json::ObjectReader& reader, std::string_view key);

}  // namespace kelvo::coding
