#include "tests/fakes/FakeS3.h"

namespace kelvo::fakes {

using Json = nlohmann::ordered_json;

void FakeS3::createBucket(FakeAWSAccount& account, const std::string& bucket) {
    account.state("s3")["buckets"][bucket] = Json{{"objects", Json::object()}};
}

Json FakeS3::object(FakeAWSAccount& account, const std::string& bucket, const std::string& key) {
    auto& buckets = account.state("s3")["buckets"];
    if (!buckets.contains(bucket) || !buckets[bucket]["objects"].contains(key)) return Json();
    return buckets[bucket]["objects"][key];
}

void FakeS3::install(FakeAWSAccount& account) {
    account.addOperation("s3", "PutObject", [](FakeAWSAccount& a, const Json& params) {
        const auto bucket = params.value("Bucket", std::string());
        const auto key = params.value("Key", std::string());
        if (bucket.empty() || key.empty()) throw AWSFault{"ParamValidationError", "Bucket and Key are required"};
        auto& buckets = a.state("s3")["buckets"];
        if (!buckets.contains(bucket)) throw AWSFault{"NoSuchBucket", "The specified bucket does not exist"};
        Json stored{{"Body", params.value("Body", std::string())}};
        if (params.contains("ServerSideEncryption")) stored["ServerSideEncryption"] = params["ServerSideEncryption"];
        buckets[bucket]["objects"][key] = std::move(stored);
        return Json{{"ETag", "\"" + std::to_string(buckets[bucket]["objects"].size()) + "\""}};
    });
}

}  // namespace kelvo::fakes
