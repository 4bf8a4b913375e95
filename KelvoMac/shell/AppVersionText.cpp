#include "KelvoMac/shell/AppVersionText.h"

#include <vector>

#include "Platform/core/Bundle.h"

namespace kelvo {

namespace {
std::string orZero(const std::string& text) {
    return text.empty() ? "0" : text;
}
}  // namespace

std::string appVersionText(const Bundle& bundle) {
    const std::string shortVersion = orZero(bundle.version());
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start <= shortVersion.size()) {
        std::size_t dot = shortVersion.find('.', start);
        if (dot == std::string::npos) dot = shortVersion.size();
        if (dot > start) pieces.push_back(shortVersion.substr(start, dot - start));
        start = dot + 1;
    }
    while (pieces.size() < 3) pieces.push_back("0");

    std::string text;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) text += '.';
        text += pieces[i];
    }
    return text + " (" + orZero(bundle.buildNumber()) + ")";
}

std::string appVersionText() {
    return appVersionText(Bundle::main());
}

}  // namespace kelvo
