// The e-mail address and AWS account name that pre-fill the AWS sign-up form. The installer keeps
// them in its record and hands them through the sign-in to the browser session; only details
// that pass isValid() ever reach the page.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kelvo {

struct AWSSignupDetails {
    std::string email;
    std::string accountName;

    // At most 254 user-perceived characters in one address of the form local@domain.tld (no
    // white space, one "@"), and an account name of at most 50 characters that is not blank.
    bool isValid() const;

    // {"email", "accountName"}: both required strings; throws json::JsonError.
    static AWSSignupDetails fromJson(const nlohmann::ordered_json& value, const std::string& path = {});
    static AWSSignupDetails decode(std::string_view text);
    nlohmann::ordered_json toJson() const;

    friend bool operator==(const AWSSignupDetails&, const AWSSignupDetails&) = default;
};

}  // namespace kelvo
