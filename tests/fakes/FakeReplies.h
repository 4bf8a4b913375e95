// Reply and request-body helpers shared by the fake installation's routes.
#pragma once

#include <QByteArray>
#include <optional>
#include <string>

#include "tests/fakes/FakeInstallation.h"

namespace kelvo::fakes::replies {

inline constexpr const char* kNotFound = "Not Found";

FakeReply json(int status, const Json& body);
// {"message": text}, the control API's error body.
FakeReply message(int status, const std::string& text);
FakeReply noContent();
// A random UUID in lower case.
std::string newUuid();
// A JSON object body, or nullopt when the body is not one.
std::optional<Json> objectBody(const QByteArray& body);
// A string member, or nullopt when it is absent or not a string.
std::optional<std::string> stringMember(const Json& object, const char* key);
// The 36-character UUID form in lower case.
bool isLowerUuid(const std::string& text);

}  // namespace kelvo::fakes::replies
