#include "KelvoMac/pairing/DeviceName.h"

#include <unistd.h>

#include <climits>
#include <fstream>
#include <sstream>

namespace kelvo {

std::string prettyHostName(const std::string& machineInfo) {
    std::istringstream lines(machineInfo);
    std::string line;
    std::string name;
    const std::string key = "PRETTY_HOSTNAME=";
    while (std::getline(lines, line)) {
        if (line.rfind(key, 0) != 0) continue;
        name = line.substr(key.size());
        // Shell-style quoting as hostnamectl writes it: "..." with backslash escapes, or '...'.
        if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
            const char quote = name.front();
            std::string unquoted;
            for (std::size_t i = 1; i + 1 < name.size(); ++i) {
                if (quote == '"' && name[i] == '\\' && i + 2 < name.size()) ++i;
                unquoted += name[i];
            }
            name = unquoted;
        }
    }
    return name;
}

std::string computerName() {
    std::ifstream file("/etc/machine-info");
    if (file) {
        std::ostringstream text;
        text << file.rdbuf();
        if (auto name = prettyHostName(text.str()); !name.empty()) return name;
    }
    char host[HOST_NAME_MAX + 1] = {};
    if (gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') return host;
    return "Linux";
}

}  // namespace kelvo
