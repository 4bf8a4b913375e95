// The plain-C++ logging interface: subsystem, category, level, message. The application routes
// it into Qt's logging categories, the service to stderr (and so to the journal).
// Secrets never reach it: callers log names and sizes, never keys, tokens or credentials.
// Sinks write text as escapedLogText gives it, so text from outside (a path, a peer's message)
// never breaks a record across lines or reaches a terminal as a control sequence.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace kelvo::log {

enum class Level { Debug, Info, Notice, Error, Fault };

struct Record {
    std::string_view subsystem;
    std::string_view category;
    Level level;
    std::string_view message;
};

class Sink {
public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// Replaces the process's sink (default: one line per record on stderr). Thread-safe.
void setSink(std::shared_ptr<Sink> sink);
std::shared_ptr<Sink> sink();
// The lowest level that reaches the sink (default: Info).
void setMinimumLevel(Level level);

std::string_view levelName(Level level);

// `text` on one line as a sink writes it: valid UTF-8 stays as it is, a control character (C0,
// DEL, C1) shows as \n, \r, \t or its bytes as \xNN, each byte that is not valid UTF-8 as \xNN,
// and a backslash as \\, so that what a line shows stands for one text only.
std::string escapedLogText(std::string_view text);

class Logger {
public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    void log(Level level, std::string_view message) const;
    void debug(std::string_view message) const { log(Level::Debug, message); }
    void info(std::string_view message) const { log(Level::Info, message); }
    void notice(std::string_view message) const { log(Level::Notice, message); }
    void error(std::string_view message) const { log(Level::Error, message); }
    void fault(std::string_view message) const { log(Level::Fault, message); }

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace kelvo::log
