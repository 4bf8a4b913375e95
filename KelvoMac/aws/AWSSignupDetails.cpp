#include "KelvoMac/aws/AWSSignupDetails.h"

#include <QRegularExpression>
#include <QString>
#include <nlohmann/json.hpp>

#include "KelvoCore/TextRules.h"
#include "Platform/core/Json.h"

namespace kelvo {

namespace {

constexpr std::size_t kMaxEmailCharacters = 254;
constexpr std::size_t kMaxAccountNameCharacters = 50;

// At most `limit` user-perceived characters.
bool fitsCharacters(const std::string& text, std::size_t limit) {
    return text::prefixCharacters(text, limit).size() == text.size();
}

bool looksLikeEmail(const std::string& email) {
    // Unicode white space, as the sign-up page itself judges addresses; "$" also matches before
    // a final line break, which the character classes already refuse elsewhere.
    static const QRegularExpression pattern(QStringLiteral("^[^\\s@]+@[^\\s@]+\\.[^\\s@]+$"),
                                            QRegularExpression::UseUnicodePropertiesOption);
    return pattern.match(QString::fromStdString(email)).hasMatch();
}

}  // namespace

bool AWSSignupDetails::isValid() const {
    if (!fitsCharacters(email, kMaxEmailCharacters)) return false;
    if (!looksLikeEmail(email)) return false;
    if (text::trimWhitespaceAndNewlines(accountName).empty()) return false;
    return fitsCharacters(accountName, kMaxAccountNameCharacters);
}

AWSSignupDetails AWSSignupDetails::fromJson(const nlohmann::ordered_json& value, const std::string& path) {
    json::ObjectReader reader(value, path);
    return {reader.string("email"), reader.string("accountName")};
}

AWSSignupDetails AWSSignupDetails::decode(std::string_view text) {
    return fromJson(json::parse(text));
}

nlohmann::ordered_json AWSSignupDetails::toJson() const {
    return json::ObjectWriter().set("email", email).set("accountName", accountName).take();
}

}  // namespace kelvo
