#include "Platform/core/Log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace kelvo::log {
namespace {

// The length of the well-formed UTF-8 sequence of more than one byte `text` starts with; 0 when
// it starts with none (a lone continuation byte, an overlong form, a surrogate, beyond U+10FFFF,
// a cut-off sequence).
std::size_t utf8SequenceLength(std::string_view text) {
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const auto within = [&](std::size_t i, unsigned low, unsigned high) { return byte(i) >= low && byte(i) <= high; };
    const unsigned lead = byte(0);
    if (lead >= 0xc2 && lead <= 0xdf) return within(1, 0x80, 0xbf) ? 2 : 0;
    if (lead >= 0xe0 && lead <= 0xef) {
        const unsigned low = lead == 0xe0 ? 0xa0 : 0x80, high = lead == 0xed ? 0x9f : 0xbf;
        return within(1, low, high) && within(2, 0x80, 0xbf) ? 3 : 0;
    }
    if (lead >= 0xf0 && lead <= 0xf4) {
        const unsigned low = lead == 0xf0 ? 0x90 : 0x80, high = lead == 0xf4 ? 0x8f : 0xbf;
        return within(1, low, high) && within(2, 0x80, 0xbf) && within(3, 0x80, 0xbf) ? 4 : 0;
    }
    return 0;
}

void appendHexEscape(std::string& out, unsigned char byte) {
    constexpr char digits[] = "0123456789abcdef";
    out += "\\x";
    out += digits[byte >> 4];
    out += digits[byte & 0xf];
}

class StderrSink final : public Sink {
public:
    void write(const Record& r) override {
        const auto line = escapedLogText(r.subsystem) + " [" + escapedLogText(r.category) + "] " +
                          std::string(levelName(r.level)) + ": " + escapedLogText(r.message) + "\n";
        std::lock_guard lock(mutex_);
        std::fwrite(line.data(), 1, line.size(), stderr);
    }

private:
    std::mutex mutex_;
};

std::mutex sinkMutex;
std::shared_ptr<Sink>& sinkSlot() {
    static std::shared_ptr<Sink> slot = std::make_shared<StderrSink>();
    return slot;
}
std::atomic<Level> minimum{Level::Info};

}  // namespace

void setSink(std::shared_ptr<Sink> s) {
    std::lock_guard lock(sinkMutex);
    sinkSlot() = s ? std::move(s) : std::make_shared<StderrSink>();
}

std::shared_ptr<Sink> sink() {
    std::lock_guard lock(sinkMutex);
    return sinkSlot();
}

void setMinimumLevel(Level level) {
    minimum = level;
}

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Notice: return "notice";
        case Level::Error: return "error";
        case Level::Fault: return "fault";
    }
    return "info";
}

std::string escapedLogText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            switch (byte) {
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                case '\\': out += "\\\\"; break;
                default:
                    if (byte < 0x20 || byte == 0x7f)
                        appendHexEscape(out, byte);
                    else
                        out += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        const auto length = utf8SequenceLength(text.substr(i));
        if (length == 0) {
            appendHexEscape(out, byte);
            ++i;
            continue;
        }
        // U+0080..U+009F, the C1 controls, are 0xc2 0x80..0x9f.
        if (byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
            appendHexEscape(out, byte);
            appendHexEscape(out, static_cast<unsigned char>(text[i + 1]));
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    return out;
}

void Logger::log(Level level, std::string_view message) const {
    if (level < minimum.load()) return;
    sink()->write(Record{subsystem_, category_, level, message});
}

}  // namespace kelvo::log
