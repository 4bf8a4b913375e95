// Routes the plain-C++ logging interface (Platform/core/Log.h) into Qt's logging categories:
// one QLoggingCategory per subsystem and category, named "<subsystem>.<category>". Debug
// records are off unless QT_LOGGING_RULES turns them on.
#pragma once

#include <memory>
#include <string_view>

#include "Platform/core/Log.h"

class QLoggingCategory;

namespace kelvo::log {

class QtLogSink final : public Sink {
public:
    QtLogSink();
    ~QtLogSink() override;
    void write(const Record& record) override;

    // The category of a subsystem and category (made on first use, kept for the process).
    QLoggingCategory& category(std::string_view subsystem, std::string_view category);

private:
    struct Categories;
    std::unique_ptr<Categories> categories_;
};

// Makes a QtLogSink the process's sink and lets debug records reach it (Qt's rules filter).
void installQtLogSink();

}  // namespace kelvo::log
