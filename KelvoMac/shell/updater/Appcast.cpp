#include "KelvoMac/shell/updater/Appcast.h"

#include <algorithm>
#include <charconv>

#include <QXmlStreamReader>

#include "Platform/core/Crypto.h"
#include "Platform/core/Errors.h"

namespace kelvo {

namespace {

template <typename T>
std::optional<T> decimal(std::string_view text) {
    if (text.empty() || text.size() > 18) return std::nullopt;
    T value{};
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

struct RawItem {
    std::string title, version, build, url, length, signature;
    bool hasEnclosure = false;
};

std::optional<AppcastItem> validate(const RawItem& raw) {
    if (!raw.hasEnclosure) return std::nullopt;
    auto version = AppcastVersion::parse(raw.version, raw.build);
    auto length = decimal<std::uint64_t>(raw.length);
    auto signature = crypto::fromBase64(raw.signature);
    if (!version || !length || *length == 0 || !signature || signature->size() != 64 || raw.url.empty())
        return std::nullopt;
    return AppcastItem{raw.title, std::move(*version), raw.url, *length, std::move(*signature)};
}

}  // namespace

std::optional<AppcastVersion> AppcastVersion::parse(std::string_view version, std::string_view build) {
    AppcastVersion out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = version.find('.', start);
        const auto part =
            decimal<std::uint32_t>(version.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (!part) return std::nullopt;
        out.parts.push_back(*part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (out.parts.size() > 4) return std::nullopt;
    if (!build.empty()) {
        auto number = decimal<std::uint64_t>(build);
        if (!number) return std::nullopt;
        out.build = *number;
    }
    return out;
}

std::string AppcastVersion::text() const {
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? "." : "") + std::to_string(parts[i]);
    return text;
}

std::strong_ordering AppcastVersion::operator<=>(const AppcastVersion& other) const {
    const std::size_t n = std::max(parts.size(), other.parts.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t a = i < parts.size() ? parts[i] : 0;
        const std::uint32_t b = i < other.parts.size() ? other.parts[i] : 0;
        if (a != b) return a <=> b;
    }
    return build <=> other.build;
}

Appcast parseAppcast(const std::string& text) {
    QXmlStreamReader xml(QByteArray::fromStdString(text));
    Appcast appcast;
    bool sawRss = false;
    std::optional<RawItem> item;
    const QString ns = QString::fromLatin1(kAppcastNamespace);
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const auto name = xml.name();
            const bool ours = xml.namespaceUri() == ns;
            if (!sawRss) {
                if (name != QLatin1String("rss") || !xml.namespaceUri().isEmpty()) break;
                sawRss = true;
            } else if (name == QLatin1String("item") && xml.namespaceUri().isEmpty()) {
                item.emplace();
            } else if (item && name == QLatin1String("enclosure") && xml.namespaceUri().isEmpty()) {
                const auto attributes = xml.attributes();
                item->hasEnclosure = true;
                item->url = attributes.value(QLatin1String("url")).toString().toStdString();
                item->length = attributes.value(QLatin1String("length")).toString().toStdString();
                item->signature = attributes.value(ns, QLatin1String("signature")).toString().toStdString();
            } else if (item && name == QLatin1String("title") && xml.namespaceUri().isEmpty()) {
                item->title = xml.readElementText().toStdString();
            } else if (item && ours && name == QLatin1String("version")) {
                item->version = xml.readElementText().trimmed().toStdString();
            } else if (item && ours && name == QLatin1String("build")) {
                item->build = xml.readElementText().trimmed().toStdString();
            }
        } else if (xml.isEndElement() && item && xml.name() == QLatin1String("item")) {
            if (auto valid = validate(*item))
                appcast.items.push_back(std::move(*valid));
            else
                ++appcast.malformedItems;
            item.reset();
        }
    }
    if (xml.hasError() || !sawRss) throw KelvoError("The update feed is not a valid feed document.");
    return appcast;
}

std::optional<AppcastItem> newestItem(const Appcast& appcast) {
    if (appcast.items.empty()) return std::nullopt;
    return *std::max_element(appcast.items.begin(), appcast.items.end(),
                             [](const AppcastItem& a, const AppcastItem& b) { return a.version < b.version; });
}

}  // namespace kelvo
