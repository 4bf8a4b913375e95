// S3 in the in-memory AWS account: buckets and PutObject. State: state("s3")["buckets"][name] =
// {"objects": {key: {"Body", "ServerSideEncryption"}}}. A bucket must exist (createBucket);
// others give NoSuchBucket.
#pragma once

#include <string>

#include "tests/fakes/FakeAWSAccount.h"

namespace kelvo::fakes {

struct FakeS3 {
    static void install(FakeAWSAccount& account);
    static void createBucket(FakeAWSAccount& account, const std::string& bucket);
    // The stored object, or null.
    static nlohmann::ordered_json object(FakeAWSAccount& account, const std::string& bucket, const std::string& key);
};

}  // namespace kelvo::fakes
