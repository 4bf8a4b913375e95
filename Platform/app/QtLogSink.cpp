/*
 * Logs each record through a Qt category found or made by name, after escaping the message to one
 * line. Categories live in a mutex-guarded map, and their name strings live in a deque because
 * each QLoggingCategory holds only a pointer to its name.
 */
#include "Platform/app/QtLogSink.h"

#include <QLoggingCategory>
#include <QMessageLogger>
#include <QString>
#include <deque>
#include <map>
#include <mutex>
#include <string>

namespace kelvo::log {

struct QtLogSink::Categories {
    std::mutex mutex;
    std::deque<std::string> names;  // QLoggingCategory keeps only the pointer to its name
    std::map<std::string, std::unique_ptr<QLoggingCategory>, std::less<>> byName;
};

QtLogSink::QtLogSink() : categories_(std::make_unique<Categories>()) {}
QtLogSink::~QtLogSink() = default;

QLoggingCategory& QtLogSink::category(std::string_view subsystem, std::string_view category) {
    std::string name;
    name.reserve(subsystem.size() + 1 + category.size());
    // For example subsystem "net" and category "http" give the name "net.http".
    name.append(subsystem).append(".").append(category);
    std::lock_guard lock(categories_->mutex);
    auto it = categories_->byName.find(name);
    if (it != categories_->byName.end()) return *it->second;
    // A deque keeps existing elements in place on emplace_back, so the c_str pointers of earlier
    // names stay valid.
    const auto& stored = categories_->names.emplace_back(name);
    // With QtInfoMsg as the lowest enabled severity, debug output stays off unless logging rules
    // enable it.
    auto made = std::make_unique<QLoggingCategory>(stored.c_str(), QtInfoMsg);
    auto& result = *made;
    categories_->byName.emplace(stored, std::move(made));
    return result;
}

void QtLogSink::write(const Record& record) {
    auto& cat = category(record.subsystem, record.category);
    QMessageLogger logger(nullptr, 0, nullptr, cat.categoryName());
    // Qt's handler writes the message as it is given: it gets the record's one line.
    const auto escaped = escapedLogText(record.message);
    auto text = QString::fromUtf8(escaped.data(), static_cast<qsizetype>(escaped.size()));
    // Info and Notice both map to Qt info, Error to warning and Fault to critical.
    switch (record.level) {
        case Level::Debug:
            if (cat.isDebugEnabled()) logger.debug(cat).noquote() << text;
            break;
        case Level::Info:
        case Level::Notice:
            if (cat.isInfoEnabled()) logger.info(cat).noquote() << text;
            break;
        case Level::Error:
            if (cat.isWarningEnabled()) logger.warning(cat).noquote() << text;
            break;
        case Level::Fault:
            if (cat.isCriticalEnabled()) logger.critical(cat).noquote() << text;
            break;
    }
}

void installQtLogSink() {
    setSink(std::make_shared<QtLogSink>());
    // The core filter passes everything, leaving the choice to each category's Qt rules.
    setMinimumLevel(Level::Debug);
}

}  // namespace kelvo::log
