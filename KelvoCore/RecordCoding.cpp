#include "KelvoCore/RecordCoding.h"

#include <nlohmann/json.hpp>

namespace kelvo::coding {

RecordWriter& RecordWriter::set(std::string_view key, const std::string& value) {
    writer_.set(key, std::string_view(value));
    return *this;
}
RecordWriter& RecordWriter::set(std::string_view key, std::string_view value) {
    writer_.set(key, value);
    return *this;
}
RecordWriter& RecordWriter::set(std::string_view key, std::int64_t value) {
    writer_.set(key, value);
    return *this;
}
RecordWriter& RecordWriter::set(std::string_view key, double value) {
    writer_.set(key, value);
    return *this;
}
RecordWriter& RecordWriter::set(std::string_view key, bool value) {
    writer_.set(key, value);
    return *this;
}
RecordWriter& RecordWriter::set(std::string_view key, const URL& value) {
    writer_.set(key, std::string_view(value.string()));
    return *this;
}
RecordWriter& RecordWriter::set(std::string_view key, const std::vector<std::string>& value) {
    json::Json array = json::Json::array();
    for (const auto& element : value) array.push_back(element);
    writer_.set(key, array);
    return *this;
}
RecordWriter& RecordWriter::setJson(std::string_view key, const json::Json& value) {
    writer_.set(key, value);
    return *this;
}

json::Json RecordWriter::take() {
    return writer_.take();
}

URL readURL(const json::ObjectReader& reader, std::string_view key) {
    const auto text = reader.string(key);
    auto url = URL::parse(text);
    if (!url) reader.fail(key, "Invalid URL string.");
    return *std::move(url);
}

}  // namespace kelvo::coding
