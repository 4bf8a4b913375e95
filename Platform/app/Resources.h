// The application's resource files (Deployment.json, BackendPolicy.json, RecoveryRelease.json,
// images, shaders) by name. The application compiles them in as Qt resources under ":/kelvo/";
// tests hand in their own.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "Platform/core/Bytes.h"

namespace kelvo {

class ResourceLoader {
public:
    virtual ~ResourceLoader() = default;
    // The resource's bytes, or nothing when there is no such resource.
    virtual std::optional<Bytes> load(const std::string& name) const = 0;
};

class QtResourceLoader final : public ResourceLoader {
public:
    explicit QtResourceLoader(std::string prefix = ":/kelvo/") : prefix_(std::move(prefix)) {}
    std::optional<Bytes> load(const std::string& name) const override;

private:
    std::string prefix_;
};

class MemoryResourceLoader final : public ResourceLoader {
public:
    void add(const std::string& name, Bytes bytes) { resources_[name] = std::move(bytes); }
    std::optional<Bytes> load(const std::string& name) const override;

private:
    std::map<std::string, Bytes> resources_;
};

}  // namespace kelvo
